// SPDX-License-Identifier: MIT
// Faults and what they leave: before the key file is replaced, nothing
// changed; after, the new key file, whole.

#include "derived_keys.hpp"
#include "prerequisites.hpp"
#include "strace_and_setpriv.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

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
    auto const key = storable_key("secret");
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
    if (auto lack = first_unmet({strace})) {
        return lack;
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

// The fault injected into the tool's own call, the first of the traced calls
// that is_the_tools takes, counted as strace counts: a sanitizer or an
// emulator makes calls of the same kinds before it. A run traced beforehand,
// in a home of its own, tells which call that is.
auto injecting_into(std::string const &calls,
                    std::function<bool(traced_call const &)> const &is_the_tools,
                    std::string const &fault) {
    return [=](case_paths const &paths, run_options &options) -> std::optional<std::string> {
        if (auto lack = first_unmet({strace})) {
            return lack;
        }
        plant_old_key_file(paths);
        auto looked_at = options;
        looked_at.home = paths.scratch + "/looked_at";
        make_directory(*looked_at.home, 0755);
        auto const trace = paths.scratch + "/trace";
        run_tool(traced(looked_at, {"-e", "trace=" + calls}, trace));
        auto const traced_calls = read_trace(trace);
        auto const call = find_call(traced_calls, 0, is_the_tools);
        if (call == traced_calls.size()) {
            return "the tool's own call is not in the trace: " + describe(traced_calls);
        }
        options = traced(options, {"-e", "trace=" + calls, "-e",
                                   "inject=" + calls + ":" + fault + ":when=" +
                                       std::to_string(invocation_number(traced_calls, call))});
        return std::nullopt;
    };
}

// A home directory that does not exist, whose path ends in below_home, under
// the given locale (none when empty).
auto nonexistent_home(std::string const &below_home, std::string const &locale = "") {
    return [below_home, locale](case_paths const &,
                                run_options &options) -> std::optional<std::string> {
        options.home = *options.home + below_home;
        if (!locale.empty()) {
            options.environment.push_back(locale);
        }
        return std::nullopt;
    };
}

auto closing(int stream) {
    return [stream](case_paths const &paths, run_options &options) {
        options.closed_stream = stream;
        return with_old_key_file(paths);
    };
}

// The argument, and standard output that cannot take the answer to it.
auto asking(std::string const &argument, output_target standard_output,
            std::optional<int> closed_stream = {}) {
    return
        [argument, standard_output, closed_stream](case_paths const &paths, run_options &options) {
            options.arguments = {argument};
            options.standard_output = standard_output;
            options.closed_stream = closed_stream;
            return with_old_key_file(paths);
        };
}

// A settings directory with the given mode, which the tool leaves as it is.
// As root only another user meets the missing bits.
auto with_settings_mode(mode_t mode) {
    return [mode](case_paths const &paths, run_options &options) -> std::optional<std::string> {
        plant_old_key_file(paths);
        if (chmod(paths.settings.c_str(), mode) != 0) {
            return "cannot set the settings directory's mode";
        }
        if (auto lack = first_unmet({an_ordinary_user})) {
            return lack;
        }
        if (running_as_root()) {
            run_as_user(options, nobody, paths.scratch);
        }
        return std::nullopt;
    };
}

// The same, the settings directory the user's own, which the user could
// change, and the tool must not.
auto with_own_settings_mode(mode_t mode) {
    return [mode](case_paths const &paths, run_options &options) -> std::optional<std::string> {
        if (auto lack = first_unmet({an_ordinary_user})) {
            return lack;
        }
        plant_old_key_file(paths);
        if (running_as_root()) {
            if (chown(paths.home.c_str(), nobody, nobody) != 0 ||
                chown(paths.settings.c_str(), nobody, nobody) != 0) {
                return "cannot give the directories to nobody";
            }
            run_as_user(options, nobody, paths.scratch);
        }
        if (chmod(paths.settings.c_str(), mode) != 0) {
            return "cannot set the settings directory's mode";
        }
        return std::nullopt;
    };
}

// What the tool says of a settings directory that the user may not use.
std::string refused_settings_directory(std::string const &action, std::string const &mode) {
    return "mk-vpn-key: " + action + ": {home}/.zelno: " + error_text(EACCES) + " (mode " + mode +
           ")\n";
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
                   "mk-vpn-key: finding key file: home directory is longer than 237 bytes\n"},
               fault_case{
                   "settings_directory_not_writable", with_settings_mode(0555),
                   shown::prompt_and_echo,
                   refused_settings_directory("creating key file in settings directory", "0555")},
               fault_case{"own_settings_directory_not_writable", with_own_settings_mode(0500),
                          shown::prompt_and_echo,
                          refused_settings_directory("creating key file in settings directory",
                                                     "0500")},
               fault_case{"settings_directory_not_readable", with_settings_mode(0300),
                          shown::nothing,
                          refused_settings_directory("opening settings directory", "0300")},
               fault_case{"standard_input_closed", closing(STDIN_FILENO), shown::nothing,
                          "mk-vpn-key: checking standard streams: standard input is closed\n"},
               fault_case{"standard_output_closed", closing(STDOUT_FILENO), shown::nothing,
                          "mk-vpn-key: checking standard streams: standard output is closed\n"},
               fault_case{"standard_error_closed", closing(STDERR_FILENO), shown::nothing, ""},
               fault_case{"help_to_full_output", asking("--help", output_target::full_device),
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(ENOSPC) + "\n"},
               fault_case{"help_to_a_closed_pipe", asking("--help", output_target::closed_pipe),
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EPIPE) + "\n"},
               fault_case{"help_with_standard_output_closed",
                          asking("--help", output_target::pipe, STDOUT_FILENO), shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EBADF) + "\n"},
               fault_case{"version_to_full_output", asking("--version", output_target::full_device),
                          shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(ENOSPC) + "\n"},
               fault_case{"version_to_a_closed_pipe",
                          asking("--version", output_target::closed_pipe), shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EPIPE) + "\n"},
               fault_case{"version_with_standard_output_closed",
                          asking("--version", output_target::pipe, STDOUT_FILENO), shown::nothing,
                          "mk-vpn-key: writing standard output: " + error_text(EBADF) + "\n"},
               fault_case{"home_with_a_newline", nonexistent_home("/x\nmk-vpn-key: fake"),
                          shown::nothing,
                          "mk-vpn-key: opening home directory: {home}/x^Jmk-vpn-key: fake: " +
                              error_text(ENOENT) + "\n"},
               // 0x9B, inside U+00DB, starts a control sequence at a terminal
               // that is not in UTF-8 mode; only a UTF-8 locale says it is.
               fault_case{"home_with_valid_utf8_under_the_c_locale",
                          nonexistent_home("/\xC3\x9B[2J"), shown::nothing,
                          "mk-vpn-key: opening home directory: {home}/M-CM-^[[2J: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"home_with_valid_utf8_under_a_utf8_locale",
                          nonexistent_home("/\xC3\x9B[2J", "LANG=C.UTF-8"), shown::nothing,
                          "mk-vpn-key: opening home directory: {home}/\xC3\x9B[2J: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"home_with_a_variation_selector_under_a_utf8_locale",
                          nonexistent_home("/ann\xEF\xB8\x8F", "LANG=C.UTF-8"), shown::nothing,
                          "mk-vpn-key: opening home directory: {home}/annM-oM-8M-^O: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"home_with_a_no_break_space_under_a_utf8_locale",
                          nonexistent_home("/ann\xC2\xA0"
                                           "b",
                                           "LANG=C.UTF-8"),
                          shown::nothing,
                          "mk-vpn-key: opening home directory: {home}/annM-BM- b: " +
                              error_text(ENOENT) + "\n"},
               // A path as a whole holds Latin letters, so a terminal that
               // reorders right-to-left text would draw its Hebrew name
               // apart from where it stands.
               fault_case{"home_with_a_right_to_left_name_under_a_utf8_locale",
                          nonexistent_home("/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "LANG=C.UTF-8"),
                          shown::nothing,
                          "mk-vpn-key: opening home directory: "
                          "{home}/M-WM-)M-WM-^\\M-WM-^UM-WM-^]: " +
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
               // No random bytes give the temporary file a name known beforehand.
               fault_case{"temporary_file_vanished_before_the_rename",
                          injecting({"-e", "trace=getrandom,rename,renameat,renameat2", "-e",
                                     "inject=getrandom:retval=0", "-e",
                                     "inject=rename,renameat,renameat2:error=ENOENT"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: replacing key file: "
                          "{home}/.zelno/.zelnokey.0.0000000000000000: " +
                              error_text(ENOENT) + "\n"},
               fault_case{"temporary_file_cannot_be_locked",
                          injecting({"-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: creating key file: {home}/.zelno/zelnokey.0: " +
                              error_text(ENOLCK) + "\n"},
               // Neither a core nor another process may see the key: a run that
               // cannot guard its memory stops before it asks for one.
               fault_case{"memory_cannot_be_made_undumpable",
                          injecting_into(
                              "prctl",
                              [](traced_call const &call) {
                                  return call.arguments.at(0) == "PR_SET_DUMPABLE";
                              },
                              "error=EPERM"),
                          shown::nothing,
                          "mk-vpn-key: protecting memory: " + error_text(EPERM) + "\n"},
               fault_case{"core_size_limit_cannot_be_set",
                          // A sanitizer sets the limit too, but not its
                          // maximum to 0; the tool's own call, made once it
                          // is not dumpable, an ordinary user's strace
                          // shows only by its address.
                          injecting_into(
                              "prlimit64",
                              [](traced_call const &call) {
                                  return call.arguments.at(1) == "RLIMIT_CORE" &&
                                         (call.arguments.at(2) == "{rlim_cur=0, rlim_max=0}" ||
                                          call.arguments.at(2).starts_with("0x"));
                              },
                              "error=EPERM"),
                          shown::nothing,
                          "mk-vpn-key: protecting memory: " + error_text(EPERM) + "\n"},
               // In a directory of root's with the sticky bit, such as /tmp,
               // which a link of the user's leads to, another user's file at
               // the key file's place cannot be renamed over.
               fault_case{
                   "file_of_another_user_in_a_sticky_directory_of_roots",
                   [](case_paths const &paths, run_options &options) -> std::optional<std::string> {
                       if (auto lack = first_unmet({root_with_setpriv})) {
                           return lack;
                       }
                       auto const shared = paths.scratch + "/shared";
                       make_directory(shared, 01777);
                       write_file(shared + "/zelnokey.0", old_key_content, 0644);
                       if (chown((shared + "/zelnokey.0").c_str(), 4242, 4242) != 0 ||
                           symlink(shared.c_str(), paths.settings.c_str()) != 0 ||
                           lchown(paths.settings.c_str(), nobody, nobody) != 0 ||
                           chown(paths.home.c_str(), nobody, nobody) != 0) {
                           return "cannot give the files to other users";
                       }
                       run_as_user(options, nobody, paths.scratch);
                       return std::nullopt;
                   },
                   shown::prompt_and_echo,
                   "mk-vpn-key: replacing key file: {home}/.zelno/zelnokey.0: " +
                       error_text(EPERM) + "\n"},
               fault_case{"key_file_flush_fails",
                          injecting({"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"}),
                          shown::prompt_and_echo,
                          "mk-vpn-key: writing key file: {home}/.zelno/zelnokey.0: " +
                              error_text(EIO) + "\n"}),
    row_name<fault_case>);

// In a settings directory that is append-only, the new file can be made but
// neither renamed into place nor removed: the old key file stays, and the
// message names the new one, which is left for the user to remove.
TEST_F(tool_test, new_file_that_cannot_be_removed_is_named) {
    SKIP_UNLESS(root_with_chattr);
    plant_old_key_file(paths());
    run_options append_only;
    append_only.program = "/usr/bin/chattr";
    append_only.arguments = {"+a", settings};
    if (auto const made = run_tool(append_only); made.exit_status != 0) {
        GTEST_SKIP() << "the scratch directory's file system has no append-only flag: "
                     << made.standard_error;
    }
    auto const key = storable_key("secret");
    auto const result = run_tool(with_home(key + "\n"));
    append_only.arguments = {"-a", settings};
    EXPECT_EQ(run_tool(append_only).exit_status, 0);
    auto const left = leftovers();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key));
    EXPECT_EQ(result.standard_error, "mk-vpn-key: replacing key file: " + settings + "/" + left[0] +
                                         ": " + error_text(EPERM) +
                                         "; it could not be removed either\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_file(key_file), std::string(old_key_content));
}

// What a run shows after the echo.
enum class read_back_shown { nothing, empty_file, restored_key };

// In strace_arguments, {key_file} stands for the key file's path. strace's
// filter by that path finds the read-back's calls where a count of all calls
// could not: a sanitizer's own reads of /proc/self/maps vary in number with
// the address layout. The filter reads the paths of the run's descriptors.
struct late_fault_case {
    char const *name;
    std::vector<std::string> strace_arguments; // none: the tool runs untraced
    read_back_shown read_back;
    // Without the error's text, or the note that the key file was replaced;
    // {settings} and {key_file} stand for the case's paths.
    std::string message;
    int error; // whose text ends the message, or 0
    bool output_limited_to_the_echo;
    bool output_closed_after_echo;
};

class late_fault : public tool_test, public ::testing::WithParamInterface<late_fault_case> {};

// Faults after the new key file is in place: it stays, whole, and the run
// says what failed and that the key file was replaced, or shows that the file
// does not give the key back.
TEST_P(late_fault, faults_after_the_replacement_are_reported) {
    auto const &row = GetParam();
    auto const filtered_by_path = [](std::string const &argument) { return argument == "-P"; };
    if (std::any_of(row.strace_arguments.begin(), row.strace_arguments.end(), filtered_by_path)) {
        SKIP_UNLESS(tracer_reading_the_tool);
    } else {
        SKIP_UNLESS(strace);
    }
    auto const key = storable_key("secret");
    auto strace_arguments = row.strace_arguments;
    std::transform(strace_arguments.begin(), strace_arguments.end(), strace_arguments.begin(),
                   [this](std::string const &argument) {
                       return replace_all(argument, "{key_file}", key_file);
                   });
    auto message =
        replace_all(replace_all(row.message, "{settings}", settings), "{key_file}", key_file);
    if (row.error != 0) {
        message += ": " + error_text(row.error);
    }
    std::string shown_after_echo;
    if (row.read_back == read_back_shown::empty_file) {
        shown_after_echo = read_back_lines("", "");
    } else if (row.read_back == read_back_shown::restored_key) {
        shown_after_echo = read_back_lines(expected_content(key).substr(0, 24), key);
    }
    plant_old_key_file(paths());
    auto options = with_home(key + "\n");
    if (!strace_arguments.empty()) {
        options = traced(options, strace_arguments);
    }
    // The standard output file holds the prompt and the echo, and no more.
    if (row.output_limited_to_the_echo) {
        options.standard_output = output_target::file;
        options.file_size_limit = prompt.size() + echo_line(key).size();
    }
    auto tool = start_tool(options);
    if (row.output_closed_after_echo) {
        type_input(tool, options.input);
        wait_for_output(tool, echo_line(key));
        close(tool.output);
        tool.output = -1;
    }
    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key) + shown_after_echo);
    EXPECT_EQ(result.standard_error,
              message.empty() ? "" : "mk-vpn-key: " + message + " (the key file was replaced)\n");
    EXPECT_EQ(result.exit_status, message.empty() ? 0 : 1);
    expect_key_file_holds(key);
}

INSTANTIATE_TEST_SUITE_P(
    table, late_fault,
    ::testing::Values(
        late_fault_case{"directory_flush_fails",
                        {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"},
                        read_back_shown::nothing,
                        "syncing settings directory: {settings}",
                        EIO,
                        false,
                        false},
        late_fault_case{
            "read_back_fails",
            {"-P", "{key_file}", "-e", "trace=read", "-e", "inject=read:error=EIO:when=1"},
            read_back_shown::nothing,
            "reading key file: {key_file}",
            EIO,
            false,
            false},
        late_fault_case{
            "read_back_empty",
            {"-P", "{key_file}", "-e", "trace=read", "-e", "inject=read:retval=0:when=1"},
            read_back_shown::empty_file,
            "checking key file: {key_file}: it does not restore the key that was typed",
            0,
            false,
            false},
        // Nothing was written through it, so nothing is lost.
        late_fault_case{
            "close_after_reading_interrupted",
            {"-P", "{key_file}", "-e", "trace=close", "-e", "inject=close:error=EINTR:when=1"},
            read_back_shown::restored_key,
            "",
            0,
            false,
            false},
        late_fault_case{"standard_output_over_file_size_limit",
                        {},
                        read_back_shown::nothing,
                        "writing standard output",
                        EFBIG,
                        true,
                        false},
        // The directory's flush is held back for half a second, in which the
        // pipe is closed.
        late_fault_case{"standard_output_closed_after_the_echo",
                        {"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=500000:when=2"},
                        read_back_shown::nothing,
                        "writing standard output",
                        EPIPE,
                        false,
                        true}),
    row_name<late_fault_case>);

// Only a regular file is read back: a FIFO at the key file's place would
// block the read, and a link could lead to any file. Only the file written is
// read back: another one, with the key's bytes or a link to any file, is not
// shown. The rename is only pretended, so that the read-back finds what was
// planted there, as when it is swapped in just after the rename.
struct swapped_in_case {
    char const *name;
    std::function<int(std::string const &key_file, std::string const &elsewhere)> plant;
    std::string reason;
};

class swapped_in : public tool_test, public ::testing::WithParamInterface<swapped_in_case> {};

TEST_P(swapped_in, key_file_is_refused_without_waiting) {
    auto const &row = GetParam();
    SKIP_UNLESS(strace);
    auto const key = storable_key("secret");
    // A file that would give the key back, had the read-back followed a link.
    auto const elsewhere = scratch.path() + "/elsewhere";
    write_file(elsewhere, expected_content(key), 0600);
    make_directory(settings, 0755);
    ASSERT_EQ(row.plant(key_file, elsewhere), 0);
    auto const result =
        run_tool(traced(with_home(key + "\n"), {"-e", "trace=rename,renameat,renameat2", "-e",
                                                "inject=rename,renameat,renameat2:retval=0"}));
    EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key));
    EXPECT_EQ(result.standard_error, "mk-vpn-key: reading key file: " + key_file + ": " +
                                         row.reason + " (the key file was replaced)\n");
    EXPECT_EQ(read_file(elsewhere), expected_content(key));
    EXPECT_EQ(result.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    table, swapped_in,
    ::testing::Values(
        swapped_in_case{"fifo",
                        [](std::string const &key_file, std::string const &) {
                            return mkfifo(key_file.c_str(), 0600);
                        },
                        "it is not a regular file"},
        swapped_in_case{"symbolic_link",
                        [](std::string const &key_file, std::string const &elsewhere) {
                            return symlink(elsewhere.c_str(), key_file.c_str());
                        },
                        "another file took its place"},
        swapped_in_case{"file_of_the_same_bytes",
                        [](std::string const &key_file, std::string const &elsewhere) {
                            write_file(key_file, *read_file(elsewhere), 0600);
                            return 0;
                        },
                        "another file took its place"},
        swapped_in_case{"hard_link_to_another_file",
                        [](std::string const &key_file, std::string const &elsewhere) {
                            return link(elsewhere.c_str(), key_file.c_str());
                        },
                        "another file took its place"}),
    row_name<swapped_in_case>);

// The file written is held open until the read-back has checked that the
// key file is that file: a file that is closed and unlinked gives up its
// inode, and a file system may give its number to the next new file, which
// would then pass for it. The trace shows it on any file system: each
// descriptor of the file created (O_CREAT) and of its copies is followed to
// its close, and one must still be open when the key file, opened again
// after the rename, is first read.
TEST_F(tool_test, file_written_is_held_open_until_the_read_back_has_checked_it) {
    SKIP_UNLESS(strace);
    auto const trace = scratch.path() + "/trace";
    auto const key = storable_key("secret");
    auto const result = run_tool(traced(
        with_home(key + "\n"),
        {"-e", "trace=openat,fcntl,?fcntl64,dup,dup2,dup3,close,renameat,renameat2,read"}, trace));
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.exit_status, 0);
    auto const calls = read_trace(trace);
    auto const renamed = find_call(calls, 0, [](traced_call const &call) {
        return call.name.starts_with("renameat") && call.result == "0";
    });
    ASSERT_LT(renamed, calls.size()) << "no renameat in:\n" << describe(calls);
    // The descriptors of the file written, as they are opened, copied and
    // closed, up to the first read of what was opened after the rename.
    std::set<std::string> written;
    std::string opened;
    std::size_t read_back = 0;
    for (; read_back < calls.size(); ++read_back) {
        auto const &call = calls[read_back];
        auto const first = call.arguments.empty() ? std::string() : call.arguments.front();
        bool const made = !call.result.starts_with("-");
        if (call.name == "read" && !opened.empty() && first == opened) {
            break;
        }
        if (call.name == "openat" && made && call.arguments.size() > 2 &&
            call.arguments[2].find("O_CREAT") != std::string::npos) {
            written = {call.result};
        } else if (call.name == "openat" && made && read_back > renamed && opened.empty()) {
            opened = call.result;
        } else if (made && written.contains(first) &&
                   (call.name.starts_with("dup") ||
                    (call.name.starts_with("fcntl") &&
                     call.arguments.at(1).starts_with("F_DUPFD")))) {
            written.insert(call.result);
        } else if (call.name == "close") {
            written.erase(first);
        }
    }
    ASSERT_LT(read_back, calls.size())
        << "no read of the key file opened again after the rename in:\n"
        << describe(calls);
    EXPECT_FALSE(written.empty())
        << "every descriptor of the file written was closed before the read-back's first read "
           "(call "
        << read_back + 1 << "), so its inode was free for another file meanwhile, in:\n"
        << describe(calls);
}

