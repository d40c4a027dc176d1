// SPDX-License-Identifier: MIT
#pragma once

// Files and directories of a case: a scratch directory per case, and what a
// test makes, reads and compares in it.

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace mk_vpn_key::testing {

// A fresh directory for one test case, removed with all it holds afterwards.
// It can be entered by every user, so that a run as another user reaches it.
class scratch_directory {
  public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(scratch_directory const &) = delete;
    scratch_directory &operator=(scratch_directory const &) = delete;
    scratch_directory(scratch_directory &&) = delete;
    scratch_directory &operator=(scratch_directory &&) = delete;

    [[nodiscard]] std::string const &path() const { return path_; }

  private:
    std::string path_;
};

// Permission bits, which compare with a number and print in octal, as chmod
// takes them.
struct file_mode {
    // Implicit, so that a mode compares with a number as it is written.
    // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions)
    constexpr file_mode(mode_t mode) : bits(mode) {} // cppcheck-suppress noExplicitConstructor
    bool operator==(file_mode const &) const = default;
    mode_t bits;
};
void PrintTo(file_mode mode, std::ostream *out);
std::string octal(mode_t mode);

bool program_exists(std::string const &path);
std::optional<std::string> read_file(std::string const &path);
void write_file(std::string const &path, std::string_view content, mode_t mode);
void make_directory(std::string const &path, mode_t mode);
// Permission bits, without the file type; nothing when path does not exist.
std::optional<file_mode> mode_of(std::string const &path);
bool is_symbolic_link(std::string const &path);
std::vector<std::string> list_directory(std::string const &path);
// Sets a file's modification time to seconds ago.
void age_file(std::string const &path, int seconds);

// Every entry below path, by its path relative to it: its type, permission
// bits and content (or a link's target), to tell that a run changed nothing.
std::map<std::string, std::string> snapshot(std::string const &path);

} // namespace mk_vpn_key::testing
