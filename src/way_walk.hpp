// SPDX-License-Identifier: MIT
// The way from the root directory to the key file, walked one component at a
// time by descriptors: each directory is opened from the one before and
// checked before anything is looked up in it, and each symbolic link is read
// through the descriptor of the very link whose owner was checked. No name is
// looked up again after its check, so nothing swapped in meanwhile is
// followed unnoticed.
#pragma once

#include "failure.hpp"
#include "file_descriptor.hpp"
#include "fixed_text.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace mk_vpn_key {

// How the owner of something on the way stands to the user who runs the tool.
enum class owner_kind {
    user_or_root,
    another_user,
    // Shown as the overflow owner in a user namespace that does not map it:
    // whoever it is, nobody inside can become them.
    unmapped,
};

[[nodiscard]] owner_kind find_owner_kind(struct stat const &status) noexcept;

// What the tool says of an owner that it cannot become in a user namespace.
inline constexpr std::string_view unmapped_owner =
    "its owner is not mapped in this user namespace; run mk-vpn-key outside the namespace";

// The warnings of directories on the way that users other than their owner
// may write to, and that have no sticky bit: they could put something else in
// place of what follows. Told, not refused: a directory may be shared on
// purpose. Another user's directory is refused instead; where the sticky bit
// keeps others from renaming or removing what is not theirs, they can only
// add files, and one that stands in the key file's way fails the rename.
struct directory_warnings {
    // What a warning says of a directory: what others could replace in it,
    // and what puts it right where the directory is root's, and so not the
    // user's to mend.
    struct text {
        std::string_view action;
        std::string_view replaceable;
        std::string_view advice_if_not_own;
    };

    // Far more than a real way to the key file holds directories that others
    // may change; any beyond are counted, not named.
    static constexpr std::size_t most_named = 8;
    std::array<failure, most_named> found{};
    std::size_t count = 0; // those beyond found's size go unnamed

    // Adds the warning of the directory when others may write to it and
    // rename or remove what they do not own in it.
    void add_if_others_may_replace(text const &said, std::string_view path,
                                   struct stat const &status) noexcept;
    [[nodiscard]] std::span<failure const> named() const noexcept;
};

// Whether a path starts at the root directory. (string_view's starts_with
// would bring in the C++ library's out-of-range exception where it is not
// inlined.)
[[nodiscard]] constexpr bool is_absolute(std::string_view path) noexcept {
    return !path.empty() && path.front() == '/';
}

// Opens what bears name in directory, itself and not where it leads, only to
// be looked at: a directory, a link or anything else.
[[nodiscard]] int open_way_entry(int directory, char const *name) noexcept;

class way_walker {
  public:
    // advice ends the refusal of another user's directory or link.
    way_walker(directory_warnings &warnings, std::string_view advice) noexcept
        : warnings_(&warnings), advice_(advice) {}

    // The walk starts at the root directory, or at a directory already
    // checked, which name stands for in messages.
    [[nodiscard]] std::optional<failure> start_at_root(std::string_view action,
                                                       std::string_view path) noexcept;
    void start_at_checked(file_descriptor opened, struct stat const &opened_status,
                          std::string_view name) noexcept;

    // Goes on from the directory reached along path, as the system resolves
    // it: "." and ".." as the directories themselves say, and a link's target
    // from the directory that holds it, or from the root directory. What
    // another user owns is refused; a call that fails is reported with action
    // and the path that the caller names.
    [[nodiscard]] std::optional<failure> follow(std::string_view path, std::string_view action,
                                                std::string_view path_named) noexcept;

    // The directory reached: unchecked, unless it is the one the walk
    // started at, for its caller to check as what it is.
    [[nodiscard]] int directory() const noexcept { return directory_.get(); }
    [[nodiscard]] struct stat const &status() const noexcept { return status_; }
    [[nodiscard]] std::string_view name() const noexcept { return name_.view(); }
    [[nodiscard]] file_descriptor take_directory() noexcept { return std::move(directory_); }

  private:
    class pending_way;

    [[nodiscard]] int open_root() noexcept;
    [[nodiscard]] std::optional<failure> check_before_lookup() noexcept;
    [[nodiscard]] std::optional<failure> step(pending_way &pending, std::string_view component,
                                              int &error) noexcept;
    [[nodiscard]] std::optional<failure> follow_link(pending_way &pending,
                                                     std::string_view component, int link,
                                                     struct stat const &link_status,
                                                     int &error) noexcept;
    void append_name(std::string_view component) noexcept;

    directory_warnings *warnings_;
    std::string_view advice_;
    file_descriptor directory_;
    struct stat status_ = {};
    bool checked_ = false;
    int links_followed_ = 0;
    fixed_text<reported_path_capacity> name_;
};

} // namespace mk_vpn_key
