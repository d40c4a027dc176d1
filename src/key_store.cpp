// SPDX-License-Identifier: MIT
// The settings directory and the key file on disk: the checks and warnings
// of the directories on the way, the key file's safe replacement and its
// reading back.

#include "key_store.hpp"

#include "ending_signals.hpp"
#include "way_walk.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
// Where the system keeps a file's POSIX access ACL.
constexpr char const *access_acl_attribute = "system.posix_acl_access";
constexpr int temporary_name_attempts = 16;
constexpr int settings_directory_attempts = 16;
// The longest working directory that a relative HOME is taken from.
constexpr std::size_t working_directory_capacity = 4096;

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

    // Removes it now; returns 0, or why it could not be removed.
    int remove_now() noexcept {
        int const result = unlinkat(directory_, name_, 0) == 0 ? 0 : errno;
        name_ = nullptr;
        return result;
    }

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

// A new file that cannot be removed after a failure, as in a directory that
// is append-only, is the user's to remove: the message names it.
failure name_if_left_behind(failure failed, temporary_file_remover &remover,
                            key_file_paths const &paths, temporary_name const &name) {
    if (int const error = remover.remove_now(); error != 0 && error != ENOENT) {
        failed.path = decltype(failed.path)(make_temporary_path(paths, name).view());
        failed.reason.append("; it could not be removed either");
    }
    return failed;
}

// The content reaches the disk before the name does, so a crash never leaves a
// key file that is empty or short.
std::optional<failure> write_and_close(file_descriptor &file, key_file_paths const &paths,
                                       std::string_view content, file_identity &written) {
    auto const path = paths.key_file.view();
    // Whatever a default ACL of the directory gave it in the umask's stead:
    // the key file is its owner's alone. A named entry of the ACL would stay
    // beside mode 0600, ready for a chmod to open it.
    if (fremovexattr(file.get(), access_acl_attribute) != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
        return make_system_failure("creating key file", path, errno);
    }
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
    auto const home_path = paths.home.view();
    file_descriptor parent(openat(home, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.is_open()) {
        if (fsync(parent.get()) != 0) {
            return make_system_failure("syncing home directory", home_path, errno);
        }
        return std::nullopt;
    }
    // A home directory that can be written but not read cannot be opened to
    // flush it; flushing the whole file system that holds the new directory
    // makes its name durable as well.
    if (syncfs(settings_directory) != 0) {
        return make_system_failure("syncing home directory", home_path, errno);
    }
    return std::nullopt;
}

constexpr std::string_view way_of_home_advice =
    "set HOME to a directory whose way is yours or root's";
constexpr std::string_view way_of_settings_advice =
    "use a settings directory whose way is yours or root's";

// A relative HOME is taken from the working directory, whose own way from the
// root directory is walked first; the directory reached must be the one that
// the run is in.
std::optional<failure> walk_to_working_directory(way_walker &walker, std::string_view home) {
    std::array<char, working_directory_capacity> path{};
    if (getcwd(path.data(), path.size()) == nullptr || path[0] != '/') {
        // The C library may give a path that the root directory cannot reach.
        return make_system_failure("opening home directory", home, path[0] == '/' ? errno : ENOENT);
    }
    if (auto failed = walker.follow(path.data(), "opening home directory", home)) {
        return failed;
    }
    struct stat here = {};
    if (stat(".", &here) != 0) {
        return make_system_failure("opening home directory", home, errno);
    }
    if (!is_same_file(here, walker.status())) {
        return make_failure("checking the way to the key file", walker.name(),
                            "it is no longer the working directory; run mk-vpn-key again");
    }
    return std::nullopt;
}

// The home is refused when another user owns it, and warned of when others
// may change it.
constexpr directory_warnings::text home_warning{"warning: home directory", "the settings directory",
                                                "set HOME to a directory of your own"};

std::optional<failure> check_home_directory(std::string_view path, struct stat const &status) {
    switch (find_owner_kind(status)) {
    case owner_kind::user_or_root:
        return std::nullopt;
    case owner_kind::unmapped:
        return make_failure("checking home directory", path, unmapped_owner);
    case owner_kind::another_user:
        break;
    }
    // Root would leave the user a key file that the user cannot read or
    // replace; anyone else, one that the home's owner can replace.
    return make_failure("checking home directory", path,
                        geteuid() == 0 ? "another user owns it; run mk-vpn-key as that user"
                                       : "another user owns it; set HOME to a directory of "
                                         "your own");
}

// HOME after its links, opened only to find the settings directory in it, so
// that a home the user may search but not read still works.
std::optional<failure> open_home_directory(key_file_paths const &paths, file_descriptor &home,
                                           struct stat &status, directory_warnings &warnings) {
    auto const path = paths.home.view();
    way_walker walker(warnings, way_of_home_advice);
    if (!is_absolute(path)) {
        if (auto failed = walk_to_working_directory(walker, path)) {
            return failed;
        }
    }
    if (auto failed = walker.follow(path, "opening home directory", path)) {
        return failed;
    }
    status = walker.status();
    if (auto failed = check_home_directory(path, status)) {
        return failed;
    }
    warnings.add_if_others_may_replace(home_warning, path, status);
    home = walker.take_directory();
    return std::nullopt;
}

// The settings directory where a link of the user's own or of root's leads,
// opened only to be looked at. The link is read through a descriptor of the
// very link whose owner was checked, so that another one swapped in meanwhile
// is never followed, and its target is walked from the home directory as
// opened, as the system would take it.
std::optional<failure> follow_settings_link(key_file_paths const &paths, int home,
                                            struct stat const &home_status, int link,
                                            struct stat const &status, file_descriptor &found,
                                            directory_warnings &warnings) {
    auto const settings = paths.settings_directory.view();
    if (auto const owner = find_owner_kind(status); owner != owner_kind::user_or_root) {
        return make_failure("checking settings directory", settings,
                            owner == owner_kind::unmapped
                                ? unmapped_owner
                                : "it is a symbolic link that another user owns; remove it and "
                                  "run mk-vpn-key again");
    }
    std::array<char, path_capacity> target{};
    auto const size = readlinkat(link, "", target.data(), target.size());
    if (size < 0 || static_cast<std::size_t>(size) >= target.size()) {
        return settings_directory_failure("opening settings directory", paths,
                                          size < 0 ? errno : ENAMETOOLONG);
    }
    way_walker walker(warnings, way_of_settings_advice);
    walker.start_at_checked(file_descriptor(fcntl(home, F_DUPFD_CLOEXEC, 0)), home_status,
                            paths.home.view());
    if (walker.directory() < 0) {
        return make_system_failure("opening settings directory", settings, errno);
    }
    if (size == 0) {
        return make_system_failure("opening settings directory", settings, ENOENT);
    }
    if (auto failed = walker.follow(target.data(), "opening settings directory", settings)) {
        return failed;
    }
    found = walker.take_directory();
    return std::nullopt;
}

// Made when missing, in the home directory as it was opened and checked. Each
// try looks at whatever bears the name; another process may take the name
// between two tries, so they are few but more than one.
std::optional<failure> find_or_make_settings_directory(key_file_paths const &paths, int home,
                                                       struct stat const &home_status,
                                                       file_descriptor &found, bool &created,
                                                       directory_warnings &warnings) {
    auto const settings = paths.settings_directory.view();
    char const *const name = settings_directory_name.data() + 1;
    for (int attempt = 0; attempt < settings_directory_attempts; ++attempt) {
        file_descriptor place(open_way_entry(home, name));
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
        if (S_ISLNK(status.st_mode)) {
            return follow_settings_link(paths, home, home_status, place.get(), status, found,
                                        warnings);
        }
        if (!S_ISDIR(status.st_mode)) {
            return make_system_failure("opening settings directory", settings, ENOTDIR);
        }
        found = std::move(place);
        return std::nullopt;
    }
    return make_system_failure("opening settings directory", settings, EAGAIN);
}

// The settings directory is refused when another user owns it, and warned
// of when others may change it.
constexpr directory_warnings::text settings_warning{"warning: settings directory", "the key file",
                                                    "use a settings directory of your own"};

std::optional<failure> check_settings_directory(std::string_view path, struct stat const &status) {
    switch (find_owner_kind(status)) {
    case owner_kind::user_or_root:
        return std::nullopt;
    case owner_kind::unmapped:
        return make_failure("checking settings directory", path, unmapped_owner);
    case owner_kind::another_user:
        break;
    }
    return make_failure("checking settings directory", path,
                        "another user owns it; remove it or set HOME to a directory of your own");
}

} // namespace