// The same hole, made to happen: where the scratch directory is on ext4, the
// key file that the run put in place is removed while strace holds the
// read-back back, and files of the same bytes are made until one is given the
// removed file's inode number, if any is, and put in its place.
TEST_F(tool_test, file_of_the_same_bytes_given_the_written_files_number_fails_the_run) {
    SKIP_UNLESS(strace, scratch_on_ext4);
    // Found in a run from the same start.
    make_directory(settings, 0755);
    auto const trace = scratch.path() + "/trace";
    auto const key = storable_key("secret");
    run_tool(traced(with_home(key + "\n"), {"-e", "trace=openat,renameat,renameat2"}, trace));
    auto const calls = read_trace(trace);
    auto const renamed = find_call(calls, 0, [](traced_call const &call) {
        return call.name.starts_with("renameat") && call.result == "0";
    });
    auto const read_back = find_call(calls, renamed, [](traced_call const &call) {
        return call.name == "openat" && !call.result.starts_with("-");
    });
    ASSERT_LT(read_back, calls.size()) << "no openat after the renameat in:\n" << describe(calls);
    ASSERT_EQ(remove(key_file.c_str()), 0);
    auto const options =
        traced(with_home(key + "\n"), {"-e", "trace=openat", "-e",
                                       "inject=openat:delay_enter=1000000:when=" +
                                           std::to_string(invocation_number(calls, read_back))});
    auto tool = start_tool(options);
    type_input(tool, options.input);
    struct stat put_in_place = {};
    for (int attempt = 0; attempt < 2000 && lstat(key_file.c_str(), &put_in_place) != 0;
         ++attempt) {
        usleep(500);
    }
    ASSERT_EQ(remove(key_file.c_str()), 0);
    std::vector<std::string> same_bytes;
    for (int made = 0; made < 64; ++made) {
        same_bytes.push_back(settings + "/same-bytes." + std::to_string(made));
        write_file(same_bytes.back(), expected_content(key), 0600);
        struct stat status = {};
        ASSERT_EQ(lstat(same_bytes.back().c_str(), &status), 0);
        if (status.st_ino == put_in_place.st_ino) {
            break;
        }
    }
    ASSERT_EQ(rename(same_bytes.back().c_str(), key_file.c_str()), 0);
    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key));
    EXPECT_EQ(result.standard_error, "mk-vpn-key: reading key file: " + key_file +
                                         ": another file took its place (the key file was "
                                         "replaced)\n");
    EXPECT_EQ(result.exit_status, 1);
}

} // namespace
} // namespace mk_vpn_key::testing
