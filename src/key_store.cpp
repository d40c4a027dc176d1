// SPDX-License-Identifier: MIT
#include "key_store.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mk_vpn_key {
namespace {

// A record of the getdents64 system call, as the kernel lays it out; only the
// offsets of its fields are used.
struct directory_entry_header {
    std::uint64_t inode;
    std::int64_t offset;
    std::uint16_t record_length;
    // cppcheck-suppress unusedStructMember
    unsigned char type;
    // cppcheck-suppress unusedStructMember
    char name;
};
constexpr std::size_t directory_entry_record_length_at =
    offsetof(directory_entry_header, record_length);
constexpr std::size_t directory_entry_name_at = offsetof(directory_entry_header, name);

constexpr mode_t settings_directory_mode = 0755;
constexpr mode_t key_file_mode = 0600;
constexpr int temporary_name_attempts = 16;
// A run takes well under a second between making its temporary file and
// renaming it; one older than this was left by a run that was killed.
constexpr time_t stale_temporary_file_seconds = time_t{5} * 60;

// A name unique enough that exclusive creation almost never has to try twice.
// Fewer random bytes than asked for only make a clash likelier, which the
// exclusive creation handles.
std::optional<failure> choose_temporary_name(key_file_paths const &paths, temporary_name &name) {
    std::array<unsigned char, temporary_name_random_bytes> random{};
    ssize_t got = 0;
    while ((got = getrandom(random.data(), random.size(), 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        return make_system_failure("choosing temporary file name", paths.key_file.view(), errno);
    }
    name = make_temporary_name(random);
    return std::nullopt;
}

// Holds back every signal that can be held back for as long as it lives, so
// that an interrupt cannot strike between creating the temporary file and
// renaming or removing it. Held-back signals act once it is gone.
class signals_held_back {
  public:
    signals_held_back() noexcept {
        sigset_t all{};
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous_);
    }
    ~signals_held_back() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    signals_held_back(signals_held_back const &) = delete;
    signals_held_back &operator=(signals_held_back const &) = delete;
    signals_held_back(signals_held_back &&) = delete;
    signals_held_back &operator=(signals_held_back &&) = delete;

  private:
    sigset_t previous_{};
};

// A temporary file of a killed run, which nothing else would ever remove.
bool is_stale_temporary_file(int directory, char const *name, time_t now) {
    struct stat status {};
    return is_temporary_name(name) && fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid() &&
           status.st_mtime < now - stale_temporary_file_seconds;
}

// Housekeeping that the run does not depend on: whatever cannot be read or
// removed is left as it is.
void remove_stale_temporary_files(int directory) {
    file_descriptor listing(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    timespec now{};
    if (!listing.is_open() || clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return;
    }
    // Read with the system call itself: the C library's directory streams
    // take memory from the heap.
    alignas(8) std::array<char, 4096> entries{};
    long got = 0;
    while ((got = syscall(SYS_getdents64, listing.get(), entries.data(), entries.size())) > 0) {
        std::size_t at = 0;
        while (at < static_cast<std::size_t>(got)) {
            auto const entry = std::span(entries).subspan(at);
            std::uint16_t record_length = 0;
            std::memcpy(&record_length, &entry[directory_entry_record_length_at],
                        sizeof record_length);
            if (record_length == 0) {
                return; // not a record the kernel makes: stop rather than loop
            }
            char const *const name = &entry[directory_entry_name_at];
            if (is_stale_temporary_file(listing.get(), name, now.tv_sec)) {
                unlinkat(listing.get(), name, 0);
            }
            at += record_length;
        }
    }
}

// Removes the temporary file unless it has been renamed into place.
class temporary_file_remover {
  public:
    temporary_file_remover(int directory, char const *name) noexcept
        : directory_(directory), name_(name) {}
    ~temporary_file_remover() {
        if (name_ != nullptr) {
            unlinkat(directory_, name_, 0);
        }
    }
    temporary_file_remover(temporary_file_remover const &) = delete;
    temporary_file_remover &operator=(temporary_file_remover const &) = delete;
    temporary_file_remover(temporary_file_remover &&) = delete;
    temporary_file_remover &operator=(temporary_file_remover &&) = delete;

    void keep() noexcept { name_ = nullptr; }

  private:
    int directory_;
    char const *name_;
};

std::optional<failure> create_temporary_file(int directory, key_file_paths const &paths,
                                             temporary_name &name, file_descriptor &file) {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        if (auto failed = choose_temporary_name(paths, name)) {
            return failed;
        }
        int const descriptor =
            openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   key_file_mode);
        if (descriptor >= 0) {
            file = file_descriptor(descriptor);
            return std::nullopt;
        }
        if (errno != EEXIST) {
            return make_system_failure("creating key file", paths.key_file.view(), errno);
        }
    }
    return make_system_failure("creating key file", paths.key_file.view(), EEXIST);
}

// The content reaches the disk before the name does, so a crash never leaves a
// key file that is empty or short.
std::optional<failure> write_and_close(file_descriptor &file, key_file_paths const &paths,
                                       std::string_view content) {
    auto const path = paths.key_file.view();
    // Whatever the umask: the key file is its owner's alone.
    if (fchmod(file.get(), key_file_mode) != 0) {
        return make_system_failure("creating key file", path, errno);
    }
    if (int const error = write_all(file.get(), content); error != 0) {
        return make_system_failure("writing key file", path, error);
    }
    if (fsync(file.get()) != 0) {
        return make_system_failure("writing key file", path, errno);
    }
    if (int const error = file.close(); error != 0) {
        return make_system_failure("writing key file", path, error);
    }
    return std::nullopt;
}

// A new directory's name lives in its parent: until that reaches the disk, a
// power cut can take the directory and the key file in it away.
std::optional<failure> sync_home_directory(key_file_paths const &paths, int settings_directory) {
    auto const settings = paths.settings_directory.view();
    auto const home =
        std::string_view(settings.data(), settings.size() - settings_directory_name.size());
    file_descriptor parent(openat(settings_directory, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open() || fsync(parent.get()) != 0) {
        return make_system_failure("syncing home directory", home, errno);
    }
    return std::nullopt;
}

} // namespace

std::optional<failure> open_settings_directory(key_file_paths const &paths,
                                               file_descriptor &directory) noexcept {
    char const *const path = paths.settings_directory.c_str();
    bool created = false;
    if (access(path, F_OK) != 0) {
        created = mkdir(path, settings_directory_mode) == 0;
        if (!created && errno != EEXIST) {
            return make_system_failure("creating settings directory", path, errno);
        }
    }
    int const descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return make_system_failure("opening settings directory", path, errno);
    }
    directory = file_descriptor(descriptor);
    if (created) {
        return sync_home_directory(paths, directory.get());
    }
    return std::nullopt;
}

