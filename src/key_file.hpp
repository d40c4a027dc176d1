// SPDX-License-Identifier: MIT
// The key file's rules, free of any I/O: where it lies, what it holds, how it
// is read back, and which keys it can carry.
#pragma once

#include "failure.hpp"
#include "fixed_text.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace mk_vpn_key {

// The key field and the read-back field: a key, its terminating zero byte and
// bytes of no meaning, scrambled together over the full width.
inline constexpr std::size_t field_width = 26;
using field = std::array<char, field_width>;

// Readers take at most this many bytes of the file, stopping after a newline.
inline constexpr std::size_t read_back_limit = 24;

// The scrambled terminator must be among the bytes read back.
inline constexpr std::size_t longest_key = read_back_limit - 1;

inline constexpr std::string_view settings_directory_name = "/.zelno";
// A view of a literal, so its bytes end in a zero byte and can be handed to
// the system as a C string.
inline constexpr std::string_view key_file_name = "zelnokey.0";

// HOME, "/.zelno", "/" and "zelnokey.0" fit a 256-byte path buffer.
inline constexpr std::size_t longest_home =
    path_capacity - settings_directory_name.size() - 1 - key_file_name.size();

struct key_file_paths {
    // HOME, or the root directory where HOME is empty.
    fixed_text<path_capacity> home;
    fixed_text<path_capacity> settings_directory;
    fixed_text<path_capacity> key_file;
};

// HOME is used as it stands: an empty one puts the directory at /.zelno and a
// trailing slash is kept. Nothing when HOME is longer than longest_home.
[[nodiscard]] std::optional<key_file_paths> make_key_file_paths(std::string_view home) noexcept;

// The new key file is written under a hidden name beside the old one, then
// renamed over it: "." and the key file's name, ".", and 16 hexadecimal digits
// made from random bytes.
inline constexpr std::size_t temporary_name_random_bytes = 8;
using temporary_name = fixed_text<1 + key_file_name.size() + 1 + (2 * temporary_name_random_bytes)>;

[[nodiscard]] temporary_name
make_temporary_name(std::span<unsigned char const, temporary_name_random_bytes> random) noexcept;

// Whether name has the form of a temporary name, so that one a killed run left
// behind can be told from any other file.
[[nodiscard]] bool is_temporary_name(std::string_view name) noexcept;

enum class key_problem {
    none,
    too_long,
    nul_byte,
    scrambles_to_zero,    // the file would end before the rest of the key
    scrambles_to_newline, // reading back would stop before the rest of the key
};

struct key_verdict {
    key_problem problem = key_problem::none;
    std::size_t position = 0; // of the offending character, counted from 1
};

// Accepts exactly the keys that come back unchanged from the key file.
[[nodiscard]] key_verdict check_key(std::string_view key) noexcept;

// What the key file holds: the scrambled key field up to its first zero byte.
struct key_file_content {
    field bytes{};
    std::size_t size = 0;

    [[nodiscard]] std::string_view text() const noexcept { return {bytes.data(), size}; }
};

// Keys longer than field_width - 1 bytes do not fit; they are cut.
[[nodiscard]] key_file_content make_key_file_content(std::string_view key) noexcept;

// The key file as read back by the reading rule.
struct read_back {
    field scrambled{};       // the bytes read, then zero bytes
    field restored{};        // the same field unscrambled
    std::size_t size = 0;    // how many bytes were read
    bool terminated = false; // whether the key's terminator was among them

    // The bytes as read, up to the first zero byte.
    [[nodiscard]] std::string_view scrambled_text() const noexcept;
    // The unscrambled bytes up to the key's terminator, or all that was read
    // when the terminator was not.
    [[nodiscard]] std::string_view restored_text() const noexcept;
    // True when the key came back exactly.
    [[nodiscard]] bool restores(std::string_view key) const noexcept;
};

// Reading rule: the first bytes up to and including a newline, at most
// read_back_limit of them, unscrambled over the full field width.
[[nodiscard]] read_back read_key_file_content(std::span<char const> file_bytes) noexcept;

} // namespace mk_vpn_key
