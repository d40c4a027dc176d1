// SPDX-License-Identifier: MIT
#pragma once

// Runs the built tool as a user would: a fresh environment, exact standard
// input, and standard output and standard error captured byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace mk_vpn_key::testing {

// Standard output as a pipe, /dev/full, a pipe closed at the start, or a file
// (which a file-size limit applies to).
enum class output_target { pipe, full_device, closed_pipe, file };
// Standard input as a file whose offset the test can read back, or as a
// pipe, a FIFO, a socket or the master side of a pseudo-terminal, the input
// written to it at once, of which the test reads back what the tool left.
enum class input_source {
    pipe,
    file,
    fifo,
    stream_socket,
    // A stream socket whose peek offset (SO_PEEK_OFF) is set, at 2.
    stream_socket_with_peek_offset,
    packet_socket,
    datagram_socket,
    // The master side of a pseudo-terminal, the input written to the
    // terminal side with output processing off, so that it comes through as
    // it is.
    terminal_master,
    // The same in packet mode (TIOCPKT): a one-byte read gives only the
    // status byte that comes before the data, and never the data.
    terminal_master_in_packet_mode,
};

struct run_options {
    std::optional<std::string> home; // unset when empty
    std::string input;
    input_source input_from = input_source::pipe;
    mode_t umask = 022;
    output_target standard_output = output_target::pipe;
    std::optional<rlim_t> file_size_limit;
    std::optional<rlim_t> core_size_limit;
    // Where the tool starts, and where a core it dumped by a relative core
    // pattern would land; the test's own working directory when empty.
    std::string working_directory;
    // A standard stream (0, 1 or 2) that the tool starts with closed.
    std::optional<int> closed_stream;
    // Standard input and output in non-blocking mode, with nothing to read
    // at first and standard output full, so that both would block.
    bool non_blocking = false;
    // Standard error a pipe that is full from the start, so that a write to
    // it blocks until the run ends.
    bool error_full = false;
    // Standard output a pipe with room for only this many bytes until the
    // run ends, so that a write past them blocks; what filled the rest is not
    // in the result.
    std::optional<std::size_t> output_room;
    // Put before the tool: setpriv to run as another user, strace to inject faults.
    std::vector<std::string> wrapper;
    // Run in the tool's place, such as a program that reads its key files.
    std::string program;
    // Given to the tool after its name.
    std::vector<std::string> arguments;
    // NAME=value entries that come before all others.
    std::vector<std::string> environment;
};

struct run_result {
    std::string standard_output;
    std::string standard_error;
    int exit_status = -1; // 128 + the signal for a run killed by a signal
    bool dumped_core = false;
    // What the next reader of standard input gets.
    std::string left_unread;
};

run_result run_tool(run_options const &options);

// The same, started now and finished later, so that many runs can overlap.
// The tool starts in a process group of its own with whatever wraps it; a run
// let go unfinished, as on a timeout or a failed check, is killed with all its
// group and reaped, so that nothing it started outlives the test.
struct started_tool {
    started_tool() = default;
    ~started_tool();
    started_tool(started_tool &&other) noexcept;
    started_tool &operator=(started_tool &&other) = delete;
    started_tool(started_tool const &) = delete;
    started_tool &operator=(started_tool const &) = delete;

    pid_t process = -1; // until it is reaped
    int input = -1;
    int output = -1;
    int error = -1;
    int input_file = -1;
    int output_file = -1;
    std::size_t output_prefill = 0;
    std::size_t error_prefill = 0;
    std::string output_so_far;
    bool dumped_core = false;
};
started_tool start_tool(run_options const &options);
// Types the input and closes standard input.
void type_input(started_tool &tool, std::string_view input);
// Types part of the input, leaves standard input open, and waits until the
// tool has taken all of it and sleeps, waiting for the rest.
void type_part_of_input(started_tool &tool, std::string_view part);
// Reads standard output until it holds text, and returns all read so far.
std::string wait_for_output(started_tool &tool, std::string_view text);
// Types the input if that has not been done, and waits for the end of the run.
run_result finish_tool(started_tool &tool, run_options const &options);

// The program that the tool tests run: the tool that this build made, or the
// one that MK_VPN_KEY_TOOL names, such as an installed one or one built for
// another processor or C library (then MK_VPN_KEY_ERROR_TEXT names the
// error-text program built beside it).
std::string tool_under_test();
// A copy of the tool under test in directory, for a run as another user, who
// may not reach the tree where the tool lies.
std::string copy_tool_into(std::string const &directory);
// The system's text for an error number, as the tool reports it.
std::string error_text(int error_number);

// What runs, and in what environment, for the given options: the wrapper, the
// tool and its arguments; the case's entries, a fixed PATH, the C locale
// unless the case names one, and HOME.
std::vector<std::string> command_for(run_options const &options);
std::vector<std::string> environment_for(run_options const &options);
// The exit status of a run that has ended, which is reaped then.
std::optional<int> reap_if_finished(started_tool &tool);

} // namespace mk_vpn_key::testing
