// SPDX-License-Identifier: MIT
// The settings directory and the key file as a run leaves them: their modes,
// whatever the umask; a warning for a directory that others can write to; a
// link at the key file's place replaced, not followed.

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
    bool warned;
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
    EXPECT_EQ(result.standard_error,
              row.warned ? "mk-vpn-key: warning: settings directory: " + settings +
                               ": other users can write to it and replace the key file\n"
                         : "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    EXPECT_EQ(mode_of(settings), row.expected_directory);
}

INSTANTIATE_TEST_SUITE_P(
    table, file_modes,
    ::testing::Values(
        modes_case{"new_directory_umask_022", 022, {}, {}, 0755, {}, false},
        modes_case{"new_directory_umask_077", 077, {}, {}, 0700, {}, false},
        modes_case{"new_directory_umask_000", 000, {}, {}, 0755, {}, false},
        modes_case{"existing_directory_kept_as_it_is", 022, 0711, {}, 0711, {}, false},
        modes_case{"old_world_readable_key_file", 022, 0755, 0644, 0755, {}, false},
        modes_case{"old_key_file_under_umask_000", 000, 0700, 0666, 0700, {}, false},
        // a umask that takes the owner's own write bit
        modes_case{"umask_0277", 0277, 0700, {}, 0700, {}, false},
        modes_case{"group_writable_directory", 022, 0770, {}, 0770, {}, true},
        modes_case{"world_writable_directory", 022, 01777, {}, 01777, {}, true},
        modes_case{"directory_of_another_user", 022, 0755, {}, 0755, nobody, true},
        modes_case{"directory_of_another_user_0777", 022, 0777, {}, 0777, nobody, true}),
    row_name<modes_case>);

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
