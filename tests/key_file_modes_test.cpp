// SPDX-License-Identifier: MIT
// The settings directory and the key file as a run leaves them: their modes,
// whatever the umask; a warning for each directory on the key file's way that
// other users could change; a refusal of every place that another user owns;
// a link at the key file's place replaced, not followed.

#include "derived_keys.hpp"
#include "pipes_and_processes.hpp"
#include "prerequisites.hpp"
#include "strace_and_setpriv.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// Another user than nobody, who has no name here.
constexpr uid_t another_user = 4242;

constexpr std::string_view others_write_to_settings =
    "other users can write to it and replace the key file; use chmod go-w on it";

// The directory's bits follow the umask; the key file is 0600 whatever the
// umask and whatever the file it replaces. A settings directory that other
// users can write to is named in a warning, and used as it is; with the sticky
// bit they can only add files, which cannot touch the key file, and nothing is
// said.
struct modes_case {
    char const *name;
    mode_t umask;
    std::optional<mode_t> existing_directory;
    std::optional<mode_t> old_key_file;
    mode_t expected_directory;
    std::string_view warning; // none when empty
};

class file_modes : public tool_test, public ::testing::WithParamInterface<modes_case> {};

TEST_P(file_modes, key_file_is_owner_only) {
    auto const &row = GetParam();
    if (row.existing_directory) {
        make_directory(settings, *row.existing_directory);
    }
    if (row.old_key_file) {
        write_file(key_file, old_key_content, *row.old_key_file);
    }
    auto const key = storable_key("secret");
    auto options = with_home(key + "\n");
    options.umask = row.umask;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, row.warning.empty()
                                         ? ""
                                         : "mk-vpn-key: warning: settings directory: " + settings +
                                               ": " + std::string(row.warning) + "\n");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    EXPECT_EQ(mode_of(settings), row.expected_directory);
}

INSTANTIATE_TEST_SUITE_P(
    table, file_modes,
    ::testing::Values(
        modes_case{"new_directory_umask_022", 022, {}, {}, 0755, ""},
        modes_case{"new_directory_umask_077", 077, {}, {}, 0700, ""},
        modes_case{"new_directory_umask_000", 000, {}, {}, 0755, ""},
        // umasks that would take what the owner needs of a new directory
        modes_case{"new_directory_umask_0222", 0222, {}, {}, 0755, ""},
        modes_case{"new_directory_umask_0277", 0277, {}, {}, 0700, ""},
        modes_case{"new_directory_umask_0777", 0777, {}, {}, 0700, ""},
        modes_case{"existing_directory_kept_as_it_is", 022, 0711, {}, 0711, ""},
        modes_case{"old_world_readable_key_file", 022, 0755, 0644, 0755, ""},
        modes_case{"old_key_file_under_umask_000", 000, 0700, 0666, 0700, ""},
        // a umask that takes the owner's own write bit
        modes_case{"umask_0277", 0277, 0700, {}, 0700, ""},
        modes_case{"group_writable_directory", 022, 0770, {}, 0770, others_write_to_settings},
        modes_case{"world_writable_directory", 022, 0777, {}, 0777, others_write_to_settings},
        modes_case{"world_writable_directory_with_the_sticky_bit", 022, 01777, {}, 01777, ""},
        modes_case{"group_writable_directory_with_the_sticky_bit", 022, 01770, {}, 01770, ""}),
    row_name<modes_case>);

// A home directory that other users could change is named in a warning
// before the prompt, with what puts it right, and the run goes on. Root is
// trusted, and the sticky bit keeps others from moving the user's own
// settings directory away. A directory of root's is not the user's to mend.
struct home_warning_case {
    char const *name;
    mode_t home_mode;
    std::optional<uid_t> home_owner; // the test's own user when empty
    std::optional<uid_t> run_as;     // the test's own user when empty
    std::string_view warning;        // none when empty
};

class home_warning : public tool_test, public ::testing::WithParamInterface<home_warning_case> {};

