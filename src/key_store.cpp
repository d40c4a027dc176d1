// SPDX-License-Identifier: MIT
#include "key_store.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace mk_vpn_key {
namespace {

constexpr mode_t settings_directory_mode = 0755;
// What the tool needs of the settings directory: a umask that takes these
// bits would make one that no later run could use.
constexpr mode_t settings_directory_owner_needs = S_IRWXU;
constexpr mode_t key_file_mode = 0600;
constexpr mode_t temporary_file_umask = 077;
constexpr int temporary_name_attempts = 16;
constexpr int settings_directory_attempts = 16;

// Off only in the builds that the crash test makes to show that it finds what
// a missing flush loses; never in a build of the tool that is installed.
#ifdef MK_VPN_KEY_CRASH_TEST_LEAVES_OUT_FILE_FLUSH
constexpr bool flushes_temporary_file = false;
#else
constexpr bool flushes_temporary_file = true;
#endif
#ifdef MK_VPN_KEY_CRASH_TEST_LEAVES_OUT_DIRECTORY_FLUSH
constexpr bool flushes_settings_directory = false;
#else
constexpr bool flushes_settings_directory = true;
#endif

// A message about the temporary file names it by its full path.
using temporary_path = fixed_text<reported_path_capacity>;
static_assert(longest_home + settings_directory_name.size() + 1 + temporary_name::capacity() <=
              temporary_path::capacity());

temporary_path make_temporary_path(key_file_paths const &paths, temporary_name const &name) {
    temporary_path path(paths.settings_directory.view());
    path.append("/").append(name.view());
    return path;
}

// A settings directory that the user may not use is named with its mode,
// which the tool never changes: the user mends it.
failure settings_directory_failure(std::string_view action, key_file_paths const &paths,
                                   int error) {
    auto const path = paths.settings_directory.view();
    auto failed = make_system_failure(action, path, error);
    struct stat status = {};
    if (error != EACCES || stat(paths.settings_directory.c_str(), &status) != 0) {
        return failed;
    }
    auto const mode = status.st_mode & 07777U;
    failed.reason.append(" (mode ");
    for (int shift = 9; shift >= 0; shift -= 3) {
        failed.reason.append_number((mode >> static_cast<unsigned>(shift)) & 07U);
    }
    failed.reason.append(")");
    return failed;
}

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

    [[nodiscard]] sigset_t const &caller_blocks() const noexcept { return previous_; }

  private:
    sigset_t previous_{};
};

// A signal held back that would end the run once let go: an ignored one
// waits too, but is dropped then, and one that the caller blocks stays held
// back after the run as before it.
bool is_ending_signal_waiting(sigset_t const &caller_blocks) noexcept {
    sigset_t waiting{};
    if (sigpending(&waiting) != 0) {
        return false;
    }
    for (int signal = 1; signal <= highest_signal_number; ++signal) {
        struct sigaction action = {};
        if (is_catchable_ending_signal(signal) && sigismember(&waiting, signal) == 1 &&
            sigismember(&caller_blocks, signal) != 1 && sigaction(signal, nullptr, &action) == 0 &&
            action.sa_handler != SIG_IGN) {
            return true;
        }
    }
    return false;
}