std::optional<failure> replace_key_file(int directory, key_file_paths const &paths,
                                        std::string_view content) noexcept {
    remove_stale_temporary_files(directory);
    // Declared before the remover, so that it is let go after the remover has
    // done its work.
    signals_held_back const held_back;
    temporary_name name;
    file_descriptor file;
    if (auto failed = create_temporary_file(directory, paths, name, file)) {
        return failed;
    }
    temporary_file_remover remover(directory, name.c_str());
    if (auto failed = write_and_close(file, paths, content)) {
        return failed;
    }
    // A symbolic link at the key file's place is replaced, never followed.
    if (renameat(directory, name.c_str(), directory, key_file_name.data()) != 0) {
        return make_system_failure("replacing key file", paths.key_file.view(), errno);
    }
    remover.keep();
    if (fsync(directory) != 0) {
        return make_system_failure("syncing settings directory", paths.settings_directory.view(),
                                   errno);
    }
    return std::nullopt;
}

std::optional<failure> read_key_file(int directory, key_file_paths const &paths,
                                     std::span<char> buffer, std::size_t &size) noexcept {
    auto const path = paths.key_file.view();
    file_descriptor file(openat(directory, key_file_name.data(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        return make_system_failure("reading key file", path, errno);
    }
    if (int const error = read_up_to(file.get(), buffer, size); error != 0) {
        return make_system_failure("reading key file", path, error);
    }
    // Nothing was written through it, so an interrupted close loses nothing.
    if (int const error = file.close(); error != 0 && error != EINTR) {
        return make_system_failure("reading key file", path, error);
    }
    return std::nullopt;
}

} // namespace mk_vpn_key
