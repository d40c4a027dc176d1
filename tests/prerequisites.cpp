// SPDX-License-Identifier: MIT
// Each need that a case may have of the machine or the user, with the reason
// it is skipped for where the need is not met.

#include "prerequisites.hpp"

#include "file_system.hpp"

#include <cstdlib>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace mk_vpn_key::testing {
namespace {

// Probes the machine and the effective user for what a case needs, and words the reason for a
// skip. Each prerequisite holds a function that returns that reason, or nothing when the need is
// met. first_unmet calls them in the order given, and SKIP_UNLESS passes the first reason on to
// GoogleTest. No result is stored, so each call looks again.
bool is_root() {
    return geteuid() == 0;
}

std::optional<std::string> lacks_strace() {
    if (!program_exists("/usr/bin/strace")) {
        return "needs strace, which is not installed";
    }
    return std::nullopt;
}

} // namespace

prerequisite const strace{lacks_strace};

// A missing strace is reported before a missing root, since being root would not help without it.
prerequisite const tracer_reading_the_tool{[]() -> std::optional<std::string> {
    if (auto lack = lacks_strace()) {
        return lack;
    }
    if (!is_root()) {
        return "needs root: the tool makes itself not dumpable, and an ordinary user's strace "
               "cannot read the paths in its calls";
    }
    // A lambda that captures nothing converts to the plain function pointer that prerequisite
    // holds.
    return std::nullopt;
}};

prerequisite const root_with_setpriv{[]() -> std::optional<std::string> {
    if (!is_root()) {
        return "needs root to give files to other users and run the tool as them";
    }
    if (!program_exists("/usr/bin/setpriv")) {
        return "needs setpriv (util-linux), which is not installed, to run the tool as other "
               "users";
    }
    return std::nullopt;
}};

prerequisite const root_reading_memory{[]() -> std::optional<std::string> {
    if (!is_root()) {
        return "needs root to read the memory of a run, which makes itself not dumpable";
    }
    return std::nullopt;
}};

prerequisite const root_with_chattr{[]() -> std::optional<std::string> {
    if (!is_root()) {
        return "needs root to make a directory append-only";
    }
    if (!program_exists("/usr/bin/chattr")) {
        return "needs chattr (e2fsprogs), which is not installed, to make a directory "
               "append-only";
    }
    return std::nullopt;
}};

prerequisite const unshare{[]() -> std::optional<std::string> {
    if (!program_exists("/usr/bin/unshare")) {
        return "needs unshare (util-linux), which is not installed";
    }
    return std::nullopt;
}};

prerequisite const an_ordinary_user{[]() -> std::optional<std::string> {
    // An ordinary user meets this need at once. Only root has to have setpriv, to become someone
    // else.
    if (is_root() && !program_exists("/usr/bin/setpriv")) {
        return "needs setpriv (util-linux), which is not installed, for root to run the tool as "
               "an ordinary user";
    }
    return std::nullopt;
}};

prerequisite const perl{[]() -> std::optional<std::string> {
    if (!program_exists("/usr/bin/perl")) {
        return "needs perl, which is not installed";
    }
    return std::nullopt;
}};

prerequisite const scratch_on_ext4{[]() -> std::optional<std::string> {
    char const *temporary = std::getenv("TMPDIR");
    struct statfs status = {};
    // Looks at the file system under TMPDIR, or under /tmp when that is not set. A statfs that
    // fails, as for a directory that does not exist, counts as unmet, so the case is skipped
    // rather than run on an unknown file system.
    if (statfs(temporary != nullptr ? temporary : "/tmp", &status) != 0 ||
        status.f_type != EXT4_SUPER_MAGIC) {
        return "needs the scratch directories on ext4, which gives a freed inode's number to "
               "the next new file at once";
    }
    return std::nullopt;
}};

// Later needs are not probed once one is unmet, so the order in SKIP_UNLESS decides which reason
// is shown. For SKIP_UNLESS(root_with_setpriv, strace) run by an ordinary user, that is the need
// for root, even if strace is missing too. An empty list gives nothing.
std::optional<std::string> first_unmet(std::initializer_list<prerequisite> needs) {
    // The reason is what is looked for, which std::any_of would drop.
    for (auto const &need : needs) {
        if (auto why = need.why_unmet()) { // cppcheck-suppress useStlAlgorithm
            return why;
        }
    }
    return std::nullopt;
}

} // namespace mk_vpn_key::testing
