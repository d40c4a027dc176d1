// SPDX-License-Identifier: MIT
#pragma once

// What a case needs of the machine, or of the user who runs the suite, that
// may be missing: each need is said once here, with the reason a case that
// lacks it is skipped for, and a case names the needs it has:
//
//     SKIP_UNLESS(root_with_setpriv, strace);
//
// A skipped case's reason is listed at the end of the run (test_main.cpp).

#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <string>

namespace mk_vpn_key::testing {

struct prerequisite {
    // Why the need is not met here, or nothing when it is.
    std::optional<std::string> (*why_unmet)();
};

// strace, to trace the tool and inject faults by a call's name, order and
// descriptor number.
extern prerequisite const strace;
// A tracer that may read the tool's memory, for the paths in its calls: the
// tool makes itself not dumpable, which only root's strace passes over.
extern prerequisite const tracer_reading_the_tool;
// Root, and setpriv to run the tool as other users, given files of theirs.
extern prerequisite const root_with_setpriv;
// Another user than the one the suite runs as, whom root cannot be: the
// suite runs as an ordinary user, or as root with setpriv to become one.
extern prerequisite const an_ordinary_user;
// Root, to read the memory of a run that made itself not dumpable.
extern prerequisite const root_reading_memory;
// Root, and chattr to make a directory append-only.
extern prerequisite const root_with_chattr;
// unshare (util-linux), to run the tool in a user namespace.
extern prerequisite const unshare;
// Perl, for the helpers that act while the tool waits.
extern prerequisite const perl;
// A scratch directory on ext4, which gives a freed inode's number to the
// next new file at once.
extern prerequisite const scratch_on_ext4;

// The reason of the first need that is not met, or nothing.
std::optional<std::string> first_unmet(std::initializer_list<prerequisite> needs);

} // namespace mk_vpn_key::testing

// Skips the case, with the reason, unless each need is met. A macro, since
// only GTEST_SKIP in the case's own body ends the case.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_UNLESS(...)                                                                           \
    if (auto const unmet_need = ::mk_vpn_key::testing::first_unmet({__VA_ARGS__}); !unmet_need) {  \
    } else                                                                                         \
        GTEST_SKIP() << *unmet_need
