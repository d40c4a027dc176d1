// SPDX-License-Identifier: MIT
#pragma once

// The key file on disk: the settings directory, the safe replacement of the
// key file and reading it back. Every function reports what failed instead of
// printing or exiting.

#include "failure.hpp"
#include "file_descriptor.hpp"
#include "key_file.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace mk_vpn_key {

// Creates the settings directory (0755 less the umask) when it is missing,
// leaves an existing one alone, and opens it.
[[nodiscard]] std::optional<failure> open_settings_directory(key_file_paths const &paths,
                                                             file_descriptor &directory) noexcept;

// Replaces the key file with content: a new file of mode 0600 is written in
// full, flushed to disk and renamed over the old one, so the key file is
// always either the old one, untouched, or the new one, whole. Nothing is left
// behind on failure.
[[nodiscard]] std::optional<failure> replace_key_file(int directory, key_file_paths const &paths,
                                                      std::string_view content) noexcept;

// Reads the start of the key file: as much of it as fits buffer.
[[nodiscard]] std::optional<failure> read_key_file(int directory, key_file_paths const &paths,
                                                   std::span<char> buffer,
                                                   std::size_t &size) noexcept;

} // namespace mk_vpn_key
