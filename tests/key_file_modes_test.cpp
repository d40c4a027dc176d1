// SPDX-License-Identifier: MIT
// The settings directory and the key file as a run leaves them: their modes,
// whatever the umask; a warning for each directory on the key file's way that
// another user could change; a link at the key file's place replaced, not
// followed.

#include "key_samples.hpp"
#include "table_rows.hpp"
#include "tool_case.hpp"
#include "tool_wrappers.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace mk_vpn_key::testing {
namespace {

constexpr std::string_view others_write_to_settings =
    "other users can write to it and replace the key file; use chmod go-w on it";
constexpr std::string_view other_owns_settings =
    "another user owns it and can replace the key file; move it away and run mk-vpn-key again";

// The directory's bits follow the umask; the key file is 0600 whatever the
// umask and whatever the file it replaces. A settings directory that other
// users can write to is named in a warning, and used as it is.
struct modes_case {
    char const *name;
    mode_t umask;
    std::optional<mode_t> existing_directory;
    std::optional<mode_t> old_key_file;
    mode_t expected_directory;
    std::optional<uid_t> directory_owner;
    std::string_view warning; // none when empty
};

class file_modes : public tool_test, public ::testing::WithParamInterface<modes_case> {};

TEST_P(file_modes, key_file_is_owner_only) {
    auto const &row = GetParam();
    if (row.directory_owner && !running_as_root()) {
        GTEST_SKIP() << "needs root to give the settings directory to another user";
    }
    if (row.existing_directory) {
        make_directory(settings, *row.existing_directory);
    }
    if (row.old_key_file) {
        write_file(key_file, old_key_content, *row.old_key_file);
    }
    if (row.directory_owner) {
        ASSERT_EQ(chown(settings.c_str(), *row.directory_owner, *row.directory_owner), 0);
    }
    auto const key = carried_key("secret");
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
        modes_case{"new_directory_umask_022", 022, {}, {}, 0755, {}, ""},
        modes_case{"new_directory_umask_077", 077, {}, {}, 0700, {}, ""},
        modes_case{"new_directory_umask_000", 000, {}, {}, 0755, {}, ""},
        // umasks that would take what the owner needs of a new directory
        modes_case{"new_directory_umask_0222", 0222, {}, {}, 0755, {}, ""},
        modes_case{"new_directory_umask_0277", 0277, {}, {}, 0700, {}, ""},
        modes_case{"new_directory_umask_0777", 0777, {}, {}, 0700, {}, ""},
        modes_case{"existing_directory_kept_as_it_is", 022, 0711, {}, 0711, {}, ""},
        modes_case{"old_world_readable_key_file", 022, 0755, 0644, 0755, {}, ""},
        modes_case{"old_key_file_under_umask_000", 000, 0700, 0666, 0700, {}, ""},
        // a umask that takes the owner's own write bit
        modes_case{"umask_0277", 0277, 0700, {}, 0700, {}, ""},
        modes_case{"group_writable_directory", 022, 0770, {}, 0770, {}, others_write_to_settings},
        modes_case{"world_writable_directory", 022, 01777, {}, 01777, {}, others_write_to_settings},
        modes_case{"directory_of_another_user", 022, 0755, {}, 0755, nobody, other_owns_settings},
        modes_case{
            "directory_of_another_user_0777", 022, 0777, {}, 0777, nobody, other_owns_settings}),
    row_name<modes_case>);

// A home directory that another user could change is named in a warning
// before the prompt, with what puts it right, and the run goes on. Root is
// trusted, and the sticky bit keeps others from moving the user's own
// settings directory away. Root itself, in another user's home, would leave
// the user a key file that belongs to root.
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
    bool const as_root = !row.run_as && row.home_owner;
    if ((row.home_owner || row.run_as) && !running_as_root()) {
        GTEST_SKIP() << "needs root to give the home directory to another user";
    }
    if (row.run_as && !program_exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs setpriv to run as another user";
    }
    auto const key = carried_key("secret");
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
    EXPECT_EQ(status.st_uid, as_root ? 0 : row.run_as.value_or(geteuid()));
}

constexpr uid_t another_user = 4242;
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
        home_warning_case{"of_root_writable_by_all", 0777, 0, nobody, others_write_to_home},
        home_warning_case{
            "of_another_user", 0755, another_user, nobody,
            "another user owns it and can replace the key file; set HOME to a directory of "
            "your own"},
        home_warning_case{
            "of_another_user_for_root",
            0755,
            nobody,
            {},
            "another user owns it, and the key file will belong to root; run mk-vpn-key as "
            "that user"}),
    row_name<home_warning_case>);

TEST_F(tool_test, symbolic_link_at_key_file_is_replaced_not_followed) {
    make_directory(settings, 0755);
    auto const target = scratch.path() + "/target";
    write_file(target, "not a key file\n", 0644);
    ASSERT_EQ(symlink(target.c_str(), key_file.c_str()), 0);
    auto const key = carried_key("secret");
    auto const result = run_tool(with_home(key + "\n"));
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    EXPECT_EQ(read_file(target), "not a key file\n");
    EXPECT_EQ(mode_of(target), 0644);
}

} // namespace
} // namespace mk_vpn_key::testing
