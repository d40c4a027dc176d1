// SPDX-License-Identifier: MIT
// The built tool, run in a fresh home directory per case: exact standard
// input in; exact standard output, standard error, exit status and files out.

#include "key_samples.hpp"
#include "shown_by_cat.hpp"
#include "table_rows.hpp"
#include "tool_runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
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

// What a terminal shows of output: its line discipline turns "\n" into "\r\n".
std::string on_terminal(std::string_view output) {
    return replace_all(std::string(output), "\n", "\r\n");
}

// What to type at a terminal so that the tool reads the key's bytes: each
// control character is quoted with Ctrl-V, so that none interrupts the tool
// or edits the line.
std::string typed_literally(std::string_view key) {
    std::string typed;
    for (auto const character : key) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7F) {
            typed.push_back('\x16');
        }
        typed.push_back(character);
    }
    return typed;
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

    // The temporary file that a run killed while writing leaves in the
    // settings directory, if there is one.
    [[nodiscard]] std::vector<std::string> leftovers() const {
        auto names = list_directory(settings);
        names.erase(std::remove(names.begin(), names.end(), "zelnokey.0"), names.end());
        return names;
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
    ::testing::Values(
        accepted_case{"ordinary_key", carried_key("vpn-key"), "\n"},
        accepted_case{"spaces_tabs_and_punctuation", carried_key(" a\tb <c> "), "\n"},
        accepted_case{"empty_line", "", "\n"},
        accepted_case{"last_line_without_newline", carried_key("abc"), ""},
        accepted_case{"only_the_first_line", carried_key("first"), "\nsecond\n"},
        accepted_case{"longest_key_23_characters", carried_key("abcdefghijklmnopqrstuvw"), "\n"},
        accepted_case{"bytes_above_ascii", carried_key("\xC3\xA9t\xC3\xA9"), "\n"},
        // Through a pipe, bytes a terminal would act on stay raw.
        accepted_case{"scrambles_to_terminal_reset", key_scrambling_to("\033c"), "\n"},
        accepted_case{"scrambles_to_device_query", key_scrambling_to("\x1B[c"), "\n"},
        accepted_case{"scrambles_to_c1_control", key_scrambling_to("\x9B"), "\n"},
        accepted_case{"escape_in_key", carried_key("\x1B[2J"), "\n"}),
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

// The tool takes the whole first line, however long, and nothing after it:
// the next reader of the same open file starts just after the newline.
struct position_case {
    char const *name;
    std::string line;
    int exit_status;
};

class next_reader : public tool_test, public ::testing::WithParamInterface<position_case> {};

TEST_P(next_reader, of_standard_input_starts_after_the_first_line) {
    auto const &row = GetParam();
    auto options = with_home(row.line + "\nthe next line\n");
    options.input_from = input_source::file;
    auto const result = run_tool(options);
    EXPECT_EQ(result.exit_status, row.exit_status);
    EXPECT_EQ(result.left_unread, "the next line\n");
}

INSTANTIATE_TEST_SUITE_P(table, next_reader,
                         ::testing::Values(position_case{"short_key", carried_key("key"), 0},
                                           position_case{"key_of_24", std::string(24, 'k'), 1},
                                           position_case{"key_of_40", std::string(40, 'k'), 1},
                                           position_case{"line_of_a_million",
                                                         std::string(1'000'000, 'k'), 1}),
                         row_name<position_case>);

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

std::optional<std::string> injected(run_options &options,
                                    std::vector<std::string> const &strace_arguments) {
    if (!program_exists("/usr/bin/strace")) {
        return "strace is not installed";
    }
    options = traced(options, strace_arguments);
    return std::nullopt;
}

// With an old key file in place, the fault that strace injects.
auto injecting(std::vector<std::string> const &strace_arguments) {
    return [strace_arguments](case_paths const &paths, run_options &options) {
        plant_old_key_file(paths);
        return injected(options, strace_arguments);
    };
}

auto closing(int stream) {
    return [stream](case_paths const &paths, run_options &options) {
        options.closed_stream = stream;
        return with_old_key_file(paths);
    };
}

INSTANTIATE_TEST_SUITE_P(
    table, fault,
    ::testing::
        Values(fault_case{"settings_directory_is_a_file",
                          [](case_paths const &paths, run_options &) -> std::optional<std::string> {
                              write_file(paths.settings, "a file, not a directory\n", 0644);
                              return std::nullopt;
                          },
                          shown::nothing,
                          "mk-vpn-key: opening settings directory: {home}/.zelno: " +
                              error_text(ENOTDIR) + "\n"},
               fault_case{"key_file_place_is_a_directory",
                          [](case_paths const &paths, run_options &) -> std::optional<std::string> {
                              make_directory(paths.settings, 0755);
                              make_directory(paths.key_file, 0755);
                              write_file(paths.key_file + "/inside", "kept\n", 0600);
                              return std::nullopt;
                          },
                          shown::prompt_and_echo,
                          "mk-vpn-key: replacing key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EISDIR) + "\n"},
               fault_case{"standard_output_is_full",
                          [](case_paths const &paths, run_options &options) {
                              options.standard_output = output_target::full_device;
                              return with_old_key_file(paths);
                          },
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(ENOSPC) + "\n"},
               fault_case{"standard_output_is_a_closed_pipe",
                          [](case_paths const &paths, run_options &options) {
                              options.standard_output = output_target::closed_pipe;
                              return with_old_key_file(paths);
                          },
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EPIPE) + "\n"},
               fault_case{
                   "home_too_long",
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
                          [](case_paths const &paths,
                             run_options &options) -> std::optional<std::string> {
                              plant_old_key_file(paths);
                              if (!running_as_root()) {
                                  if (chmod(paths.settings.c_str(), 0555) != 0) {
                                      return "cannot take the write bits off the settings "
                                             "directory";
                                  }
                              } else if (program_exists("/usr/bin/setpriv")) {
                                  options.wrapper = as_user(nobody);
                              } else {
                                  return "running as root without setpriv to become another user";
                              }
                              return std::nullopt;
                          },
                          shown::prompt_and_echo,
                          "mk-vpn-key: creating key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EACCES) + "\n"},
               fault_case{"standard_input_closed", closing(STDIN_FILENO), shown::nothing,
                          "mk-vpn-key: checking standard streams: standard input is closed\n"},
               fault_case{"standard_output_closed", closing(STDOUT_FILENO), shown::nothing,
                          "mk-vpn-key: checking standard streams: standard output is closed\n"},
               fault_case{"standard_error_closed", closing(STDERR_FILENO), shown::nothing, ""},
               fault_case{"home_with_a_newline",
                          [](case_paths const &,
                             run_options &options) -> std::optional<std::string> {
                              options.home = *options.home + "/x\nmk-vpn-key: fake";
                              return std::nullopt;
                          },
                          shown::nothing,
                          "mk-vpn-key: creating settings directory: {home}/x^Jmk-vpn-key: fake"
                          "/.zelno: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"standard_output_takes_nothing",
                          injecting({"-e", "trace=write", "-e", "inject=write:retval=0:when=1"}),
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EIO) + "\n"},
               fault_case{"random_bytes_fail",
                          injecting({"-e", "trace=getrandom", "-e",
                                     "inject=getrandom:error=ENOSYS"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: choosing temporary file name: {home}/.zelno/zelnokey.0: " +
                              error_text(ENOSYS) + "\n"},
               // No random bytes make the temporary name predictable; a link planted
               // there must not be written through.
               fault_case{"temporary_name_taken",
                          [](case_paths const &paths, run_options &options) {
                              plant_old_key_file(paths);
                              auto const victim = paths.scratch + "/victim";
                              write_file(victim, "not to be overwritten\n", 0644);
                              auto const predicted =
                                  paths.settings + "/.zelnokey.0.0000000000000000";
                              if (link(victim.c_str(), predicted.c_str()) != 0) {
                                  return std::optional<std::string>("cannot plant a hard link");
                              }
                              return injected(options, {"-e", "trace=getrandom", "-e",
                                                        "inject=getrandom:retval=0"});
                          },
                          shown::prompt_and_echo,
                          "mk-vpn-key: creating key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EEXIST) + "\n"},
               fault_case{"rename_fails",
                          injecting({"-e", "trace=rename,renameat,renameat2", "-e",
                                     "inject=rename,renameat,renameat2:error=EIO"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: replacing key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EIO) + "\n"},
               fault_case{"key_file_flush_fails",
                          injecting({"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: writing key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EIO) + "\n"}),
    row_name<fault_case>);

// Faults after the new key file is in place: it stays, whole, and the run
// says what failed, or shows that the file does not give the key back.
TEST_F(tool_test, faults_after_the_replacement_are_reported) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    struct late_fault_case {
        char const *name;
        std::vector<std::string> strace_arguments;
        std::string read_back; // the lines shown after the echo
        std::string message;
    };
    auto const key = carried_key("secret");
    auto const restored_lines = read_back_lines(expected_content(key).substr(0, 24), key);
    auto const reading_key_file =
        std::vector<std::string>{"-P", key_file, "-e", "trace=read,close"};
    auto with = [](std::vector<std::string> arguments, std::string const &injection) {
        arguments.insert(arguments.end(), {"-e", injection});
        return arguments;
    };
    for (auto const &row : {
             late_fault_case{"directory_flush_fails",
                             {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"},
                             "",
                             "syncing settings directory: " + settings + ": " + error_text(EIO)},
             late_fault_case{"read_back_fails", with(reading_key_file, "inject=read:error=EIO"), "",
                             "reading key file: " + key_file + ": " + error_text(EIO)},
             late_fault_case{"read_back_empty", with(reading_key_file, "inject=read:retval=0"),
                             read_back_lines("", ""),
                             "checking key file: " + key_file +
                                 ": it does not restore the key that was typed"},
             // Nothing was written through it, so nothing is lost.
             late_fault_case{"close_after_reading_interrupted",
                             with(reading_key_file, "inject=close:error=EINTR"), restored_lines,
                             ""},
         }) {
        SCOPED_TRACE(row.name);
        plant_old_key_file(paths());
        auto const result = run_tool(traced(with_home(key + "\n"), row.strace_arguments));
        EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key) + row.read_back);
        EXPECT_EQ(result.standard_error,
                  row.message.empty() ? "" : "mk-vpn-key: " + row.message + "\n");
        EXPECT_EQ(result.exit_status, row.message.empty() ? 0 : 1);
        expect_key_file_holds(key);
        ASSERT_EQ(remove(key_file.c_str()), 0);
        ASSERT_EQ(rmdir(settings.c_str()), 0);
    }
}

// A file-size limit fails the write like any other error, and a signal that
// comes while the new file is being written acts once it is in place: either
// way the key file is the old one or the new one, whole, and nothing else is
// left. Only a run killed outright leaves its temporary file.
struct interruption_case {
    char const *name;
    std::optional<rlim_t> file_size_limit;
    int signal; // sent while the new file's flush is held back; 0 for none
    int exit_status;
    std::string message; // {key_file} stands for the key file's path
    bool new_key_in_place;
};

// Runs the tool with the signal sent to it as it starts the new file's flush:
// written, but not yet in place.
run_result run_signalled(run_options const &options, int signal) {
    auto const injection = "inject=fsync:signal=" + std::to_string(signal) + ":when=1";
    return run_tool(traced(options, {"-e", "trace=fsync", "-e", injection}));
}

class interruption : public tool_test, public ::testing::WithParamInterface<interruption_case> {
  protected:
    std::string key = carried_key("secret");
};

TEST_P(interruption, leaves_one_whole_key_file) {
    auto const &row = GetParam();
    if (row.signal != 0 && !program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    plant_old_key_file(paths());
    auto options = with_home(key + "\n");
    options.file_size_limit = row.file_size_limit;
    auto const result = row.signal != 0 ? run_signalled(options, row.signal) : run_tool(options);
    EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key));
    EXPECT_EQ(result.standard_error, replace_all(row.message, "{key_file}", key_file));
    EXPECT_EQ(result.exit_status, row.exit_status);
    if (row.new_key_in_place) {
        expect_key_file_holds(key);
        return;
    }
    EXPECT_EQ(read_file(key_file), old_key_content);
    EXPECT_EQ(mode_of(key_file), 0640);
    auto const left = leftovers();
    if (row.signal == SIGKILL) {
        ASSERT_EQ(left.size(), 1U);
        EXPECT_EQ(read_file(settings + "/" + left[0]), expected_content(key));
        EXPECT_EQ(mode_of(settings + "/" + left[0]), 0600);
    } else {
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, interruption,
    ::testing::Values(
        interruption_case{"file_size_limit_0", 0, 0, 1,
                          "mk-vpn-key: writing key file: {key_file}: " + error_text(EFBIG) + "\n",
                          false},
        interruption_case{"file_size_limit_20", 20, 0, 1,
                          "mk-vpn-key: writing key file: {key_file}: " + error_text(EFBIG) + "\n",
                          false},
        interruption_case{"interrupt_while_writing", {}, SIGINT, 128 + SIGINT, "", true},
        interruption_case{"terminate_while_writing", {}, SIGTERM, 128 + SIGTERM, "", true},
        interruption_case{"hangup_while_writing", {}, SIGHUP, 128 + SIGHUP, "", true},
        interruption_case{"killed_while_writing", {}, SIGKILL, 128 + SIGKILL, "", false}),
    row_name<interruption_case>);

// What a killed run left is removed by a later run once it is old enough
// that no run still going on can own it.
TEST_F(interruption, leftover_of_a_killed_run_is_removed_once_old) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    plant_old_key_file(paths());
    auto const killed = run_signalled(with_home(key + "\n"), SIGKILL);
    ASSERT_EQ(killed.exit_status, 128 + SIGKILL);
    auto const left = leftovers();
    ASSERT_EQ(left.size(), 1U);

    auto const next_key = carried_key("next");
    EXPECT_EQ(run_tool(with_home(next_key + "\n")).exit_status, 0);
    EXPECT_EQ(leftovers(), left) << "a young temporary file may belong to a run going on";

    age_file(settings + "/" + left[0], 10 * 60);
    auto const result = run_tool(with_home(next_key + "\n"));
    EXPECT_EQ(result.standard_output, round_trip_output(next_key));
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(next_key);
}

// A new settings directory's name is flushed to disk in the home directory
// before the run reports success.
TEST_F(tool_test, new_settings_directory_is_synced_into_the_home_directory) {
    if (!program_exists("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    auto const trace = scratch.path() + "/trace";
    auto const key = carried_key("key");
    auto const result =
        run_tool(traced(with_home(key + "\n"), {"-y", "-e", "trace=mkdir,mkdirat,fsync"}, trace));
    EXPECT_EQ(result.exit_status, 0);
    auto const calls = read_file(trace).value_or("");
    // mkdir("...", 0755), or mkdirat(AT_FDCWD, "...", 0755) where the system
    // has no mkdir call: the trace holds nothing else that takes a mode.
    auto const made = calls.find("\"" + settings + "\", 0755) = 0");
    ASSERT_NE(made, std::string::npos) << calls;
    EXPECT_NE(calls.find("<" + home + ">) = 0", made), std::string::npos) << calls;
}

// Standard input and output that the caller left non-blocking are waited on.
TEST_F(tool_test, non_blocking_standard_streams_are_waited_on) {
    auto const key = carried_key("key");
    auto options = with_home(key + "\n");
    options.non_blocking = true;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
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
    options.input = carried_key("key") + "\n";
    options.wrapper = as_user(nobody);
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "mk-vpn-key: creating settings directory: " + missing_home +
                                         "/.zelno: " + error_text(ENOENT) + "\n");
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
    options.input = carried_key("key") + "\n";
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
              on_terminal(key + "\n" + echo_line(key) +
                          read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key)));
    EXPECT_EQ(screen.exit_status, 0);
    expect_key_file_holds(key);
}

// At a terminal every byte that it would act on is shown in visible form:
// in the key file's content everything outside printable ASCII, in the key
// as typed and restored control characters and what is not valid UTF-8.
TEST_F(tool_test, terminal_is_shown_control_bytes_in_visible_form) {
    struct shown_case {
        char const *name;
        std::string key;
        std::string shown_key; // empty: as cat -vT shows it
    };
    auto const c1_key = "\xC2\x9B" + carried_key("x");
    auto const text_key = carried_key("\xC3\xA9t\xC3\xA9");
    auto const invalid_key = "\xFF" + carried_key("x");
    for (auto const &row : {
             shown_case{"scrambles_to_terminal_reset", key_scrambling_to("\033c"), ""},
             shown_case{"scrambles_to_device_query", key_scrambling_to("\x1B[c"), ""},
             shown_case{"scrambles_to_backspace_tab_and_return", key_scrambling_to("\b\t\r"), ""},
             shown_case{"scrambles_to_c1_control", key_scrambling_to("\x9B"), ""},
             shown_case{"escape_in_key", carried_key("\x1B[2J"), ""},
             shown_case{"c1_control_in_key", c1_key, "M-BM-^[" + c1_key.substr(2)},
             shown_case{"invalid_utf8_in_key", invalid_key, "M-^?" + invalid_key.substr(1)},
             shown_case{"utf8_text_as_typed", text_key, text_key},
         }) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.key.empty()) << "no key scrambles to these bytes";
        auto const shown_key = row.shown_key.empty() ? shown_by_cat(row.key) : row.shown_key;
        auto const content = expected_content(row.key).substr(0, 24);
        auto const screen = run_tool_on_terminal(home, prompt, typed_literally(row.key) + "\n");
        auto const expected =
            on_terminal(echo_line(shown_key) + read_back_lines(shown_by_cat(content), shown_key));
        // Before the tool's lines stands the terminal's own echo of the typing.
        auto const shown = screen.shown_after_typing;
        ASSERT_GE(shown.size(), expected.size());
        EXPECT_EQ(shown.substr(shown.size() - expected.size()), expected);
        EXPECT_EQ(screen.exit_status, 0);
        EXPECT_EQ(screen.left_for_next_reader, 0);
        expect_key_file_holds(row.key);
    }
}

// A line longer than any key is taken whole: none of it is left for the
// shell to read and run.
TEST_F(tool_test, over_long_typed_line_leaves_nothing_for_the_next_reader) {
    auto const screen = run_tool_on_terminal(home, prompt, "123456789012345678901234touch PWNED\n");
    EXPECT_EQ(screen.shown_after_typing,
              on_terminal("123456789012345678901234touch PWNED\n"
                          "mk-vpn-key: refusing key: longer than 23 characters\n"));
    EXPECT_EQ(screen.exit_status, 1);
    EXPECT_EQ(screen.left_for_next_reader, 0);
}

// Input that ends without a newline leaves the cursor on the prompt's line:
// what follows starts on a fresh one.
TEST_F(tool_test, end_of_input_at_a_terminal_starts_a_fresh_line) {
    auto const key = carried_key("abc");
    struct end_case {
        char const *name;
        std::string typed;
        std::string shown;
        int exit_status;
    };
    for (auto const &row : {
             end_case{"at_the_prompt", "\x04",
                      "\nmk-vpn-key: reading key: standard input: end of input\n", 1},
             end_case{"after_a_key", key + "\x04\x04",
                      key + "\n" + echo_line(key) +
                          read_back_lines(shown_by_cat(expected_content(key).substr(0, 24)), key),
                      0},
         }) {
        SCOPED_TRACE(row.name);
        auto const screen = run_tool_on_terminal(home, prompt, row.typed);
        EXPECT_EQ(screen.shown_after_typing, on_terminal(row.shown));
        EXPECT_EQ(screen.exit_status, row.exit_status);
    }
}

} // namespace
} // namespace mk_vpn_key::testing