bool is_same_file(struct stat const &one, struct stat const &other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

file_identity identity_of(struct stat const &status) {
    return {status.st_dev, status.st_ino};
}

// What a run of this tool makes as its temporary file, and nothing else: a
// regular file of the user's own, under no other name.
bool could_be_own_temporary_file(struct stat const &status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid();
}

// A run holds the lock on its temporary file for as long as the file exists,
// and the kernel lets go of it when the run dies: a file whose lock is free
// was left by a run that was killed, however old or young it looks.
void remove_if_left_over(int directory, char const *name) {
    struct stat named = {};
    if (!is_temporary_name(name) || fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !could_be_own_temporary_file(named)) {
        return;
    }
    // Non-blocking, should a FIFO have taken the name meanwhile.
    file_descriptor file(
        openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened = {};
    if (!file.is_open() || status_of(file.get(), opened) != 0 || !is_same_file(named, opened) ||
        flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    // The name may have passed to another file before the lock was taken.
    if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && is_same_file(named, opened) &&
        could_be_own_temporary_file(named)) {
        unlinkat(directory, name, 0);
    }
}

// A directory stream on a descriptor of its own, closed with it when it goes
// out of scope.
class directory_stream {
  public:
    // Takes the descriptor: it is closed even where no stream could be made.
    explicit directory_stream(int descriptor) noexcept : stream_(fdopendir(descriptor)) {
        if (stream_ == nullptr) {
            close(descriptor);
        }
    }
    ~directory_stream() {
        if (stream_ != nullptr) {
            closedir(stream_);
        }
    }
    directory_stream(directory_stream const &) = delete;
    directory_stream &operator=(directory_stream const &) = delete;
    directory_stream(directory_stream &&) = delete;
    directory_stream &operator=(directory_stream &&) = delete;

    [[nodiscard]] DIR *get() const noexcept { return stream_; }

  private:
    DIR *stream_;
};

// Housekeeping that the run does not depend on: whatever cannot be read or
// removed is left as it is.
void remove_left_over_temporary_files(int directory) {
    // A descriptor of its own, as the stream reads from its offset.
    int const listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    directory_stream const entries(listing);
    if (entries.get() == nullptr) {
        return;
    }
    while (dirent const *entry = readdir(entries.get())) {
        remove_if_left_over(directory, static_cast<char const *>(entry->d_name));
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

// Whether the lock was taken on the file that still bears the name: another
// run's housekeeping may have removed it in the instant before.
bool is_still_named(int directory, char const *name, int file) {
    struct stat named = {};
    struct stat opened = {};
    return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           status_of(file, opened) == 0 && is_same_file(named, opened);
}

// The lock is taken on a second descriptor, which the caller keeps until the
// name is gone: closing the written file must not let go of it.
std::optional<failure> lock_temporary_file(int directory, key_file_paths const &paths,
                                           temporary_name const &name, file_descriptor const &file,
                                           file_descriptor &lock) {
    lock = file_descriptor(fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    int result = -1;
    if (lock.is_open()) {
        while ((result = flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (result != 0) {
        int const error = errno;
        unlinkat(directory, name.c_str(), 0);
        return make_system_failure("creating key file", paths.key_file.view(), error);
    }
    return std::nullopt;
}

std::optional<failure> create_temporary_file(int directory, key_file_paths const &paths,
                                             temporary_name &name, file_descriptor &file,
                                             file_descriptor &lock) {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        if (auto failed = choose_temporary_name(paths, name)) {
            return failed;
        }
        // Owner-only from the start, whatever the umask: a run killed before
        // the fchmod leaves a file that housekeeping can still open and lock.
        mode_t const umask_before = umask(temporary_file_umask);
        int const descriptor =
            openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   key_file_mode);
        umask(umask_before);
        if (descriptor < 0) {
            if (errno == EACCES) {
                return settings_directory_failure("creating key file in settings directory", paths,
                                                  errno);
            }
            if (errno != EEXIST) {
                return make_system_failure("creating key file", paths.key_file.view(), errno);
            }
            continue;
        }
        file = file_descriptor(descriptor);
        if (auto failed = lock_temporary_file(directory, paths, name, file, lock)) {
            return failed;
        }
        if (is_still_named(directory, name.c_str(), lock.get())) {
            return std::nullopt;
        }
    }
    return make_system_failure("creating key file", paths.key_file.view(), EEXIST);
}

// The content reaches the disk before the name does, so a crash never leaves a
// key file that is empty or short.
std::optional<failure> write_and_close(file_descriptor &file, key_file_paths const &paths,
                                       std::string_view content, file_identity &written) {
    auto const path = paths.key_file.view();
    // Whatever a default ACL of the directory gave it in the umask's stead:
    // the key file is its owner's alone.
    if (fchmod(file.get(), key_file_mode) != 0) {
        return make_system_failure("creating key file", path, errno);
    }
    if (int const error = write_all(file.get(), content); error != 0) {
        return make_system_failure("writing key file", path, error);
    }
    if (flushes_temporary_file && fsync(file.get()) != 0) {
        return make_system_failure("writing key file", path, errno);
    }
    struct stat status = {};
    if (int const error = status_of(file.get(), status); error != 0) {
        return make_system_failure("writing key file", path, error);
    }
    written = identity_of(status);
    if (int const error = file.close(); error != 0) {
        return make_system_failure("writing key file", path, error);
    }
    return std::nullopt;
}

// A new directory's name lives in its parent: until that reaches the disk, a
// power cut can take the directory and the key file in it away.
std::optional<failure> sync_home_directory(key_file_paths const &paths, int home,
                                           int settings_directory) {
    auto const home_path = find_home_directory(paths);
    file_descriptor parent(openat(home, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.is_open()) {
        if (fsync(parent.get()) != 0) {
            return make_system_failure("syncing home directory", home_path.view(), errno);
        }
        return std::nullopt;
    }
    // A home directory that can be written but not read cannot be opened to
    // flush it; flushing the whole file system that holds the new directory
    // makes its name durable as well.
    if (syncfs(settings_directory) != 0) {
        return make_system_failure("syncing home directory", home_path.view(), errno);
    }
    return std::nullopt;
}

bool is_of_another_user(struct stat const &status) {
    return !is_own(status) && status.st_uid != 0;
}

// HOME after its links, opened only to find the settings directory in it, so
// that a home the user may search but not read still works.
std::optional<failure> open_home_directory(key_file_paths const &paths, file_descriptor &home,
                                           struct stat &status) {
    auto const path = find_home_directory(paths);
    home = file_descriptor(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!home.is_open()) {
        // It is the settings directory that cannot be made there.
        return make_system_failure("creating settings directory", paths.settings_directory.view(),
                                   errno);
    }
    if (int const error = status_of(home.get(), status); error != 0) {
        return make_system_failure("checking home directory", path.view(), error);
    }
    if (!is_of_another_user(status)) {
        return std::nullopt;
    }
    // Root would leave the user a key file that the user cannot read or
    // replace; anyone else, one that the home's owner can replace.
    return make_failure("checking home directory", path.view(),
                        geteuid() == 0 ? "another user owns it; run mk-vpn-key as that user"
                                       : "another user owns it; set HOME to a directory of "
                                         "your own");
}

// The settings directory in its place, opened only to be looked at: the
// directory itself, or where a link of the user's own or of root's leads.
// The link is read through a descriptor of the very link whose owner was
// checked, so that another one swapped in meanwhile is never followed.
int open_in_place(int home, key_file_paths const &paths, int place, struct stat const &status,
                  std::optional<failure> &failed) {
    if (!S_ISLNK(status.st_mode)) {
        // Anything but a directory fails here.
        return openat(place, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (is_of_another_user(status)) {
        failed = make_failure("checking settings directory", paths.settings_directory.view(),
                              "it is a symbolic link that another user owns; remove it and run "
                              "mk-vpn-key again");
        return -1;
    }
    std::array<char, path_capacity> target{};
    auto const size = readlinkat(place, "", target.data(), target.size());
    if (size < 0 || static_cast<std::size_t>(size) >= target.size()) {
        errno = size < 0 ? errno : ENAMETOOLONG;
        return -1;
    }
    // Relative to the directory that holds the link, as the system would take it.
    return openat(home, target.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Made when missing, in the home directory as it was opened and checked. Each
// try looks at whatever bears the name; another process may take the name
// between two tries, so they are few but more than one.
std::optional<failure> find_settings_directory(key_file_paths const &paths, int home,
                                               file_descriptor &found, bool &created) {
    auto const settings = paths.settings_directory.view();
    char const *const name = settings_directory_name.data() + 1;
    for (int attempt = 0; attempt < settings_directory_attempts; ++attempt) {
        file_descriptor const place(openat(home, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!place.is_open() && errno == ENOENT) {
            mode_t const umask_before = umask(0);
            created = mkdirat(home, name,
                              (settings_directory_mode & ~umask_before) |
                                  settings_directory_owner_needs) == 0;
            int const error = errno;
            umask(umask_before);
            if (!created && error != EEXIST) {
                return make_system_failure("creating settings directory", settings, error);
            }
            continue;
        }
        if (!place.is_open()) {
            return make_system_failure("opening settings directory", settings, errno);
        }
        struct stat status = {};
        if (int const error = status_of(place.get(), status); error != 0) {
            return make_system_failure("opening settings directory", settings, error);
        }
        std::optional<failure> refused;
        found = file_descriptor(open_in_place(home, paths, place.get(), status, refused));
        if (refused) {
            return refused;
        }
        if (!found.is_open()) {
            return settings_directory_failure("opening settings directory", paths, errno);
        }
        return std::nullopt;
    }
    return make_system_failure("opening settings directory", settings, EAGAIN);
}

} // namespace

bool is_catchable_ending_signal(int signal) noexcept {
    // Only what is known not to end a run is left out, so that a signal this
    // list has not heard of counts as one that does.
    switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return false;
    default:
        return signal > 0 && signal < NSIG;
    }
}

bool is_own(struct stat const &status) noexcept {
    return status.st_uid == geteuid();
}

directory_writers find_writers(struct stat const &status) noexcept {
    return {
        .group_or_others = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0,
        .only_owners_remove = (status.st_mode & S_ISVTX) != 0,
    };
}

std::optional<failure> open_settings_directory(key_file_paths const &paths,
                                               file_descriptor &directory, struct stat &home_status,
                                               struct stat &settings_status) noexcept {
    file_descriptor home;
    if (auto failed = open_home_directory(paths, home, home_status)) {
        return failed;
    }
    file_descriptor found;
    bool created = false;
    if (auto failed = find_settings_directory(paths, home.get(), found, created)) {
        return failed;
    }
    auto const settings = paths.settings_directory.view();
    if (int const error = status_of(found.get(), settings_status); error != 0) {
        return make_system_failure("opening settings directory", settings, error);
    }
    if (is_of_another_user(settings_status)) {
        return make_failure("checking settings directory", settings,
                            "another user owns it; remove it or set HOME to a directory of "
                            "your own");
    }
    // The very directory checked, now to be read and written in.
    directory = file_descriptor(openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.is_open()) {
        return settings_directory_failure("opening settings directory", paths, errno);
    }
    if (created) {
        return sync_home_directory(paths, home.get(), directory.get());
    }
    return std::nullopt;
}

home_directory_path find_home_directory(key_file_paths const &paths) noexcept {
    auto const settings = paths.settings_directory.view();
    home_directory_path const home(
        std::string_view(settings.data(), settings.size() - settings_directory_name.size()));
    return home.empty() ? home_directory_path("/") : home;
}

std::optional<failure> replace_key_file(int directory, key_file_paths const &paths,
                                        std::string_view content,
                                        volatile std::sig_atomic_t &replaced,
                                        written_file &written) noexcept {
    remove_left_over_temporary_files(directory);
    // Declared before the remover, so that it is let go after the remover has
    // done its work.
    signals_held_back const held_back;
    temporary_name name;
    file_descriptor file;
    // Declared before the remover too: the lock is let go once the name is.
    file_descriptor lock;
    if (auto failed = create_temporary_file(directory, paths, name, file, lock)) {
        return failed;
    }
    temporary_file_remover remover(directory, name.c_str());
    if (auto failed = write_and_close(file, paths, content, written.identity)) {
        return failed;
    }
    // Stopped now, the run leaves the old key file as it was.
    if (is_ending_signal_waiting(held_back.caller_blocks())) {
        return make_system_failure("replacing key file", paths.key_file.view(), EINTR);
    }
    // A symbolic link at the key file's place is replaced, never followed.
    if (renameat(directory, name.c_str(), directory, key_file_name.data()) != 0) {
        // Only the temporary file can be missing: something removed it.
        if (errno == ENOENT) {
            return make_system_failure("replacing key file",
                                       make_temporary_path(paths, name).view(), errno);
        }
        return make_system_failure("replacing key file", paths.key_file.view(), errno);
    }
    remover.keep();
    replaced = 1;
    // The lock's descriptor is the last one of the file written.
    written.held = std::move(lock);
    if (flushes_settings_directory && fsync(directory) != 0) {
        auto failed = make_system_failure("syncing settings directory",
                                          paths.settings_directory.view(), errno);
        failed.key_file_replaced = true;
        return failed;
    }
    return std::nullopt;
}

std::optional<failure> read_key_file(int directory, key_file_paths const &paths,
                                     written_file const &written, std::span<char> buffer,
                                     std::size_t &size) noexcept {
    auto const path = paths.key_file.view();
    // Whatever may have taken the key file's place since the rename: a link is
    // not followed, and opening a FIFO or a device does not wait.
    file_descriptor file(openat(directory, key_file_name.data(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.is_open()) {
        return make_system_failure("reading key file", path, errno);
    }
    struct stat status = {};
    if (int const error = status_of(file.get(), status); error != 0) {
        return make_system_failure("reading key file", path, error);
    }
    if (!S_ISREG(status.st_mode)) {
        return make_failure("reading key file", path, "it is not a regular file");
    }
    // Someone who may write to the settings directory put it there after the
    // rename, with the key's bytes in it or another file's.
    if (!written.held.is_open() || status.st_dev != written.identity.device ||
        status.st_ino != written.identity.inode) {
        return make_failure("reading key file", path, "another file took its place");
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
