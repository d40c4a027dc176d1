// The built tool, run in a fresh home directory per case: exact standard
// input in; exact standard output, standard error, exit status and files out.

#include "key_samples.hpp"
#include "table_rows.hpp"
#include "tool_runner.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mk_vpn_key::testing {
namespace {

constexpr std::string_view prompt = "\t            Input key:  ";
constexpr std::string_view old_key_content = "an older key file\n";

std::string echo_line(std::string_view key) {
    return "\t    Before saving key: >" + std::string(key) + "<\n";
}

std::string read_back_lines(std::string_view scrambled, std::string_view restored) {
    return "\tAfter reading keyfile: >" + std::string(scrambled) + "<\n" +
           "\t     After decryption: >" + std::string(restored) + "<\n\n";
}

std::string round_trip_output(std::string_view key) {
    return std::string(prompt) + echo_line(key) +
           read_back_lines(expected_content(key).substr(0, 24), key);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Where one case's files lie.
struct case_paths {
    std::string scratch, home, settings, key_file;
};

// A key file from an earlier run, with bits that the tool would not give it.
void plant_old_key_file(case_paths const &paths) {
    make_directory(paths.settings, 0755);
    write_file(paths.key_file, old_key_content, 0640);
}

class tool_test : public ::testing::Test {
  protected:
    void SetUp() override { make_directory(home, 0755); }

    [[nodiscard]] case_paths paths() const { return {scratch.path(), home, settings, key_file}; }

    [[nodiscard]] run_options with_home(std::string input) const {
        run_options options;
        options.home = home;
        options.input = std::move(input);
        return options;
    }

    // The key file holds key, the way the tool stores it, and nothing is beside it.
    void expect_key_file_holds(std::string_view key) const {
        EXPECT_EQ(read_file(key_file), expected_content(key));
        EXPECT_EQ(mode_of(key_file), 0600);
        EXPECT_FALSE(is_symbolic_link(key_file));
        EXPECT_EQ(list_directory(settings), std::vector<std::string>{"zelnokey.0"});
    }

    scratch_directory scratch;
    std::string home = scratch.path() + "/home";
    std::string settings = home + "/.zelno";
    std::string key_file = settings + "/zelnokey.0";
};

// Keys the file can carry come back; only the first line is the key.
struct accepted_case {
    char const *name;
    std::string key;
    std::string after_key; // what follows the key on standard input
};

class accepted_key : public tool_test, public ::testing::WithParamInterface<accepted_case> {};

TEST_P(accepted_key, round_trip_shows_and_stores_the_key) {
    auto const &row = GetParam();
    auto const result = run_tool(with_home(row.key + row.after_key));
    EXPECT_EQ(result.standard_output, round_trip_output(row.key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(row.key);
    EXPECT_EQ(mode_of(settings), 0755);
}

INSTANTIATE_TEST_SUITE_P(
    table, accepted_key,
    ::testing::Values(accepted_case{"ordinary_key", carried_key("vpn-key"), "\n"},
                      accepted_case{"spaces_tabs_and_punctuation", carried_key(" a\tb <c> "), "\n"},
                      accepted_case{"empty_line", "", "\n"},
                      accepted_case{"last_line_without_newline", carried_key("abc"), ""},
                      accepted_case{"only_the_first_line", carried_key("first"), "\nsecond\n"},
                      accepted_case{"longest_key_23_characters",
                                    carried_key("abcdefghijklmnopqrstuvw"), "\n"},
                      accepted_case{"bytes_above_ascii", carried_key("\xC3\xA9t\xC3\xA9"), "\n"}),
    row_name<accepted_case>);

// Keys the file cannot carry are refused before anything is written.
struct refused_case {
    char const *name;
    std::string input;
    std::string message;
};

std::string key_with(std::size_t position, char character) {
    auto key = carried_key("abcdefgh");
    key[position - 1] = character;
    return key;
}

class refused_key : public tool_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_key, is_refused_and_the_old_key_file_kept) {
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto const before = snapshot(scratch.path());
    auto const result = run_tool(with_home(row.input));
    EXPECT_EQ(result.standard_output, prompt);
    EXPECT_EQ(result.standard_error, "mk-vpn-key: " + row.message + "\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    table, refused_key,
    ::testing::Values(
        refused_case{"key_of_24_characters", carried_key(std::string(24, 'k')) + "\n",
                     "refusing key: longer than 23 characters"},
        refused_case{"very_long_line", std::string(100'000, 'k') + "\n",
                     "refusing key: longer than 23 characters"},
        refused_case{"nul_byte", key_with(3, '\0') + "\n",
                     "refusing key: character 3 is a NUL byte"},
        refused_case{"character_that_scrambles_to_zero", key_with(5, scrambler_character(4)) + "\n",
                     "refusing key: character 5 scrambles to a zero byte, which would cut the key "
                     "file short"},
        refused_case{"character_that_scrambles_to_newline",
                     key_with(1, static_cast<char>(scrambler_character(0) ^ '\n')) + "\n",
                     "refusing key: character 1 scrambles to a newline, which would cut the "
                     "reading short"},
        refused_case{"end_of_input", "", "reading key: standard input: end of input"}),
    row_name<refused_case>);

// The directory's bits follow the umask; the key file is 0600 whatever the
// umask and whatever the file it replaces.
struct modes_case {
    char const *name;
    mode_t umask;
    std::optional<mode_t> existing_directory;
    std::optional<mode_t> old_key_file;
    mode_t expected_directory;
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
    auto const key = carried_key("secret");
    auto options = with_home(key + "\n");
    options.umask = row.umask;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
    EXPECT_EQ(mode_of(settings), row.expected_directory);
}

INSTANTIATE_TEST_SUITE_P(
    table, file_modes,
    ::testing::Values(modes_case{"new_directory_umask_022", 022, {}, {}, 0755},
                      modes_case{"new_directory_umask_077", 077, {}, {}, 0700},
                      modes_case{"new_directory_umask_000", 000, {}, {}, 0755},
                      modes_case{"existing_directory_kept_as_it_is", 022, 0711, {}, 0711},
                      modes_case{"old_world_readable_key_file", 022, 0755, 0644, 0755},
                      modes_case{"old_key_file_under_umask_000", 000, 0700, 0666, 0700},
                      // a umask that takes the owner's own write bit
                      modes_case{"umask_0277", 0277, 0700, {}, 0700}),
    row_name<modes_case>);

TEST_F(tool_test, home_is_used_as_it_stands) {
    struct home_case {
        char const *name;
        std::string home;
        std::string settings;
    };
    // The longest HOME that fits: with "/.zelno/zelnokey.0" it fills 255 bytes.
    auto const longest = scratch.path() + "/" + std::string(236 - scratch.path().size(), 'h');
    make_directory(longest, 0755);
    for (auto const &row : {home_case{"trailing_slash", home + "/", home + "//.zelno"},
                            home_case{"237_characters", longest, longest + "/.zelno"}}) {
        SCOPED_TRACE(row.name);
        auto const key = carried_key("key");
        auto options = with_home(key + "\n");
        options.home = row.home;
        auto const result = run_tool(options);
        EXPECT_EQ(result.standard_output, round_trip_output(key));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(row.settings + "/zelnokey.0"), expected_content(key));
    }
}

TEST_F(tool_test, arguments_are_ignored) {
    auto const key = carried_key("key");
    auto options = with_home(key + "\n");
    options.arguments = {"--help", "-v", "some-file"};
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
}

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

constexpr uid_t nobody = 65534;

std::vector<std::string> as_user(uid_t user) {
    auto const id = std::to_string(user);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Failures: one line on standard error, exit status 1, and everything on disk
// exactly as it was.

// What stands on standard output when the fault strikes.
enum class shown { nothing, prompt_and_echo };

struct fault_case {
    char const *name;
    // Sets the case up; returns why it cannot be, where it cannot.
    std::function<std::optional<std::string>(case_paths const &, run_options &)> arrange;
    shown standard_output;
    std::string message; // {home} stands for the home directory
};

class fault : public tool_test, public ::testing::WithParamInterface<fault_case> {};

TEST_P(fault, is_reported_and_changes_nothing) {
    auto const &row = GetParam();
    auto const key = carried_key("secret");
    auto options = with_home(key + "\n");
    if (auto const why_not = row.arrange(paths(), options)) {
        GTEST_SKIP() << *why_not;
    }
    auto const before = snapshot(scratch.path());
    auto const result = run_tool(options);
    if (options.standard_output == output_target::pipe) {
        EXPECT_EQ(result.standard_output, row.standard_output == shown::prompt_and_echo
                                              ? std::string(prompt) + echo_line(key)
                                              : "");
    }
    EXPECT_EQ(result.standard_error, replace_all(row.message, "{home}", home));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(snapshot(scratch.path()), before);
}

std::optional<std::string> with_old_key_file(case_paths const &paths) {
    plant_old_key_file(paths);
    return std::nullopt;
}

INSTANTIATE_TEST_SUITE_P(
    table, fault,
    ::testing::Values(
        fault_case{"settings_directory_is_a_file",
                   [](case_paths const &paths, run_options &) -> std::optional<std::string> {
                       write_file(paths.settings, "a file, not a directory\n", 0644);
                       return std::nullopt;
                   },
                   shown::nothing,
                   "mk-vpn-key: opening settings directory: {home}/.zelno: Not a directory\n"},
        fault_case{"key_file_place_is_a_directory",
                   [](case_paths const &paths, run_options &) -> std::optional<std::string> {
                       make_directory(paths.settings, 0755);
                       make_directory(paths.key_file, 0755);
                       write_file(paths.key_file + "/inside", "kept\n", 0600);
                       return std::nullopt;
                   },
                   shown::prompt_and_echo,
                   "mk-vpn-key: replacing key file: {home}/.zelno/zelnokey.0: Is a directory\n"},
        fault_case{"file_size_limit_stops_the_write",
                   [](case_paths const &paths, run_options &options) {
                       options.file_size_limit = 10;
                       return with_old_key_file(paths);
                   },
                   shown::prompt_and_echo,
                   "mk-vpn-key: writing key file: {home}/.zelno/zelnokey.0: File too large\n"},
        fault_case{"standard_output_is_full",
                   [](case_paths const &paths, run_options &options) {
                       options.standard_output = output_target::full_device;
                       return with_old_key_file(paths);
                   },
                   shown::nothing,
                   "mk-vpn-key: writing standard output: No space left on device\n"},
        fault_case{"standard_output_is_a_closed_pipe",
                   [](case_paths const &paths, run_options &options) {
                       options.standard_output = output_target::closed_pipe;
                       return with_old_key_file(paths);
                   },
                   shown::nothing, "mk-vpn-key: writing standard output: Broken pipe\n"},
        fault_case{"home_too_long",
                   // A directory that a tool without the length check would write into.
                   [](case_paths const &paths, run_options &options) -> std::optional<std::string> {
                       options.home =
                           paths.scratch + "/" + std::string(237 - paths.scratch.size(), 'h');
                       make_directory(*options.home, 0755);
                       return std::nullopt;
                   },
                   shown::nothing,
                   "mk-vpn-key: finding key file: home directory is longer than 237 characters\n"},
        fault_case{"settings_directory_not_writable",
                   [](case_paths const &paths, run_options &options) -> std::optional<std::string> {
                       plant_old_key_file(paths);
                       if (!running_as_root()) {
                           if (chmod(paths.settings.c_str(), 0555) != 0) {
                               return "cannot take the write bits off the settings directory";
                           }
                       } else if (program_exists("/usr/bin/setpriv")) {
                           options.wrapper = as_user(nobody);
                       } else {
                           return "running as root without setpriv to become another user";
                       }
                       return std::nullopt;
                   },
                   shown::prompt_and_echo,
                   "mk-vpn-key: creating key file: {home}/.zelno/zelnokey.0: Permission denied\n"}),
    row_name<fault_case>);

// The read-back is a check: a file that does not give the key back fails the
// run, here because every read of the key file comes back empty.
TEST_F(tool_test, read_back_that_differs_fails) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    auto const key = carried_key("secret");
    auto const result = run_tool(traced(
        with_home(key + "\n"), {"-P", key_file, "-e", "trace=read", "-e", "inject=read:retval=0"}));
    EXPECT_EQ(result.standard_output,
              std::string(prompt) + echo_line(key) + read_back_lines("", ""));
    EXPECT_EQ(result.standard_error, "mk-vpn-key: checking key file: " + key_file +
                                         ": it does not restore the key that was typed\n");
    EXPECT_EQ(result.exit_status, 1);
    expect_key_file_holds(key);
}

// Faults after the new file is written: a failed rename keeps the old key
// file; a failed flush of the new file's content keeps it too; a failed flush
// of the directory comes after the rename, so the new key is in place and the
// run says it may not be on disk yet.
TEST_F(tool_test, faults_injected_into_the_replacement_are_reported) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    struct injected_case {
        char const *name;
        std::vector<std::string> strace_arguments;
        bool keeps_old_key;
        std::string message;
    };
    for (auto const &row : {
             injected_case{"rename_fails",
                           {"-e", "trace=rename,renameat,renameat2", "-e",
                            "inject=rename,renameat,renameat2:error=EIO"},
                           true,
                           "replacing key file: " + key_file + ": Input/output error"},
             injected_case{"key_file_flush_fails",
                           {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"},
                           true,
                           "writing key file: " + key_file + ": Input/output error"},
             injected_case{"directory_flush_fails",
                           {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"},
                           false,
                           "syncing settings directory: " + settings + ": Input/output error"},
         }) {
        SCOPED_TRACE(row.name);
        plant_old_key_file(paths());
        auto const key = carried_key("secret");
        auto const result = run_tool(traced(with_home(key + "\n"), row.strace_arguments));
        EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key));
        EXPECT_EQ(result.standard_error, "mk-vpn-key: " + row.message + "\n");
        EXPECT_EQ(result.exit_status, 1);
        if (row.keeps_old_key) {
            EXPECT_EQ(read_file(key_file), old_key_content);
            EXPECT_EQ(mode_of(key_file), 0640);
            EXPECT_EQ(list_directory(settings), std::vector<std::string>{"zelnokey.0"});
        } else {
            expect_key_file_holds(key);
        }
        ASSERT_EQ(remove(key_file.c_str()), 0);
        ASSERT_EQ(rmdir(settings.c_str()), 0);
    }
}

// Many runs at once on one home directory: the key file ends up as one whole
// content of one run that succeeded, and every run either restored its own key
// or says that the file no longer does.
TEST_F(tool_test, simultaneous_runs_leave_one_whole_key_file) {
    constexpr std::size_t runs = 50;
    std::vector<std::string> keys;
    std::vector<run_options> options;
    std::vector<started_tool> started;
    keys.reserve(runs);
    options.reserve(runs);
    started.reserve(runs);
    for (std::size_t run = 0; run < runs; ++run) {
        keys.push_back(carried_key("key-" + std::to_string(run)));
        options.push_back(with_home(keys.back() + "\n"));
        started.push_back(start_tool(options.back()));
    }
    // All of them are waiting for their line: type them all before waiting.
    for (std::size_t run = 0; run < runs; ++run) {
        type_input(started[run], options[run].input);
    }
    std::vector<run_result> results;
    results.reserve(runs);
    for (std::size_t run = 0; run < runs; ++run) {
        results.push_back(finish_tool(started[run], options[run]));
    }

    std::vector<std::string> succeeded;
    for (std::size_t run = 0; run < runs; ++run) {
        SCOPED_TRACE(keys[run]);
        auto const &result = results[run];
        if (result.exit_status == 0) {
            EXPECT_EQ(result.standard_output, round_trip_output(keys[run]));
            EXPECT_EQ(result.standard_error, "");
            succeeded.push_back(keys[run]);
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.standard_error, "mk-vpn-key: checking key file: " + key_file +
                                                 ": it does not restore the key that was typed\n");
        }
    }
    auto const content = read_file(key_file);
    ASSERT_TRUE(content);
    auto const holder = std::find_if(succeeded.begin(), succeeded.end(), [&](auto const &key) {
        return expected_content(key) == *content;
    });
    EXPECT_NE(holder, succeeded.end()) << "the key file is not the content of a run that succeeded";
    RecordProperty("runs_that_succeeded", static_cast<int>(succeeded.size()));
    EXPECT_EQ(mode_of(key_file), 0600);
    EXPECT_EQ(list_directory(settings), std::vector<std::string>{"zelnokey.0"});
}

// Without HOME the password database names the home directory.
TEST_F(tool_test, home_unset_falls_back_to_the_password_entry) {
    if (!running_as_root() || !program_exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv to run as a user whose home is known";
    }
    passwd const *entry = getpwuid(nobody);
    if (entry == nullptr || mode_of(entry->pw_dir)) {
        GTEST_SKIP() << "needs a user " << nobody << " whose home directory does not exist";
    }
    auto const missing_home = std::string(entry->pw_dir);
    run_options options;
    options.input = "key\n";
    options.wrapper = as_user(nobody);
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "mk-vpn-key: creating settings directory: " + missing_home +
                                         "/.zelno: No such file or directory\n");
    EXPECT_EQ(result.exit_status, 1);
}

TEST_F(tool_test, home_unset_and_no_password_entry_fails) {
    if (!running_as_root() || !program_exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv to run as a user without a password entry";
    }
    uid_t user = 54'321;
    while (getpwuid(user) != nullptr) {
        ++user;
    }
    run_options options;
    options.input = "key\n";
    options.wrapper = as_user(user);
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "mk-vpn-key: finding home directory: HOME is not set and the user has no password "
              "entry\n");
    EXPECT_EQ(result.exit_status, 1);
}

// On a terminal the prompt must be on the screen before the user types.
TEST_F(tool_test, prompt_stands_on_the_terminal_before_typing) {
    auto const key = carried_key("typed");
    auto const screen = run_tool_on_terminal(home, prompt, key + "\n");
    EXPECT_EQ(screen.shown_before_typing, prompt);
    EXPECT_EQ(screen.shown_after_typing,
              replace_all(key + "\n" + echo_line(key) +
                              read_back_lines(expected_content(key).substr(0, 24), key),
                          "\n", "\r\n"));
    EXPECT_EQ(screen.exit_status, 0);
    expect_key_file_holds(key);
}

} // namespace
} // namespace mk_vpn_key::testing
