// SPDX-License-Identifier: MIT
// Signals and limits that stop a run while it writes, what a killed run
// leaves, and the housekeeping by which the next run removes it.

#include "derived_keys.hpp"
#include "pipes_and_processes.hpp"
#include "prerequisites.hpp"
#include "strace_and_setpriv.hpp"
#include "table_rows.hpp"
#include "tool_test.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace mk_vpn_key::testing {
namespace {

// A file-size limit fails the write like any other error. A signal that
// comes while the new file is written and flushed stops the run before the
// rename: the old key file stays, and the run ends by the signal, silent. One
// that comes once the new file is in place, while the directory is flushed,
// ends the run too, after a line that says so. So does every signal whose
// default action ends a run and that can be caught, the real-time ones among
// them. Either way the key file is the old one or the new one, whole, and
// nothing else is left; only a run killed outright leaves its temporary file.
// SIGPIPE and SIGXFSZ, which the tool ignores so that a closed output or a
// file-size limit is reported, change nothing.
struct interruption_case {
    std::string name;
    std::optional<rlim_t> file_size_limit;
    int signal; // sent as a flush starts, held back; 0 for none
    int exit_status;
    std::string message; // {key_file} stands for the key file's path
    bool new_key_in_place;
    int flush = 1; // the new file's, or 2: the settings directory's
    bool ran_to_the_end = false;
};

// Runs the tool with the signal sent to it as it starts a flush, and with no
// core file should the signal make one.
run_result run_signalled(run_options const &options, int signal, int flush) {
    auto const injection =
        "inject=fsync:signal=" + std::to_string(signal) + ":when=" + std::to_string(flush);
    auto signalled = traced(options, {"-e", "trace=fsync", "-e", injection});
    signalled.wrapper.insert(signalled.wrapper.begin(), {"/usr/bin/prlimit", "--core=0", "--"});
    return run_tool(signalled);
}

// How a run that the signal, as strace numbers it, ends shows to this test: a
// program of the system's own, ended by it. Under an emulator the test counts
// real-time signals as the emulated system does, and strace as the real one.
int status_of_an_end_by(int signal) {
    run_options options;
    options.program = "/bin/sh";
    options.arguments = {"-c", "kill -" + std::to_string(signal) + " $$"};
    options.core_size_limit = 0;
    return run_tool(options).exit_status;
}

class interruption : public tool_test, public ::testing::WithParamInterface<interruption_case> {
  protected:
    std::string key = storable_key("secret");
};

TEST_P(interruption, leaves_one_whole_key_file) {
    auto const &row = GetParam();
    if (row.signal != 0) {
        SKIP_UNLESS(strace);
    }
    plant_old_key_file(paths());
    auto options = with_home(key + "\n");
    options.file_size_limit = row.file_size_limit;
    auto const result =
        row.signal != 0 ? run_signalled(options, row.signal, row.flush) : run_tool(options);
    EXPECT_EQ(result.standard_output,
              row.ran_to_the_end ? round_trip_output(key) : std::string(prompt) + echo_line(key));
    EXPECT_EQ(result.standard_error, replace_all(row.message, "{key_file}", key_file));
    EXPECT_EQ(result.exit_status, row.exit_status == 128 + row.signal
                                      ? status_of_an_end_by(row.signal)
                                      : row.exit_status);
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

std::string const interrupted_after_the_rename =
    "mk-vpn-key: interrupted (the key file was replaced)\n";

// Each catchable signal that ends a run by default, while the new file is
// flushed and once it is in place. The real-time one in the loop lies well
// inside the range: an emulator keeps some of its own system's for itself and
// shifts the rest, so that those near either end may not reach the tool as
// real-time signals. The highest one has a row of its own, which the
// emulated ports leave out.
std::vector<interruption_case> ending_signal_cases() {
    struct named_signal {
        char const *name;
        int signal;
    };
    std::vector<named_signal> const signals{
        {"alarm", SIGALRM},
        {"abort", SIGABRT},
        {"bus_error", SIGBUS},
        {"cpu_time_limit", SIGXCPU},
        {"floating_point_exception", SIGFPE},
        {"illegal_instruction", SIGILL},
        {"io_possible", SIGIO},
        {"power_failure", SIGPWR},
        {"profiling_timer", SIGPROF},
        {"real_time_min_plus_8", SIGRTMIN + 8},
        {"segmentation_fault", SIGSEGV},
#ifdef SIGSTKFLT
        {"stack_fault", SIGSTKFLT},
#endif
        {"bad_system_call", SIGSYS},
        {"trace_trap", SIGTRAP},
        {"user_1", SIGUSR1},
        {"user_2", SIGUSR2},
        {"virtual_timer", SIGVTALRM},
    };
    std::vector<interruption_case> cases{
        interruption_case{"file_size_limit_0", 0, 0, 1,
                          "mk-vpn-key: writing key file: {key_file}: " + error_text(EFBIG) + "\n",
                          false},
        interruption_case{"file_size_limit_20", 20, 0, 1,
                          "mk-vpn-key: writing key file: {key_file}: " + error_text(EFBIG) + "\n",
                          false},
        interruption_case{"interrupt_while_writing", {}, SIGINT, 128 + SIGINT, "", false},
        interruption_case{"terminate_while_writing", {}, SIGTERM, 128 + SIGTERM, "", false},
        interruption_case{"hangup_while_writing", {}, SIGHUP, 128 + SIGHUP, "", false},
        interruption_case{"quit_while_writing", {}, SIGQUIT, 128 + SIGQUIT, "", false},
        interruption_case{"broken_pipe_signal_while_writing", {}, SIGPIPE, 0, "", true, 1, true},
        interruption_case{"file_size_signal_while_writing", {}, SIGXFSZ, 0, "", true, 1, true},
        // Those whose default action does not end a run, counted as ending
        // ones, would fail it with an interrupted call.
        interruption_case{"window_change_while_writing", {}, SIGWINCH, 0, "", true, 1, true},
        interruption_case{"continue_while_writing", {}, SIGCONT, 0, "", true, 1, true},
        interruption_case{"child_ended_while_writing", {}, SIGCHLD, 0, "", true, 1, true},
        interruption_case{"urgent_data_while_writing", {}, SIGURG, 0, "", true, 1, true},
        interruption_case{"killed_while_writing", {}, SIGKILL, 128 + SIGKILL, "", false},
        interruption_case{"interrupt_while_flushing_the_directory",
                          {},
                          SIGINT,
                          128 + SIGINT,
                          interrupted_after_the_rename,
                          true,
                          2},
        interruption_case{"terminate_while_flushing_the_directory",
                          {},
                          SIGTERM,
                          128 + SIGTERM,
                          interrupted_after_the_rename,
                          true,
                          2},
        // The last signal there is: a handler set for every number but the
        // last would leave it to kill the run unsaid.
        interruption_case{"real_time_max_while_flushing_the_directory",
                          {},
                          SIGRTMAX,
                          128 + SIGRTMAX,
                          interrupted_after_the_rename,
                          true,
                          2},
    };
    for (auto const &[name, signal] : signals) {
        cases.push_back(
            {std::string(name) + "_while_writing", {}, signal, 128 + signal, "", false});
        cases.push_back({std::string(name) + "_while_flushing_the_directory",
                         {},
                         signal,
                         128 + signal,
                         interrupted_after_the_rename,
                         true,
                         2});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(table, interruption, ::testing::ValuesIn(ending_signal_cases()),
                         row_name<interruption_case>);

// Run under a wrapper as perl, before the tool is started.
std::string const terminate_blocked_and_waiting =
    "use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)); kill TERM => $$;";

struct handed_down_case {
    char const *name;
    std::string before_exec;            // perl, run before the tool is started
    std::vector<std::string> injection; // at the flushes
    int exit_status;
    std::string message;
};

// The interruptions of a table: each row a case of its own, with the key
// that every interruption case types.
template <typename Row>
class interruption_table : public tool_test, public ::testing::WithParamInterface<Row> {
  protected:
    std::string key = storable_key("secret");
};

using handed_down = interruption_table<handed_down_case>;

// What the caller hands down through exec: a timer that fires while the new
// file is flushed stops the run like any signal, and a signal that the
// caller blocks, one already waiting included, stays blocked and is no
// interrupt of this run, not even once the handler lets the others through.
TEST_P(handed_down, caller_timer_and_blocked_signal_are_handed_down) {
    SKIP_UNLESS(strace, perl);
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto strace_arguments = std::vector<std::string>{"-e", "trace=fsync"};
    strace_arguments.insert(strace_arguments.end(), row.injection.begin(), row.injection.end());
    auto options = traced(with_home(key + "\n"), strace_arguments);
    options.wrapper.insert(options.wrapper.end(),
                           {"/usr/bin/perl", "-e", row.before_exec + " exec @ARGV or die"});
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_error, row.message);
    EXPECT_EQ(result.exit_status, row.exit_status);
    if (row.exit_status == 0) {
        EXPECT_EQ(result.standard_output, round_trip_output(key));
    } else {
        EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key));
    }
    if (row.message.empty() && row.exit_status != 0) {
        EXPECT_EQ(read_file(key_file), old_key_content);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    } else {
        expect_key_file_holds(key);
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, handed_down,
    // The timer fires 3 s after the start and the first flush is held for
    // 3 s: wherever a slow or emulated run reaches that flush within the
    // 3 s, the timer fires while it is held.
    ::testing::Values(handed_down_case{"timer",
                                       "alarm 3;",
                                       {"-e", "inject=fsync:delay_enter=3000000:when=1"},
                                       128 + SIGALRM,
                                       ""},
                      handed_down_case{
                          "blocked_terminate_waiting", terminate_blocked_and_waiting, {}, 0, ""},
                      handed_down_case{"blocked_terminate_waiting_then_interrupt",
                                       terminate_blocked_and_waiting,
                                       {"-e", "inject=fsync:signal=SIGINT:when=2"},
                                       128 + SIGINT,
                                       interrupted_after_the_rename}),
    row_name<handed_down_case>);

// A second signal, of another kind, that comes while the handler's line
// waits on a full standard error after the rename ends the run at once, by
// that second signal: the handler holds back nothing. The first comes as the
// directory is flushed, the second as the handler's write starts: the run's
// fourth, after the prompt, the echo and the new file's.
TEST_F(interruption, second_signal_in_the_handler_ends_the_run_at_once) {
    SKIP_UNLESS(strace);
    plant_old_key_file(paths());
    auto options = traced(with_home(key + "\n"),
                          {"-e", "trace=fsync,write", "-e", "inject=fsync:signal=SIGINT:when=2",
                           "-e", "inject=write:signal=SIGTERM:when=4"});
    options.wrapper.insert(options.wrapper.begin(), {"/usr/bin/prlimit", "--core=0", "--"});
    options.error_full = true;
    auto const result = run_tool(options);
    EXPECT_EQ(result.standard_output, std::string(prompt) + echo_line(key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 128 + SIGTERM);
    expect_key_file_holds(key);
}

// The tool that a tracer started, once it has.
pid_t traced_tool(pid_t tracer) {
    auto const children =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (auto const listed = read_file(children).value_or(""); !listed.empty()) {
            return static_cast<pid_t>(std::stol(listed));
        }
        usleep(5'000);
    }
    throw std::runtime_error("the tracer started no tool");
}

// Reads a trace that strace writes until the call has been entered count
// times, for up to ten seconds; returns the trace from that entry on.
std::string wait_for_call(std::string const &trace, std::string const &call, int count) {
    auto const entry = call + "(";
    for (int attempt = 0; attempt < 2000; ++attempt) {
        auto const text = read_file(trace).value_or("");
        int seen = 0;
        for (std::size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
            if (text.compare(line, entry.size(), entry) == 0 && ++seen == count) {
                return text.substr(line);
            }
            if (text.find('\n', line) == std::string::npos) {
                break;
            }
        }
        usleep(5'000);
    }
    throw std::runtime_error("the tool never entered " + call);
}

// Two ending signals back to back once the new file is in place, the second
// while the first one's handler runs or waiting already as it starts: the
// line is said wherever standard error takes it at once, and the run ends by
// one of the two. Only where standard error is full does the second end the
// run at once, unsaid. Under a tracer the run is held as it enters a call
// while both are sent; without one, the read-back's line waits on a full
// standard output.
struct second_signal_case {
    std::string name;
    std::string held_at; // the call, under a tracer; empty for none
    int entry = 0;       // the how-manieth entry of the call
    bool error_full = false;
    std::string message;
};

class second_signal : public tool_test, public ::testing::WithParamInterface<second_signal_case> {};

TEST_P(second_signal, says_the_line_wherever_it_can) {
    auto const &row = GetParam();
    if (!row.held_at.empty()) {
        SKIP_UNLESS(strace);
    }
    plant_old_key_file(paths());
    auto const key = storable_key("secret");
    auto options = with_home(key + "\n");
    auto const trace = scratch.path() + "/trace";
    if (row.held_at.empty()) {
        options.input_from = input_source::file;
        options.output_room = prompt.size() + echo_line(key).size();
    } else {
        options = traced(
            options,
            {"-e", "trace=" + row.held_at, "-e",
             "inject=" + row.held_at + ":delay_enter=1000000:when=" + std::to_string(row.entry)},
            trace);
    }
    options.error_full = row.error_full;
    auto tool = start_tool(options);
    auto process = tool.process;
    if (row.held_at.empty()) {
        // Asleep once the new file is in place: on the read-back's line. An
        // emulator may sleep on its own before.
        for (int attempt = 0; attempt < 1000 && read_file(key_file) != expected_content(key);
             ++attempt) {
            usleep(1'000);
        }
        wait_until_asleep(process);
        ASSERT_EQ(read_file(key_file), expected_content(key));
    } else {
        type_input(tool, options.input);
        wait_for_call(trace, row.held_at, row.entry);
        // Only now: strace tries out the kernel in children of its own first.
        process = traced_tool(tool.process);
    }
    ASSERT_EQ(kill(process, SIGINT), 0);
    ASSERT_EQ(kill(process, SIGTERM), 0);
    if (!row.held_at.empty()) {
        // Both came while the call was held, or the row shows nothing. The
        // call's result follows its last quoted argument, whose bytes may
        // hold anything.
        auto const held = wait_for_call(trace, row.held_at, row.entry);
        auto const last_quote = held.rfind('"');
        ASSERT_EQ(held.find(" = ", last_quote == std::string::npos ? 0 : last_quote),
                  std::string::npos)
            << "the call returned before both signals came: " << held;
    }
    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.standard_error, row.message);
    if (row.message.empty()) {
        EXPECT_EQ(result.exit_status, status_of_an_end_by(SIGTERM));
    } else {
        EXPECT_TRUE(result.exit_status == status_of_an_end_by(SIGINT) ||
                    result.exit_status == status_of_an_end_by(SIGTERM))
            << result.exit_status;
    }
    expect_key_file_holds(key);
}

INSTANTIATE_TEST_SUITE_P(
    table, second_signal,
    ::testing::Values(
        second_signal_case{"at_the_directory_flush", "fsync", 2, false,
                           interrupted_after_the_rename},
        // The read-back's line is the run's fourth write, after the prompt, the
        // echo and the new file's.
        second_signal_case{"at_the_read_back", "write", 4, false, interrupted_after_the_rename},
        second_signal_case{"at_the_read_back_untraced", "", 0, false, interrupted_after_the_rename},
        second_signal_case{"at_the_directory_flush_with_standard_error_full", "fsync", 2, true, ""},
        second_signal_case{"at_the_read_back_untraced_with_standard_error_full", "", 0, true, ""}),
    row_name<second_signal_case>);

struct killed_case {
    char const *name;
    std::string call; // the run is killed as it enters it
    mode_t umask;
};

using killed_run = interruption_table<killed_case>;

// A run killed outright lets go of its temporary file's lock with its life:
// the next run removes what it left, however young, and whatever the umask
// the killed run had: an ordinary user cannot open a file of mode 0000.
TEST_P(killed_run, leftover_of_a_killed_run_is_removed_by_the_next_run) {
    SKIP_UNLESS(strace, an_ordinary_user);
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto options = traced(with_home(key + "\n"), {"-e", "trace=" + row.call, "-e",
                                                  "inject=" + row.call + ":signal=SIGKILL:when=1"});
    auto const next_key = storable_key("next");
    auto next = with_home(next_key + "\n");
    if (running_as_root()) {
        ASSERT_EQ(chown(settings.c_str(), nobody, nobody), 0);
        run_as_user(options, nobody, scratch.path());
        run_as_user(next, nobody, scratch.path());
    }
    options.umask = row.umask;
    auto const killed = run_tool(options);
    ASSERT_EQ(killed.exit_status, 128 + SIGKILL);
    ASSERT_EQ(leftovers().size(), 1U);

    auto const result = run_tool(next);
    EXPECT_EQ(result.standard_output, round_trip_output(next_key));
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(next_key);
}

INSTANTIATE_TEST_SUITE_P(table, killed_run,
                         ::testing::Values(killed_case{"while_flushed", "fsync", 022},
                                           killed_case{"before_its_mode_is_set_under_umask_0777",
                                                       "fchmod", 0777}),
                         row_name<killed_case>);

struct held_back_case {
    char const *name;
    std::string call; // held back for a second the first time
};

using live_run = interruption_table<held_back_case>;

// A run going on keeps its temporary file, however old it looks, as when
// another run's clock is far ahead: a second run meanwhile leaves it alone,
// and one that comes in the instant before it is locked costs it only a new name.
TEST_P(live_run, temporary_file_of_a_live_run_is_left_alone) {
    SKIP_UNLESS(strace);
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto options =
        traced(with_home(key + "\n"), {"-e", "trace=" + row.call, "-e",
                                       "inject=" + row.call + ":delay_enter=1000000:when=1"});
    auto tool = start_tool(options);
    type_input(tool, options.input);
    wait_for_output(tool, echo_line(key));
    auto left = leftovers();
    for (int attempt = 0; attempt < 200 && left.empty(); ++attempt) {
        usleep(5'000);
        left = leftovers();
    }
    ASSERT_EQ(left.size(), 1U);
    age_file(settings + "/" + left[0], 60 * 60);

    auto const other_key = storable_key("other");
    auto const other = run_tool(with_home(other_key + "\n"));
    EXPECT_EQ(other.standard_output, round_trip_output(other_key));
    EXPECT_EQ(other.exit_status, 0);
    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_key_file_holds(key);
}

INSTANTIATE_TEST_SUITE_P(table, live_run,
                         ::testing::Values(held_back_case{"while_flushed", "fsync"},
                                           held_back_case{"before_locked", "flock"}),
                         row_name<held_back_case>);

// Housekeeping removes the temporary file of a killed run and nothing else,
// however old: the settings directory is shared with other programs, and
// anyone who can write to it may plant a name there.
struct planted_case {
    char const *name;
    char const *planted; // its name in the settings directory
    // Plants it; returns why it cannot be, where it cannot.
    std::function<std::optional<std::string>(std::string const &path, std::string const &scratch)>
        plant;
};

class housekeeping : public tool_test, public ::testing::WithParamInterface<planted_case> {};

TEST_P(housekeeping, removes_only_a_dead_runs_temporary_file) {
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto const planted = settings + "/" + row.planted;
    if (auto const why_not = row.plant(planted, scratch.path())) {
        GTEST_SKIP() << *why_not;
    }
    auto const dead = settings + "/.zelnokey.0.00000000000000d0";
    write_file(dead, expected_content(storable_key("dead")), 0600);
    for (auto const &path : {planted, dead}) {
        age_file(path, 60 * 60);
    }
    auto const before = snapshot(scratch.path());
    auto const key = storable_key("secret");
    auto const result = run_tool(with_home(key + "\n"));
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(key_file), expected_content(key));
    EXPECT_FALSE(mode_of(dead)) << "a dead run's temporary file is left";
    // All else is as it was.
    auto after = snapshot(scratch.path());
    auto expected = before;
    for (auto const *entry :
         {"/home/.zelno/zelnokey.0", "/home/.zelno/.zelnokey.0.00000000000000d0"}) {
        expected.erase(entry);
        after.erase(entry);
    }
    EXPECT_EQ(after, expected);
}

// Reads a trace that strace writes until it holds text, for up to ten seconds.
bool wait_for_trace(std::string const &trace, std::string_view text) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (read_file(trace).value_or("").find(text) != std::string::npos) {
            return true;
        }
        usleep(5'000);
    }
    return false;
}

struct taken_place_case {
    char const *name;
    int (*take_place)(char const *leftover, char const *other);
    std::vector<std::string> left; // in the settings directory afterwards
};

class taken_place : public tool_test, public ::testing::WithParamInterface<taken_place_case> {};

// A killed run's temporary file whose name passes to another file, or which
// is given a second name, between housekeeping opening it and locking it:
// what then bears the name is not that run's file, and is kept.
TEST_P(taken_place, keeps_what_takes_a_leftovers_place_before_it_is_locked) {
    SKIP_UNLESS(strace);
    auto const &row = GetParam();
    plant_old_key_file(paths());
    auto const leftover = settings + "/.zelnokey.0.00000000000000d0";
    auto const other = settings + "/elsewhere";
    write_file(leftover, expected_content(storable_key("dead")), 0600);
    auto const trace = scratch.path() + "/trace";
    auto const key = storable_key("secret");
    // Housekeeping's is the run's first flock.
    auto options =
        traced(with_home(key + "\n"),
               {"-e", "trace=flock", "-e", "inject=flock:delay_enter=2000000:when=1"}, trace);
    auto tool = start_tool(options);
    type_input(tool, options.input);
    ASSERT_TRUE(wait_for_trace(trace, "flock("));
    ASSERT_EQ(row.take_place(leftover.c_str(), other.c_str()), 0);
    auto const kept = read_file(leftover);
    auto const result = finish_tool(tool, options);
    EXPECT_EQ(result.standard_output, round_trip_output(key));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(key_file), expected_content(key));
    EXPECT_EQ(list_directory(settings), row.left);
    EXPECT_EQ(read_file(leftover), kept);
}

INSTANTIATE_TEST_SUITE_P(
    table, taken_place,
    ::testing::Values(taken_place_case{"replaced_by_another_file",
                                       [](char const *leftover, char const *other) {
                                           write_file(other, "another program's\n", 0600);
                                           return rename(other, leftover);
                                       },
                                       {".zelnokey.0.00000000000000d0", "zelnokey.0"}},
                      taken_place_case{
                          "given_a_second_link",
                          link,
                          {".zelnokey.0.00000000000000d0", "elsewhere", "zelnokey.0"}}),
    row_name<taken_place_case>);

std::optional<std::string> plant_file(std::string const &path, std::string const & /*scratch*/) {
    write_file(path, "another program's\n", 0600);
    return std::nullopt;
}

// A file elsewhere, which make_link gives the planted name too.
auto planting_a_link(int (*make_link)(char const *, char const *)) {
    return [make_link](std::string const &path,
                       std::string const &scratch) -> std::optional<std::string> {
        auto const elsewhere = scratch + "/elsewhere";
        plant_file(elsewhere, scratch);
        if (make_link(elsewhere.c_str(), path.c_str()) != 0) {
            return "cannot make the link";
        }
        return std::nullopt;
    };
}

INSTANTIATE_TEST_SUITE_P(
    table, housekeeping,
    ::testing::Values(planted_case{"another_users_temporary_file", ".zelnokey.0.0123456789abcdef",
                                   [](std::string const &path,
                                      std::string const &scratch) -> std::optional<std::string> {
                                       if (auto lack = first_unmet({root_with_setpriv})) {
                                           return lack;
                                       }
                                       plant_file(path, scratch);
                                       if (chown(path.c_str(), nobody, nobody) != 0) {
                                           return "cannot give the file to another user";
                                       }
                                       return std::nullopt;
                                   }},
                      planted_case{"hard_link_with_a_temporary_name",
                                   ".zelnokey.0.0123456789abcdef", planting_a_link(link)},
                      planted_case{"another_programs_settings_file", "settings", plant_file},
                      planted_case{"another_key_file", "zelnokey.1", plant_file},
                      planted_case{"symbolic_link_with_a_temporary_name",
                                   ".zelnokey.0.0123456789abcdef", planting_a_link(symlink)}),
    row_name<planted_case>);

} // namespace
} // namespace mk_vpn_key::testing
