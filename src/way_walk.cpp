// SPDX-License-Identifier: MIT
// The walk from the root directory to the settings directory by
// descriptors, the refusal of what another user owns on it and the warning
// of directories that others may change.

#include "way_walk.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <unistd.h>

namespace mk_vpn_key {
namespace {

// As the system follows links on one path.
constexpr int link_levels = 40;
// A target as long as the tool's path buffer is too long for it.
constexpr std::size_t longest_link_target = path_capacity - 1;
constexpr std::size_t longest_component = 255;
// The working directory's path, and every link's target put before the rest.
constexpr std::size_t pending_capacity = 4096 + (link_levels * (longest_link_target + 1));

// Whether the user namespace that the run is in maps uid: one that does not
// shows every owner it cannot map as the same overflow owner. Where the map
// cannot be read, every owner counts as mapped.
bool is_mapped(uid_t uid) {
    file_descriptor map(open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
    // Its last byte stays NUL, which ends the numbers.
    std::array<char, 16384> text{};
    std::size_t size = 0;
    if (!map.is_open() ||
        read_up_to(map.get(), std::span(text).first(text.size() - 1), size) != 0) {
        return true;
    }
    // Lines of three numbers: the first uid inside, the first outside, the count.
    char const *rest = text.data();
    while (true) {
        std::array<unsigned long, 3> range{};
        for (auto &number : range) {
            char *end = nullptr;
            number = std::strtoul(rest, &end, 10);
            if (end == rest) {
                return false;
            }
            rest = end;
        }
        if (uid >= range[0] && uid - range[0] < range[2]) {
            return true;
        }
    }
}

} // namespace

int open_way_entry(int directory, char const *name) noexcept {
    // O_DIRECTORY makes the open go into a directory mounted on demand, which
    // an O_PATH open alone would leave unmounted.
    int const opened = openat(directory, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (opened >= 0 || errno != ENOTDIR) {
        return opened;
    }
    return openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

owner_kind find_owner_kind(struct stat const &status) noexcept {
    if (status.st_uid == geteuid() || status.st_uid == 0) {
        return owner_kind::user_or_root;
    }
    return is_mapped(status.st_uid) ? owner_kind::another_user : owner_kind::unmapped;
}

void directory_warnings::add_if_others_may_replace(text const &said, std::string_view path,
                                                   struct stat const &status) noexcept {
    // Others may write to it and rename or remove what they do not own in it.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0) {
        return;
    }
    if (count < found.size()) {
        bool const own = status.st_uid == geteuid();
        reason_text reason("other users can write to it and replace ");
        reason.append(said.replaceable)
            .append("; ")
            .append(own ? "use chmod go-w on it" : said.advice_if_not_own);
        found[count] = make_failure(said.action, path, reason.view());
    }
    ++count;
}

std::span<failure const> directory_warnings::named() const noexcept {
    return std::span(found).first(std::min(count, found.size()));
}

// What is yet to be walked: the path's components, a link's target put before
// the rest as the link is met. The text fills the buffer from its end.
class way_walker::pending_way {
  public:
    // Whether the text fit.
    bool put_before(std::string_view text) noexcept {
        if (text.size() + 1 > start_) {
            return false;
        }
        bytes_[--start_] = '/';
        start_ -= text.size();
        std::copy(text.begin(), text.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
        return true;
    }

    // The next component; empty when none is left.
    std::string_view take_component() noexcept {
        while (start_ < bytes_.size() && bytes_[start_] == '/') {
            ++start_;
        }
        auto const first = start_;
        while (start_ < bytes_.size() && bytes_[start_] != '/') {
            ++start_;
        }
        return {bytes_.data() + first, start_ - first};
    }

  private:
    std::array<char, pending_capacity> bytes_{};
    std::size_t start_ = pending_capacity;
};

int way_walker::open_root() noexcept {
    directory_ = file_descriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory_.is_open()) {
        return errno;
    }
    checked_ = false;
    name_ = fixed_text<reported_path_capacity>("/");
    return status_of(directory_.get(), status_);
}

std::optional<failure> way_walker::start_at_root(std::string_view action,
                                                 std::string_view path) noexcept {
    if (int const error = open_root(); error != 0) {
        return make_system_failure(action, path, error);
    }
    return std::nullopt;
}

void way_walker::start_at_checked(file_descriptor opened, struct stat const &opened_status,
                                  std::string_view name) noexcept {
    directory_ = std::move(opened);
    status_ = opened_status;
    checked_ = true;
    name_ = fixed_text<reported_path_capacity>(name);
}

std::optional<failure> way_walker::follow(std::string_view path, std::string_view action,
                                          std::string_view path_named) noexcept {
    pending_way pending;
    if (!pending.put_before(path)) {
        return make_system_failure(action, path_named, ENAMETOOLONG);
    }
    if (is_absolute(path)) {
        if (auto failed = start_at_root(action, path_named)) {
            return failed;
        }
    }
    for (auto component = pending.take_component(); !component.empty();
         component = pending.take_component()) {
        int error = 0;
        auto refused = step(pending, component, error);
        if (refused) {
            return refused;
        }
        if (error != 0) {
            return make_system_failure(action, path_named, error);
        }
    }
    return std::nullopt;
}

// A directory on the way is refused when another user owns it, and warned of
// when others may change it.
constexpr directory_warnings::text way_warning{
    "warning: the way to the key file", "what follows it",
    "set HOME to a directory whose way they cannot change"};

// Nothing is looked up in a directory of another user's: they could put
// anything in place of what follows. Each directory is checked once, however
// often it is passed through.
std::optional<failure> way_walker::check_before_lookup() noexcept {
    if (checked_) {
        return std::nullopt;
    }
    switch (find_owner_kind(status_)) {
    case owner_kind::user_or_root:
        break;
    case owner_kind::unmapped:
        return make_failure("checking the way to the key file", name_.view(), unmapped_owner);
    case owner_kind::another_user:
        return make_failure("checking the way to the key file", name_.view(),
                            reason_text("another user owns it; ").append(advice_).view());
    }
    warnings_->add_if_others_may_replace(way_warning, name_.view(), status_);
    checked_ = true;
    return std::nullopt;
}

void way_walker::append_name(std::string_view component) noexcept {
    if (name_.empty() || name_.view().back() != '/') {
        name_.append("/");
    }
    name_.append(component);
}

std::optional<failure> way_walker::step(pending_way &pending, std::string_view component,
                                        int &error) noexcept {
    if (component == ".") {
        return std::nullopt;
    }
    if (component.size() > longest_component) {
        error = ENAMETOOLONG;
        return std::nullopt;
    }
    if (auto refused = check_before_lookup()) {
        return refused;
    }
    fixed_text<longest_component> const entry_name(component);
    // ".." as the system takes it: the parent of the directory reached, or the
    // root directory itself, across a mount point as the system crosses it.
    file_descriptor entry(component == ".."
                              ? openat(directory_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                              : open_way_entry(directory_.get(), entry_name.c_str()));
    struct stat entry_status = {};
    if (!entry.is_open()) {
        error = errno;
        return std::nullopt;
    }
    error = status_of(entry.get(), entry_status);
    if (error != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(entry_status.st_mode)) {
        return follow_link(pending, component, entry.get(), entry_status, error);
    }
    if (!S_ISDIR(entry_status.st_mode)) {
        error = ENOTDIR;
        return std::nullopt;
    }
    append_name(component);
    directory_ = std::move(entry);
    status_ = entry_status;
    checked_ = false;
    return std::nullopt;
}

// A link is followed only when the user or root made it: another user could
// point it anywhere, and change it at any time. Its target is read through the
// descriptor of the link checked.
std::optional<failure> way_walker::follow_link(pending_way &pending, std::string_view component,
                                               int link, struct stat const &link_status,
                                               int &error) noexcept {
    auto const owner = find_owner_kind(link_status);
    if (owner != owner_kind::user_or_root) {
        append_name(component);
        return make_failure("checking the way to the key file", name_.view(),
                            owner == owner_kind::unmapped
                                ? unmapped_owner
                                : reason_text("it is a symbolic link that another user owns; ")
                                      .append(advice_)
                                      .view());
    }
    if (++links_followed_ > link_levels) {
        error = ELOOP;
        return std::nullopt;
    }
    std::array<char, longest_link_target + 1> target{};
    auto const size = readlinkat(link, "", target.data(), target.size());
    if (size < 0 || static_cast<std::size_t>(size) > longest_link_target) {
        error = size < 0 ? errno : ENAMETOOLONG;
        return std::nullopt;
    }
    std::string_view const text(target.data(), static_cast<std::size_t>(size));
    if (text.empty()) {
        error = ENOENT;
        return std::nullopt;
    }
    if (!pending.put_before(text)) {
        error = ENAMETOOLONG;
        return std::nullopt;
    }
    if (is_absolute(text)) {
        error = open_root();
    }
    return std::nullopt;
}

} // namespace mk_vpn_key
