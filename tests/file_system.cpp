// SPDX-License-Identifier: MIT
// The scratch directories of the cases, and the files a test makes, reads
// and compares in them.

#include "file_system.hpp"

#include "pipes_and_processes.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace mk_vpn_key::testing {
namespace {

// Builds a throwaway directory tree for a test and turns file system state into values that can be
// compared. A snapshot walks the tree from its root, describes each entry as text and stores it
// under its relative path, so two maps are equal when types, permission bits, contents and link
// targets agree. Removal walks the tree the same way, but deletes children before their directory.
// Both walks use lstat and so never follow a link out of the tree. Setup steps hand their outcome
// to check, while lookups report a missing path through an empty or false result.
std::string describe_entry(std::string const &path, struct stat const &status) {
    auto const mode = octal(status.st_mode & 07777);
    if (S_ISDIR(status.st_mode)) {
        return "directory " + mode;
    }
    if (S_ISLNK(status.st_mode)) {
        std::array<char, 4096> target{};
        auto const size = readlink(path.c_str(), target.data(), target.size());
        // readlink adds no terminating null, so the length must come from its result; a failure
        // (-1) gives an empty target.
        return "link to " +
               std::string(target.data(), size > 0 ? static_cast<std::size_t>(size) : 0);
    }
    return "file " + mode + " " + read_file(path).value_or("(unreadable)");
}

void add_entries(std::string const &root, std::string const &relative,
                 std::map<std::string, std::string> &entries) {
    auto const path = root + relative;
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        return;
    }
    // The root itself has an empty relative path and is stored as "."; entries below it keep a
    // leading slash, as in "/a/b".
    entries[relative.empty() ? "." : relative] = describe_entry(path, status);
    if (S_ISDIR(status.st_mode)) {
        for (auto const &name : list_directory(path)) {
            auto child = relative;
            child.append("/").append(name);
            add_entries(root, child, entries);
        }
    }
}

} // namespace

scratch_directory::scratch_directory() {
    char const *temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr ? temporary : "/tmp") + "/mk-vpn-key-test.XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern holds the real name only after this call.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
    // mkdtemp creates the directory with mode 0700, which would keep other users out.
    check(chmod(path_.c_str(), 0755) == 0, "chmod " + path_);
}

namespace {

// A case may leave directories that their owner cannot read, search or
// write: each is opened up before it is looked into.
void remove_tree(std::string const &path) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        // What cannot be opened up or removed is found by the case's own checks.
        static_cast<void>(chmod(path.c_str(), (status.st_mode & 07777) | S_IRWXU));
        for (auto const &name : list_directory(path)) {
            remove_tree(std::string(path).append("/").append(name));
        }
    }
    static_cast<void>(remove(path.c_str()));
}

} // namespace

scratch_directory::~scratch_directory() {
    remove_tree(path_);
}

std::string octal(mode_t mode) {
    std::array<char, 16> text{};
    // The leading 0 is literal text, so 0755 prints as "0755" and a mode of 0 as "00".
    auto const size = std::snprintf(text.data(), text.size(), "0%o", static_cast<unsigned>(mode));
    return {text.data(), static_cast<std::size_t>(size)};
}

void PrintTo(file_mode mode, std::ostream *out) {
    *out << octal(mode.bits);
}

bool program_exists(std::string const &path) {
    return access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> read_file(std::string const &path) {
    int const descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    auto content = read_to_end(descriptor);
    close(descriptor);
    return content;
}

void write_file(std::string const &path, std::string_view content, mode_t mode) {
    int const descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    check(descriptor >= 0, "open " + path);
    // A short write counts as a failure too; it is not continued.
    check(write(descriptor, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
          "write " + path);
    // The mode given to open applies only to a new file and is cut by the umask: 0666 under 022
    // gives 0644. This sets the exact bits, also on a file that existed.
    check(fchmod(descriptor, mode) == 0, "fchmod " + path);
    close(descriptor);
}

void make_directory(std::string const &path, mode_t mode) {
    check(mkdir(path.c_str(), mode) == 0, "mkdir " + path);
    // mkdir's mode is cut by the umask as well.
    check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

std::optional<file_mode> mode_of(std::string const &path) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status.st_mode & 07777;
}

bool is_symbolic_link(std::string const &path) {
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// A directory that cannot be opened gives the same empty list as one without entries. Names are
// sorted because readdir promises no order.
std::vector<std::string> list_directory(std::string const &path) {
    std::vector<std::string> names;
    DIR *directory = opendir(path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (dirent const *entry = readdir(directory)) {
        std::string const name = static_cast<char const *>(entry->d_name);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

void age_file(std::string const &path, int seconds) {
    timespec now{};
    check(clock_gettime(CLOCK_REALTIME, &now) == 0, "clock_gettime");
    now.tv_sec -= seconds;
    // The first time is for access and the second for modification, so both move back.
    std::array const times{now, now};
    // Without following links, a symbolic link is aged itself and its target keeps its times.
    check(utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) == 0,
          "utimensat " + path);
}

std::map<std::string, std::string> snapshot(std::string const &path) {
    std::map<std::string, std::string> entries;
    // A path that does not exist leaves the map empty, without even the "." entry.
    add_entries(path, "", entries);
    return entries;
}

} // namespace mk_vpn_key::testing
