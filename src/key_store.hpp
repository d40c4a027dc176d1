// SPDX-License-Identifier: MIT
#pragma once

// The key file on disk: the settings directory, the safe replacement of the
// key file and reading it back. Every function reports what failed instead of
// printing or exiting.

#include "failure.hpp"
#include "file_descriptor.hpp"
#include "key_file.hpp"

#include <array>
#include <csignal>
#include <optional>
#include <span>
#include <string_view>

namespace mk_vpn_key {

// The signals that end a run unless they are ignored.
inline constexpr std::array<int, 5> ending_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Creates the settings directory when it is missing, 0755 less the umask but
// always readable, writable and searchable by its owner; leaves an existing
// one alone, and opens it.
[[nodiscard]] std::optional<failure> open_settings_directory(key_file_paths const &paths,
                                                             file_descriptor &directory) noexcept;

// Who other than the user, and root, may change a directory on the key
// file's way, and so put something else in the key file's place.
struct directory_writers {
    bool other_owner = false;        // it belongs to neither the user nor root
    bool group_or_others = false;    // its group or all users may write in it
    bool only_owners_remove = false; // the sticky bit: an entry's owner alone
                                     // may rename or remove it
};

// Nothing when the directory cannot be looked at: it is then not used either.
[[nodiscard]] std::optional<directory_writers> find_writers(int directory) noexcept;

// The home directory: what HOME names, the root directory when HOME is empty.
using home_directory_path = fixed_text<path_capacity>;
[[nodiscard]] home_directory_path find_home_directory(key_file_paths const &paths) noexcept;
[[nodiscard]] std::optional<directory_writers>
find_writers(home_directory_path const &home) noexcept;

// Replaces the key file with content: a new file of mode 0600 is written in
// full, flushed to disk and renamed over the old one, so the key file is
// always either the old one, untouched, or the new one, whole. Nothing is left
// behind on failure. The temporary file is locked for as long as it exists, so
// that housekeeping in another run never takes it for a killed run's leftover.
// Signals are held back meanwhile. One of the ending signals that is waiting
// when the new file is about to take the key file's place stops the
// replacement: the new file is removed, and the signal acts once it is gone.
// Otherwise replaced is set as soon as the new file is in place, while the
// signals are still held back, so that a handler can tell which way the run
// ends. A failure once the new file is in place says so (key_file_replaced).
[[nodiscard]] std::optional<failure>
replace_key_file(int directory, key_file_paths const &paths, std::string_view content,
                 volatile std::sig_atomic_t &replaced) noexcept;

// Reads the start of the key file, which must be a regular file: as much of it
// as fits buffer.
[[nodiscard]] std::optional<failure> read_key_file(int directory, key_file_paths const &paths,
                                                   std::span<char> buffer,
                                                   std::size_t &size) noexcept;

} // namespace mk_vpn_key
