// SPDX-License-Identifier: MIT
// The key file on disk: the settings directory, the safe replacement of the
// key file and reading it back. Every function reports what failed instead of
// printing or exiting.
#pragma once

#include "failure.hpp"
#include "file_descriptor.hpp"
#include "key_file.hpp"
#include "way_walk.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <sys/stat.h>

namespace mk_vpn_key {

// Creates the settings directory when it is missing, 0755 less the umask but
// always readable, writable and searchable by its owner; leaves an existing
// one alone, and opens it. The whole way to it from the root directory, HOME
// and where a link at the settings directory's place leads, is walked by
// descriptors, and refused where another user, other than root, owns a
// directory or a link on it: the key file would be theirs to replace, or
// root's in their place. What is checked is what was opened. Each
// directory on the way that others may change gets a line in warnings, for
// the caller to print.
[[nodiscard]] std::optional<failure> open_settings_directory(key_file_paths const &paths,
                                                             file_descriptor &directory,
                                                             directory_warnings &warnings) noexcept;

// Which file a descriptor or a name stands for.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The file that a run put in place, and a descriptor of it that the run
// holds until it has read the key file back: a file that is still open
// keeps its inode, so no other file can be given its device and inode.
struct written_file {
    file_identity identity;
    file_descriptor held;
};

// Replaces the key file with content: a new file of mode 0600 is written in
// full, flushed to disk and renamed over the old one, so the key file is
// always either the old one, untouched, or the new one, whole. Nothing is left
// behind on failure. The temporary file is locked for as long as it exists, so
// that housekeeping in another run never takes it for a killed run's leftover.
// Signals are held back meanwhile (ending_signals.hpp). A handled signal that
// is pending when the new file is about to take the key file's place stops
// the replacement: the new file is removed, and the signal acts once it is
// gone. Otherwise the handler is told as soon as the new file is in place,
// while the signals are still held back. A failure once the new file is in
// place says so (key_file_replaced). written tells which file was put in
// place, and holds it open.
[[nodiscard]] std::optional<failure> replace_key_file(int directory, key_file_paths const &paths,
                                                      std::string_view content,
                                                      written_file &written) noexcept;

// Reads the start of the key file, which must be the regular file written,
// still held open: as much of it as fits buffer.
[[nodiscard]] std::optional<failure> read_key_file(int directory, key_file_paths const &paths,
                                                   written_file const &written,
                                                   std::span<char> buffer,
                                                   std::size_t &size) noexcept;

} // namespace mk_vpn_key