TEST_P(home_warning, names_a_home_that_another_user_could_change) {
    auto const &row = GetParam();
    if (row.home_owner || row.run_as) {
        SKIP_UNLESS(root_with_setpriv);
    }
    auto const key = storable_key("secret");
    auto options = with_home(key + "\n");
    // Made beforehand, as the user's own: it is the home directory's warning alone.
    make_directory(settings, 0700);
    if (row.run_as) {
        ASSERT_EQ(chown(settings.c_str(), *row.run_as, *row.run_as), 0);
        run_as_user(options, *row.run_as, scratch.path());
    }
    if (row.home_owner) {
        ASSERT_EQ(chown(home.c_str(), *row.home_owner, *row.home_owner), 0);
    }
    ASSERT_EQ(chmod(home.c_str(), row.home_mode), 0);
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, row.warning.empty()
                                         ? ""
                                         : "mk-vpn-key: warning: home directory: " + home + ": " +
                                               std::string(row.warning) + "\n");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    struct stat status = {};
    ASSERT_EQ(stat(key_file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, row.run_as.value_or(geteuid()));
}

constexpr std::string_view others_write_to_home =
    "other users can write to it and replace the settings directory; use chmod go-w on it";

INSTANTIATE_TEST_SUITE_P(
    table, home_warning,
    ::testing::Values(
        home_warning_case{"private", 0700, {}, {}, ""},
        home_warning_case{"readable_by_all", 0755, {}, {}, ""},
        home_warning_case{"writable_by_group", 0770, {}, {}, others_write_to_home},
        home_warning_case{"writable_by_others", 0703, {}, {}, others_write_to_home},
        home_warning_case{"writable_by_all", 0777, {}, {}, others_write_to_home},
        home_warning_case{"writable_by_all_with_the_sticky_bit", 01777, {}, {}, ""},
        home_warning_case{"writable_by_group_with_the_sticky_bit", 01770, {}, {}, ""},
        home_warning_case{"of_root", 0755, 0, nobody, ""},
        home_warning_case{"of_root_writable_by_all", 0777, 0, nobody,
                          "other users can write to it and replace the settings directory; set "
                          "HOME to a directory of your own"},
        home_warning_case{"of_root_writable_by_all_for_root", 0777, 0, {}, others_write_to_home},
        home_warning_case{"of_root_writable_by_all_with_the_sticky_bit", 01777, 0, nobody, ""}),
    row_name<home_warning_case>);

// No run makes, changes or follows anything that another user owns on the way
// from HOME to the key file: before the prompt the run is refused, and
// nothing is made or changed. The case's home belongs to the user who runs
// the tool unless the row gives it away; places are made under the scratch
// directory, root's, as the row names them.
struct place_case {
    char const *name;
    std::optional<uid_t> run_as; // root when empty
    std::optional<uid_t> home_owner;
    mode_t home_mode;
    // What stands at the settings directory's place: nothing, a directory
    // ("dir") or a symbolic link ("link") to target.
    char const *settings_kind;
    std::optional<uid_t> settings_owner; // of the directory, or of the link
    char const *target;                  // under the scratch directory, or an absolute path
    std::optional<uid_t> target_owner;
    std::string message; // {home} stands for the home directory; none when the run works
};

class place_on_the_way : public tool_test, public ::testing::WithParamInterface<place_case> {};

// Sets the scratch directory's entry up as the row asks.
std::string make_target(std::string const &scratch, place_case const &row) {
    std::string target = row.target;
    if (target.starts_with("/")) {
        return target;
    }
    auto path = scratch + "/" + target;
    make_directory(path, 0700);
    if (row.target_owner) {
        check(chown(path.c_str(), *row.target_owner, *row.target_owner) == 0, "chown");
    }
    return path;
}

