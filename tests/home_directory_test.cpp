// SPDX-License-Identifier: MIT
// Where the key file goes: HOME as it stands, the password entry without it,
// and a new settings directory's name flushed into the home directory.

#include "derived_keys.hpp"
#include "prerequisites.hpp"
#include "strace_and_setpriv.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// {home} stands for the case's home directory, {longest} for the longest
// HOME that fits.
struct home_case {
    char const *name;
    std::string home;
    std::string settings;
};

class home_form : public tool_test, public ::testing::WithParamInterface<home_case> {};

TEST_P(home_form, home_is_used_as_it_stands) {
    auto const &row = GetParam();
    // The longest HOME that fits: with "/.zelno/zelnokey.0" it fills 255 bytes.
    auto const longest = scratch.path() + "/" + std::string(236 - scratch.path().size(), 'h');
    make_directory(longest, 0755);
    auto const placed = [&](std::string const &text) {
        return replace_all(replace_all(text, "{home}", home), "{longest}", longest);
    };
    auto const key = storable_key("key");
    auto options = with_home(key + "\n");
    options.home = placed(row.home);
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(placed(row.settings) + "/zelnokey.0"), expected_content(key));
}

INSTANTIATE_TEST_SUITE_P(table, home_form,
                         ::testing::Values(home_case{"trailing_slash", "{home}/", "{home}//.zelno"},
                                           home_case{"237_characters", "{longest}",
                                                     "{longest}/.zelno"}),
                         row_name<home_case>);

// A new settings directory's name is flushed to disk in the home directory
// before the run reports success: the directory that the settings directory
// was made in, by its descriptor or one opened from it as ".", none of them
// closed in between.
TEST_F(tool_test, new_settings_directory_is_synced_into_the_home_directory) {
    SKIP_UNLESS(strace);
    auto const trace = scratch.path() + "/trace";
    auto const key = storable_key("key");
    auto const result =
        run_tool(traced(with_home(key + "\n"), {"-e", "trace=mkdirat,openat,fsync,close"}, trace));
    EXPECT_EQ(result.exit_status, 0);
    auto const calls = read_trace(trace);
    auto const made = find_call(calls, 0, [](traced_call const &call) {
        return call.name == "mkdirat" && call.result == "0";
    });
    ASSERT_LT(made, calls.size()) << "no mkdirat that made the settings directory in:\n"
                                  << describe(calls);
    std::set<std::string> home_descriptors{calls[made].arguments.at(0)};
    auto const flushed = find_call(calls, made + 1, [&](traced_call const &call) {
        auto const on_home = home_descriptors.contains(call.arguments.at(0));
        // Root's strace shows the name, an ordinary user's its address.
        if (on_home && call.name == "openat" &&
            call.arguments.at(2).find("O_DIRECTORY") != std::string::npos &&
            (call.arguments.at(1) == "\".\"" || call.arguments.at(1).starts_with("0x"))) {
            home_descriptors.insert(call.result);
        } else if (on_home && call.name == "close") {
            home_descriptors.erase(call.arguments.at(0));
        }
        return on_home && call.name == "fsync" && call.result == "0";
    });
    EXPECT_LT(flushed, calls.size())
        << "no fsync of descriptor " << calls[made].arguments.at(0)
        << ", which the mkdirat made the settings directory in, nor of one opened from it as "
           "\".\", before it was closed, in:\n"
        << describe(calls);
}

// The flush after the rename is of the settings directory, which holds the
// key file's new name: a flush of the key file would leave the name to
// chance on a power cut. The directory is the one that the rename was made
// in, by its descriptor, which is not closed in between.
TEST_F(tool_test, settings_directory_is_flushed_after_the_rename) {
    SKIP_UNLESS(strace);
    plant_old_key_file(paths());
    auto const trace = scratch.path() + "/trace";
    auto const key = storable_key("key");
    auto const result = run_tool(
        traced(with_home(key + "\n"), {"-e", "trace=fsync,close,renameat,renameat2"}, trace));
    EXPECT_EQ(result.exit_status, 0);
    auto const calls = read_trace(trace);
    auto const renamed = find_call(calls, 0, [](traced_call const &call) {
        return call.name.starts_with("renameat") && call.result == "0";
    });
    ASSERT_LT(renamed, calls.size()) << "no renameat that put the key file in place in:\n"
                                     << describe(calls);
    auto const directory = calls[renamed].arguments.at(2);
    auto const next = find_call(calls, renamed + 1, [&](traced_call const &call) {
        return call.arguments.at(0) == directory;
    });
    ASSERT_LT(next, calls.size()) << "no call on descriptor " << directory
                                  << " after the renameat in:\n"
                                  << describe(calls);
    EXPECT_EQ(calls[next].name, "fsync")
        << "the next call on descriptor " << directory << " after the renameat in:\n"
        << describe(calls);
    EXPECT_EQ(calls[next].result, "0");
}

// A home directory that can be written but not read cannot be opened to flush
// the new settings directory's name into it: the run flushes its whole file
// system instead, and the first run succeeds like any other, or says that the
// flush failed.
struct flush_case {
    char const *name;
    std::vector<std::string> injection;
    std::string traced_flush;
    int error; // that the flush fails with, or 0
};

