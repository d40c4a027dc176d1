// SPDX-License-Identifier: MIT
// The key file's rules: its paths, its content, its reading back, the keys
// it can carry and the temporary names beside it.

#include "key_file.hpp"

#include "buffer_wiper.hpp"
#include "scrambler.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace mk_vpn_key {
namespace {

// Converts a key to the key file's bytes and back, and builds the names of the files involved.
// Both directions make the same encrypt call over the whole field, because scrambling twice
// restores the bytes. check_key tries the scrambling on a scratch copy to tell whether a key would
// survive; make_key_file_content produces the bytes to store, and read_key_file_content gives a
// result whose restores() compares what came back with the key.
constexpr int field_length = static_cast<int>(field_width);
constexpr std::string_view hex_digits = "0123456789abcdef";

std::string_view up_to_first_zero(std::string_view bytes) noexcept {
    auto const zero = bytes.find('\0');
    return {bytes.data(), zero == std::string_view::npos ? bytes.size() : zero};
}

} // namespace

std::optional<key_file_paths> make_key_file_paths(std::string_view home) noexcept {
    if (home.size() > longest_home) {
        return std::nullopt;
    }
    key_file_paths paths;
    paths.home.append(home.empty() ? "/" : home);
    paths.settings_directory.append(home).append(settings_directory_name);
    paths.key_file.append(paths.settings_directory.view()).append("/").append(key_file_name);
    return paths;
}

temporary_name
make_temporary_name(std::span<unsigned char const, temporary_name_random_bytes> random) noexcept {
    temporary_name name(".");
    name.append(key_file_name).append(".");
    for (auto const byte : random) {
        // High half first, so the byte 0x3f becomes "3f" and a small byte such as 0x05 keeps its
        // leading zero.
        std::array const digits{hex_digits[byte >> 4U], hex_digits[byte & 0xFU]};
        name.append(std::string_view(digits.data(), digits.size()));
    }
    return name;
}

bool is_temporary_name(std::string_view name) noexcept {
    constexpr std::size_t prefix_size = 1 + key_file_name.size() + 1;
    // The length test comes first, since the indexing and the comparison after it rely on the name
    // being 28 characters long. Digits must be lower case, as make_temporary_name writes them.
    if (name.size() != temporary_name::capacity() || name[0] != '.' ||
        !std::equal(key_file_name.begin(), key_file_name.end(), std::next(name.begin())) ||
        name[prefix_size - 1] != '.') {
        return false;
    }
    return std::all_of(std::next(name.begin(), static_cast<std::ptrdiff_t>(prefix_size)),
                       name.end(),
                       [](char digit) { return hex_digits.find(digit) != std::string_view::npos; });
}

key_verdict check_key(std::string_view key) noexcept {
    // A key of 23 bytes has its terminator as byte 24, the last one a reader takes; one byte more
    // would push it out of reach.
    if (key.size() > longest_key) {
        return {key_problem::too_long, 0};
    }
    // The key's bytes as the file would hold them.
    field scrambled{};
    // Declared before the key is copied in, so every return below clears the scratch copy.
    buffer_wiper const scrambled_wiper(scrambled);
    std::copy(key.begin(), key.end(), scrambled.begin());
    encrypt(scrambled.data(), field_length);
    // The first offending character decides the verdict, and a zero byte in the key itself is
    // reported ahead of what it scrambles to.
    for (std::size_t index = 0; index < key.size(); ++index) {
        auto const position = index + 1;
        if (key[index] == '\0') {
            return {key_problem::nul_byte, position};
        }
        if (scrambled[index] == '\0') {
            return {key_problem::scrambles_to_zero, position};
        }
        if (scrambled[index] == '\n') {
            return {key_problem::scrambles_to_newline, position};
        }
    }
    return {};
}

key_file_content make_key_file_content(std::string_view key) noexcept {
    key_file_content content;
    // At most 25 bytes are copied, so at least one zero byte remains to be scrambled as the
    // terminator.
    std::copy_n(key.begin(), std::min(key.size(), field_width - 1), content.bytes.begin());
    encrypt(content.bytes.data(), field_length);
    content.size = up_to_first_zero(std::string_view(content.bytes.data(), field_width)).size();
    return content;
}

read_back read_key_file_content(std::span<char const> file_bytes) noexcept {
    read_back result;
    auto const available = file_bytes.first(std::min(file_bytes.size(), read_back_limit));
    auto const newline = std::find(available.begin(), available.end(), '\n');
    // The newline counts as taken: "ab\ncd" gives a size of 3, while 30 bytes without a newline
    // give 24.
    auto const taken = newline == available.end() ? available.end() : newline + 1;
    std::copy(available.begin(), taken, result.scrambled.begin());
    result.size = static_cast<std::size_t>(taken - available.begin());

    result.restored = result.scrambled;
    encrypt(result.restored.data(), field_length);
    // Bytes past size were never read, and unscrambling their zero filler yields values of no
    // meaning, so a zero found there must not pass for the terminator.
    auto const restored_bytes = std::span(result.restored).first(result.size);
    result.terminated =
        std::find(restored_bytes.begin(), restored_bytes.end(), '\0') != restored_bytes.end();
    return result;
}

std::string_view read_back::scrambled_text() const noexcept {
    return up_to_first_zero(std::string_view(scrambled.data(), size));
}

std::string_view read_back::restored_text() const noexcept {
    return up_to_first_zero(std::string_view(restored.data(), size));
}

bool read_back::restores(std::string_view key) const noexcept {
    // The terminator is required because restored_text() without one returns all that was read,
    // which could equal the key by its bytes alone.
    return terminated && restored_text() == key;
}

} // namespace mk_vpn_key
