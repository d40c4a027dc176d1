// SPDX-License-Identifier: MIT
#pragma once

// The key file on disk: the settings directory, the safe replacement of the
// key file and reading it back. Every function reports what failed instead of
// printing or exiting.

#include "failure.hpp"
#include "file_descriptor.hpp"
#include "key_file.hpp"

#include <csignal>
#include <optional>
#include <span>
#include <string_view>
#include <sys/stat.h>

namespace mk_vpn_key {

// Whether the signal's default action would end the process, and a process
// can catch it: every signal but SIGKILL and SIGSTOP, those that are ignored
// or that stop or continue the process by default. The real-time ones are
// among them wherever the C library puts their range; those that it keeps
// for itself cannot be looked at or handled, and so are passed over by the
// callers.
[[nodiscard]] bool is_catchable_ending_signal(int signal) noexcept;

// Every signal number there is, for going through them all.
inline constexpr int highest_signal_number = NSIG - 1;

// Creates the settings directory when it is missing, 0755 less the umask but
// always readable, writable and searchable by its owner; leaves an existing
// one alone, and opens it. Refused when another user, other than root, owns
// the home directory, a symbolic link at the settings directory's place, or
// the settings directory it leads to: the key file would be theirs to
// replace, or root's in their home. What is checked is what was opened.
// home_status and settings_status tell what the directories were found as.
[[nodiscard]] std::optional<failure> open_settings_directory(key_file_paths const &paths,
                                                             file_descriptor &directory,
                                                             struct stat &home_status,
                                                             struct stat &settings_status) noexcept;

// Who other than the directory's owner may change a directory on the key
// file's way, and so put something else in the key file's place; one that
// another user owns is refused before.
struct directory_writers {
    bool group_or_others = false;    // its group or all users may write in it
    bool only_owners_remove = false; // the sticky bit: an entry's owner alone
                                     // may rename or remove it
};

[[nodiscard]] directory_writers find_writers(struct stat const &status) noexcept;

// Whether the user who runs the tool owns it.
[[nodiscard]] bool is_own(struct stat const &status) noexcept;

// The home directory: what HOME names, the root directory when HOME is empty.
using home_directory_path = fixed_text<path_capacity>;
[[nodiscard]] home_directory_path find_home_directory(key_file_paths const &paths) noexcept;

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
// Signals are held back meanwhile. A catchable ending signal that is waiting
// when the new file is about to take the key file's place, and that the
// caller neither blocks nor ignores, stops the replacement: the new file is
// removed, and the signal acts once it is gone. A signal that the caller
// blocks is no interrupt of this run.
// Otherwise replaced is set as soon as the new file is in place, while the
// signals are still held back, so that a handler can tell which way the run
// ends. A failure once the new file is in place says so (key_file_replaced).
// written tells which file was put in place, and holds it open.
[[nodiscard]] std::optional<failure> replace_key_file(int directory, key_file_paths const &paths,
                                                      std::string_view content,
                                                      volatile std::sig_atomic_t &replaced,
                                                      written_file &written) noexcept;

// Reads the start of the key file, which must be the regular file written,
// still held open: as much of it as fits buffer.
[[nodiscard]] std::optional<failure> read_key_file(int directory, key_file_paths const &paths,
                                                   written_file const &written,
                                                   std::span<char> buffer,
                                                   std::size_t &size) noexcept;

} // namespace mk_vpn_key
