#include "key_store.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mk_vpn_key {
namespace {

constexpr mode_t settings_directory_mode = 0755;
constexpr mode_t key_file_mode = 0600;
constexpr int temporary_name_attempts = 16;

using temporary_name = fixed_text<key_file_name.size() + 20>;

// A hidden name beside the key file, unique enough that exclusive creation
// almost never has to try twice.
std::optional<failure> make_temporary_name(key_file_paths const &paths, temporary_name &name) {
    std::array<unsigned char, 8> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return make_system_failure("writing key file", paths.key_file.view(), errno);
    }
    constexpr std::string_view hex_digits = "0123456789abcdef";
    name = temporary_name(".");
    name.append(key_file_name).append(".");
    for (auto const byte : random) {
        name.append(hex_digits.substr(byte >> 4U, 1)).append(hex_digits.substr(byte & 0xFU, 1));
    }
    return std::nullopt;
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
        if (auto failed = make_temporary_name(paths, name)) {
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

} // namespace

std::optional<failure> open_settings_directory(key_file_paths const &paths,
                                               file_descriptor &directory) noexcept {
    char const *const path = paths.settings_directory.c_str();
    if (access(path, F_OK) != 0 && mkdir(path, settings_directory_mode) != 0 && errno != EEXIST) {
        return make_system_failure("creating settings directory", path, errno);
    }
    int const descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return make_system_failure("opening settings directory", path, errno);
    }
    directory = file_descriptor(descriptor);
    return std::nullopt;
}

std::optional<failure> replace_key_file(int directory, key_file_paths const &paths,
                                        std::string_view content) noexcept {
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
    if (renameat(directory, name.c_str(), directory, key_file_c_name) != 0) {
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
    file_descriptor file(openat(directory, key_file_c_name, O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        return make_system_failure("reading key file", path, errno);
    }
    if (int const error = read_up_to(file.get(), buffer, size); error != 0) {
        return make_system_failure("reading key file", path, error);
    }
    if (int const error = file.close(); error != 0) {
        return make_system_failure("reading key file", path, error);
    }
    return std::nullopt;
}

} // namespace mk_vpn_key
