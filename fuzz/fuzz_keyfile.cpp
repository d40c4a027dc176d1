// SPDX-License-Identifier: MIT
// Arbitrary bytes as a typed line, as a run to scramble and as a key file's
// content; each must keep the core's promises.

#include "key_file.hpp"
#include "scrambler.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

namespace mk_vpn_key {
namespace {

constexpr std::size_t scrambler_key_size = 31;

void require(bool promise_kept) {
    if (!promise_kept) {
        __builtin_trap();
    }
}

// A line is accepted exactly when the key file made from it restores it.
void check_line(std::string_view line) {
    bool const accepted = check_key(line).problem == key_problem::none;
    bool const restored = line.size() < field_width &&
                          read_key_file_content(make_key_file_content(line).text()).restores(line);
    require(accepted == restored);
}

// Scrambling twice restores the run; nothing past what the key reaches, or
// past the length, is touched. The run is exactly as long as the bytes given,
// so a write past it is caught by AddressSanitizer.
void check_scrambling(std::string_view bytes) {
    std::int32_t requested = 0;
    auto const header = std::min(bytes.size(), sizeof requested);
    std::memcpy(&requested, bytes.data(), header);
    bytes.remove_prefix(header);
    auto const run_size = static_cast<std::int64_t>(bytes.size());
    int const length =
        requested > run_size ? static_cast<int>(requested % (run_size + 1)) : requested;

    std::vector<char> const original(bytes.begin(), bytes.end());
    auto run = original;
    encrypt(run.data(), length);
    auto const reached = static_cast<std::size_t>(
        std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(scrambler_key_size)));
    require(std::equal(run.begin() + static_cast<std::ptrdiff_t>(reached), run.end(),
                       original.begin() + static_cast<std::ptrdiff_t>(reached)));
    encrypt(run.data(), length);
    require(run == original);
}

// The reading rule takes at most 24 bytes, stops after a newline, and the
// restored field is the scrambled one unscrambled.
void check_reading(std::string_view file) {
    auto const back = read_key_file_content(std::span(file.data(), file.size()));
    require(back.size <= read_back_limit && back.size <= file.size());
    auto const taken = file.substr(0, back.size);
    require(std::string_view(back.scrambled.data(), back.size) == taken);
    require(taken.find('\n') == std::string_view::npos || taken.find('\n') == back.size - 1);
    require(back.size == std::min(file.size(), read_back_limit) || taken.back() == '\n');
    require(std::all_of(std::next(back.scrambled.begin(), static_cast<std::ptrdiff_t>(back.size)),
                        back.scrambled.end(), [](char byte) { return byte == '\0'; }));
    auto unscrambled = back.scrambled;
    encrypt(unscrambled.data(), static_cast<int>(field_width));
    require(unscrambled == back.restored);
    require(back.restored_text().size() <= back.size);
}

} // namespace
} // namespace mk_vpn_key

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const *data, std::size_t size) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): libFuzzer hands out bytes
    std::string_view const bytes(reinterpret_cast<char const *>(data), size);
    mk_vpn_key::check_line(bytes.substr(0, bytes.find('\n')));
    mk_vpn_key::check_scrambling(bytes);
    mk_vpn_key::check_reading(bytes);
    return 0;
}