class home_flush : public tool_test, public ::testing::WithParamInterface<flush_case> {};

TEST_P(home_flush, write_only_home_works_from_the_first_run) {
    SKIP_UNLESS(strace, an_ordinary_user);
    auto const &row = GetParam();
    auto const key = storable_key("key");
    auto const message = row.error == 0 ? std::string()
                                        : "mk-vpn-key: syncing home directory: " + home + ": " +
                                              error_text(row.error) + "\n";
    auto const trace = scratch.path() + "/trace";
    auto strace_arguments = std::vector<std::string>{"-e", "trace=syncfs"};
    strace_arguments.insert(strace_arguments.end(), row.injection.begin(), row.injection.end());
    auto options = traced(with_home(key + "\n"), strace_arguments, trace);
    // Root could open any home directory.
    if (running_as_root()) {
        ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
        run_as_user(options, nobody, scratch.path());
    }
    ASSERT_EQ(chmod(home.c_str(), 0300), 0);
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_error, message);
    EXPECT_EQ(mode_of(home), 0300);
    // The trace holds syncfs calls alone; any descriptor on the file system will do.
    auto const calls = read_file(trace).value_or("");
    EXPECT_NE(calls.find(row.traced_flush), std::string::npos)
        << "no syncfs that ends in \"" << row.traced_flush << "\" in:\n"
        << calls;
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    if (message.empty()) {
        EXPECT_EQ(result.standard_output, round_trip_output(key));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(key_file), expected_content(key));
    } else {
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(list_directory(settings), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(table, home_flush,
                         ::testing::Values(flush_case{"flushed", {}, "= 0", 0},
                                           flush_case{"flush_fails",
                                                      {"-e", "inject=syncfs:error=EIO"},
                                                      "= -1 EIO",
                                                      EIO}),
                         row_name<flush_case>);

// Without HOME the password database names the home directory.
TEST_F(tool_test, home_unset_falls_back_to_the_password_entry) {
    SKIP_UNLESS(root_with_setpriv);
    passwd const *entry = getpwuid(nobody);
    if (entry == nullptr || mode_of(entry->pw_dir)) {
        GTEST_SKIP() << "needs a user " << nobody << " whose home directory does not exist";
    }
    auto const missing_home = std::string(entry->pw_dir);
    run_options options;
    options.input = storable_key("key") + "\n";
    run_as_user(options, nobody, scratch.path());
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "mk-vpn-key: opening home directory: " + missing_home + ": " +
                                         error_text(ENOENT) + "\n");
    EXPECT_EQ(result.exit_status, 1);
}

TEST_F(tool_test, home_unset_and_no_password_entry_fails) {
    SKIP_UNLESS(root_with_setpriv);
    uid_t user = 54'321;
    while (getpwuid(user) != nullptr) {
        ++user;
    }
    run_options options;
    options.input = storable_key("key") + "\n";
    run_as_user(options, user, scratch.path());
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "mk-vpn-key: finding home directory: HOME is not set and the user has no password "
              "entry\n");
    EXPECT_EQ(result.exit_status, 1);
}

struct secure_case {
    char const *name;
    std::vector<std::string> arguments;
    std::string standard_output;
    std::string standard_error;
};

class privileged_start : public tool_test, public ::testing::WithParamInterface<secure_case> {};

// A run with rights that its caller lacks, as a set-user-ID copy of root's
// run by an ordinary user, takes no HOME of the caller's: it is refused before
// anything is made, and answers --help alone.
TEST_P(privileged_start, secure_execution_is_refused) {
    SKIP_UNLESS(root_with_setpriv);
    auto const &row = GetParam();
    struct statvfs file_system = {};
    ASSERT_EQ(statvfs(scratch.path().c_str(), &file_system), 0);
    if ((file_system.f_flag & ST_NOSUID) != 0) {
        GTEST_SKIP() << "the scratch directory is on a file system mounted nosuid";
    }
    auto options = with_home(storable_key("key") + "\n");
    options.arguments = row.arguments;
    run_as_user(options, nobody, scratch.path());
    ASSERT_EQ(chmod(options.program.c_str(), 04755), 0);
    auto const before = snapshot(scratch.path());
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output.substr(0, row.standard_output.size()), row.standard_output);
    EXPECT_EQ(result.standard_output.empty(), row.standard_output.empty());
    EXPECT_EQ(result.standard_error, row.standard_error);
    EXPECT_EQ(result.exit_status, row.standard_error.empty() ? 0 : 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    table, privileged_start,
    ::testing::Values(
        secure_case{"key_file",
                    {},
                    "",
                    "mk-vpn-key: checking how it was started: it runs set-user-ID, set-group-ID "
                    "or with file capabilities, where HOME cannot be trusted\n"},
        secure_case{"help", {"--help"}, "Usage: mk-vpn-key [-h | --help | --version]\n", ""}),
    row_name<secure_case>);

} // namespace
} // namespace mk_vpn_key::testing