TEST_P(place_on_the_way, is_refused_when_another_user_owns_it) {
    auto const &row = GetParam();
    SKIP_UNLESS(root_with_setpriv);
    auto const key = storable_key("secret");
    auto options = with_home_as(key + "\n", row.run_as);
    auto const user = row.run_as.value_or(0);
    auto const target = std::string(row.target).empty() ? "" : make_target(scratch.path(), row);
    std::string const kind = row.settings_kind;
    if (kind == "dir") {
        make_directory(settings, 0755);
        ASSERT_EQ(chown(settings.c_str(), row.settings_owner.value_or(user),
                        row.settings_owner.value_or(user)),
                  0);
    } else if (kind == "link") {
        ASSERT_EQ(symlink(target.c_str(), settings.c_str()), 0);
        ASSERT_EQ(lchown(settings.c_str(), row.settings_owner.value_or(user),
                         row.settings_owner.value_or(user)),
                  0);
    }
    auto const owner = row.home_owner.value_or(user);
    ASSERT_EQ(chown(home.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(home.c_str(), row.home_mode), 0);
    auto const before = snapshot(scratch.path());
    auto const result = run_tool(options);
    if (row.message.empty()) {
        EXPECT_EQ(result.standard_output, round_trip_output(key));
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file((kind == "link" ? target : settings) + "/zelnokey.0"),
                  expected_content(key));
        return;
    }
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, replace_all(row.message, "{home}", home));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
    if (target.starts_with("/") && target != scratch.path()) {
        EXPECT_FALSE(mode_of(target + "/zelnokey.0"));
    }
}

std::string const home_for_root =
    "mk-vpn-key: checking home directory: {home}: another user owns it; run mk-vpn-key as that "
    "user\n";
std::string const link_of_another_user =
    "mk-vpn-key: checking settings directory: {home}/.zelno: it is a symbolic link that another "
    "user owns; remove it and run mk-vpn-key again\n";
std::string const settings_of_another_user =
    "mk-vpn-key: checking settings directory: {home}/.zelno: another user owns it; remove it or "
    "set HOME to a directory of your own\n";

INSTANTIATE_TEST_SUITE_P(
    table, place_on_the_way,
    ::testing::Values(
        place_case{"home_of_another_user",
                   nobody,
                   another_user,
                   0755,
                   "",
                   {},
                   "",
                   {},
                   "mk-vpn-key: checking home directory: {home}: another user owns it; "
                   "set HOME to a directory of your own\n"},
        place_case{
            "home_of_another_user_for_root", {}, nobody, 0755, "", {}, "", {}, home_for_root},
        // the link's target, root's, is left as it is
        place_case{"home_of_another_user_with_their_link_for_root",
                   {},
                   nobody,
                   0755,
                   "link",
                   nobody,
                   "root_only",
                   0,
                   home_for_root},
        place_case{"home_of_another_user_with_their_directory_for_root",
                   {},
                   nobody,
                   0755,
                   "dir",
                   nobody,
                   "",
                   {},
                   home_for_root},
        // A home that the user shares with a group, the sticky bit on: a
        // member puts a link there before the first run.
        place_case{"link_of_another_user_to_a_directory_of_the_users",
                   nobody,
                   {},
                   01770,
                   "link",
                   another_user,
                   "users_own",
                   nobody,
                   link_of_another_user},
        place_case{"link_of_another_user_to_their_own_directory",
                   nobody,
                   {},
                   01770,
                   "link",
                   another_user,
                   "theirs",
                   another_user,
                   link_of_another_user},
        place_case{"link_of_another_user_to_tmp",
                   nobody,
                   {},
                   01770,
                   "link",
                   another_user,
                   "/tmp",
                   {},
                   link_of_another_user},
        place_case{"link_of_another_user_for_root",
                   {},
                   {},
                   0755,
                   "link",
                   nobody,
                   "root_only",
                   0,
                   link_of_another_user},
        place_case{"directory_of_another_user",
                   nobody,
                   {},
                   0755,
                   "dir",
                   another_user,
                   "",
                   {},
                   settings_of_another_user},
        place_case{"directory_of_another_user_for_root",
                   {},
                   {},
                   0755,
                   "dir",
                   nobody,
                   "",
                   {},
                   settings_of_another_user},
        place_case{"own_link_to_a_directory_of_another_user",
                   nobody,
                   {},
                   0755,
                   "link",
                   {},
                   "theirs",
                   another_user,
                   settings_of_another_user},
        // what works: the user's own link is followed, quietly; a home of
        // root's that all may write to with the sticky bit, such as /tmp
        place_case{
            "own_link_to_an_own_directory", nobody, {}, 0755, "link", {}, "users_own", nobody, ""},
        place_case{
            "roots_link_to_an_own_directory", nobody, {}, 0755, "link", 0, "users_own", nobody, ""},
        place_case{"sticky_home_of_root", nobody, 0, 01777, "", {}, "", {}, ""},
        place_case{"sticky_home_of_root_for_root", {}, 0, 01777, "", {}, "", {}, ""}),
    row_name<place_case>);