std::optional<failure> open_settings_directory(key_file_paths const &paths,
                                               file_descriptor &directory,
                                               directory_warnings &warnings) noexcept {
    file_descriptor home;
    struct stat home_status = {};
    if (auto failed = open_home_directory(paths, home, home_status, warnings)) {
        return failed;
    }
    file_descriptor found;
    bool created = false;
    if (auto failed = find_or_make_settings_directory(paths, home.get(), home_status, found,
                                                      created, warnings)) {
        return failed;
    }
    auto const settings = paths.settings_directory.view();
    struct stat status = {};
    if (int const error = status_of(found.get(), status); error != 0) {
        return make_system_failure("opening settings directory", settings, error);
    }
    if (auto failed = check_settings_directory(settings, status)) {
        return failed;
    }
    warnings.add_if_others_may_replace(settings_warning, settings, status);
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

std::optional<failure> replace_key_file(int directory, key_file_paths const &paths,
                                        std::string_view content, written_file &written) noexcept {
    remove_left_over_temporary_files(directory);
    // Declared before the remover, so that it is let go after the remover has
    // done its work.
    signal_hold const held_back;
    temporary_name name;
    file_descriptor file;
    // Declared before the remover too: the lock is let go once the name is.
    file_descriptor lock;
    if (auto failed = create_temporary_file(directory, paths, name, file, lock)) {
        return failed;
    }
    temporary_file_remover remover(directory, name.c_str());
    if (auto failed = write_and_close(file, paths, content, written.identity)) {
        return name_if_left_behind(*failed, remover, paths, name);
    }
    // Stopped now, the run leaves the old key file as it was.
    if (is_ending_signal_pending()) {
        return make_system_failure("replacing key file", paths.key_file.view(), EINTR);
    }
    // A symbolic link at the key file's place is replaced, never followed.
    if (renameat(directory, name.c_str(), directory, key_file_name.data()) != 0) {
        // Only the temporary file can be missing: something removed it.
        if (errno == ENOENT) {
            return make_system_failure("replacing key file",
                                       make_temporary_path(paths, name).view(), errno);
        }
        return name_if_left_behind(
            make_system_failure("replacing key file", paths.key_file.view(), errno), remover, paths,
            name);
    }
    remover.keep();
    mark_key_file_replaced();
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
    // O_NOFOLLOW refuses a link there as a loop, which it is not.
    if (!file.is_open() && errno == ELOOP) {
        return make_failure("reading key file", path, "another file took its place");
    }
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