// A link at the settings directory's place that is swapped for another
// between the check of its owner and the reading of where it leads is not
// followed: what is read is the link that was checked. The reading is held
// back for two seconds, in which the link is swapped. The tool reads the link
// through the descriptor of what it checked, where a sanitizer or an emulator
// reads links by name: a run traced beforehand tells which call that is.
TEST_F(tool_test, settings_link_swapped_after_its_check_is_not_followed) {
    SKIP_UNLESS(strace);
    auto const checked = scratch.path() + "/checked";
    auto const swapped_in = scratch.path() + "/swapped_in";
    make_directory(checked, 0700);
    make_directory(swapped_in, 0700);
    ASSERT_EQ(symlink(checked.c_str(), settings.c_str()), 0);
    auto const trace = scratch.path() + "/trace";
    auto const key = storable_key("secret");
    run_tool(traced(with_home(key + "\n"), {"-e", "trace=readlinkat"}, trace));
    auto const calls = read_trace(trace);
    auto const reading_link = find_call(
        calls, 0, [](traced_call const &call) { return call.arguments.at(0) != "AT_FDCWD"; });
    ASSERT_LT(reading_link, calls.size()) << "no readlinkat on a descriptor in:\n"
                                          << describe(calls);
    ASSERT_EQ(remove((checked + "/zelnokey.0").c_str()), 0);
    ASSERT_EQ(remove(trace.c_str()), 0);
    auto options = traced(with_home(key + "\n"),
                          {"-e", "trace=readlinkat", "-e",
                           "inject=readlinkat:delay_enter=2000000:when=" +
                               std::to_string(invocation_number(calls, reading_link))},
                          trace);
    auto tool = start_tool(options);
    bool reading = false;
    for (int attempt = 0; attempt < 2000 && !reading; ++attempt) {
        // strace writes the call's start as it enters it.
        auto const text = read_file(trace).value_or("");
        std::size_t entered = 0;
        for (auto at = text.find("readlinkat("); at != std::string::npos;
             at = text.find("readlinkat(", at + 1)) {
            ++entered;
        }
        reading = entered > reading_link;
        usleep(5'000);
    }
    ASSERT_TRUE(reading);
    auto const other_link = home + "/other";
    ASSERT_EQ(symlink(swapped_in.c_str(), other_link.c_str()), 0);
    ASSERT_EQ(rename(other_link.c_str(), settings.c_str()), 0);
    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(checked + "/zelnokey.0"), expected_content(key));
    EXPECT_EQ(list_directory(swapped_in), std::vector<std::string>{});
}

// A default ACL of the settings directory gives a new file named entries in
// the umask's stead; the key file keeps none of them, so that no chmod of its
// owner's can open it to another user.
TEST_F(tool_test, key_file_carries_no_acl_beyond_its_mode) {
    if (!program_exists("/usr/bin/setfacl")) {
        GTEST_SKIP() << "setfacl (acl) is not installed";
    }
    make_directory(settings, 0755);
    run_options set_acl;
    set_acl.program = "/usr/bin/setfacl";
    set_acl.arguments = {"-d", "-m", "u:" + std::to_string(nobody) + ":rw", settings};
    if (auto const set = run_tool(set_acl); set.exit_status != 0) {
        GTEST_SKIP() << "the scratch directory takes no default ACL: " << set.standard_error;
    }
    auto const key = storable_key("secret");
    auto const result = run_tool(with_home(key + "\n"));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    EXPECT_EQ(mode_of(key_file), 0600);
    errno = 0;
    EXPECT_LT(getxattr(key_file.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(tool_test, symbolic_link_at_key_file_is_replaced_not_followed) {
    make_directory(settings, 0755);
    auto const target = scratch.path() + "/target";
    write_file(target, "not a key file\n", 0644);
    ASSERT_EQ(symlink(target.c_str(), key_file.c_str()), 0);
    auto const key = storable_key("secret");
    auto const result = run_tool(with_home(key + "\n"));
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    EXPECT_EQ(read_file(target), "not a key file\n");
    EXPECT_EQ(mode_of(target), 0644);
}

} // namespace
} // namespace mk_vpn_key::testing
