// SPDX-License-Identifier: MIT
#pragma once

// Runs the built tool as a user would: a fresh environment, exact standard
// input, and standard output and standard error captured byte for byte.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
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
    // A standard stream (0, 1 or 2) that the tool starts with closed.
    std::optional<int> closed_stream;
    // Standard input and output in non-blocking mode, with nothing to read
    // at first and standard output full, so that both would block.
    bool non_blocking = false;
    // Put before the tool: setpriv to run as another user, strace to inject faults.
    std::vector<std::string> wrapper;
    // Run in the tool's place, such as a program that reads its key files.
    std::string program;
    // Given to the tool after its name.
    std::vector<std::string> arguments;
    // NAME=value entries that come before all others.
    std::vector<std::string> environment;
};

// Runs the tool under strace with the given filter and fault-injection
// arguments, strace's own output going to trace_file (discarded when empty).
run_options traced(run_options options, std::vector<std::string> const &strace_arguments,
                   std::string const &trace_file = "");

struct run_result {
    std::string standard_output;
    std::string standard_error;
    int exit_status = -1; // 128 + the signal for a run killed by a signal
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
    std::string output_so_far;
};
started_tool start_tool(run_options const &options);
// Types the input and closes standard input.
void type_input(started_tool &tool, std::string_view input);
// Reads standard output until it holds text, and returns all read so far.
std::string wait_for_output(started_tool &tool, std::string_view text);
// Types the input if that has not been done, and waits for the end of the run.
run_result finish_tool(started_tool &tool, run_options const &options);

// A fresh directory for one test case, removed with all it holds afterwards.
// It can be entered by every user, so that a run as another user reaches it.
class scratch_directory {
  public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(scratch_directory const &) = delete;
    scratch_directory &operator=(scratch_directory const &) = delete;
    scratch_directory(scratch_directory &&) = delete;
    scratch_directory &operator=(scratch_directory &&) = delete;

    [[nodiscard]] std::string const &path() const { return path_; }

  private:
    std::string path_;
};

// The program that the tool tests run: the tool that this build made, or the
// one that MK_VPN_KEY_TOOL names, such as an installed one.
std::string tool_under_test();
// A copy of the tool under test in directory, for a run as another user, who
// may not reach the tree where the tool lies.
std::string copy_tool_into(std::string const &directory);

bool running_as_root();
// The system's text for an error number, as the tool reports it.
std::string error_text(int error_number);
bool program_exists(std::string const &path);

std::optional<std::string> read_file(std::string const &path);
void write_file(std::string const &path, std::string_view content, mode_t mode);
void make_directory(std::string const &path, mode_t mode);
// Permission bits, without the file type; nothing when path does not exist.
std::optional<mode_t> mode_of(std::string const &path);
bool is_symbolic_link(std::string const &path);
std::vector<std::string> list_directory(std::string const &path);
// Sets a file's modification time to seconds ago.
void age_file(std::string const &path, int seconds);

// Every entry below path, by its path relative to it: its type, permission
// bits and content (or a link's target), to tell that a run changed nothing.
std::map<std::string, std::string> snapshot(std::string const &path);

struct terminal_run {
    std::string shown_before_typing; // all the tool wrote before the line was typed
    std::string shown_after_typing;  // the echo of the line and all that followed
    std::string standard_error;      // when the terminal is hung up
    int exit_status = -1;
    // Bytes of typed input that the tool did not take, and a Ctrl-D that would
    // end the next reader's input counted as one; -1 once hung up.
    int left_for_next_reader = 0;
};

struct terminal_options {
    // NAME=value entries that come before all others.
    std::vector<std::string> environment;
    // Local modes taken off the terminal, as stty -icanon or -echo does, and
    // MIN and TIME for non-canonical mode.
    tcflag_t local_modes_off = 0;
    cc_t minimum = 1;
    cc_t time = 0;
    // Typed after a pause, as by a user who stops for a moment, once the tool
    // sleeps: a tool that spins never does.
    std::string typed_after_pause;
    // The local modes, MIN and TIME above set only in the pause, as by stty
    // from another window while the tool waits.
    bool modes_set_in_the_pause = false;
    // MIN changed to this in the pause, from the mode set before typing.
    std::optional<cc_t> minimum_set_in_the_pause;
    // As stty raw leaves it: non-canonical, MIN 1 and TIME 0, no signal
    // characters, no input or output processing, so that Enter sends a
    // carriage return; echo stays on.
    bool raw = false;
    // Instead of typing the rest, the terminal is hung up, as when its window
    // is closed. The tool ignores SIGHUP, as after trap '' HUP in its shell,
    // and its standard error is a pipe, so that its message can be read.
    bool hung_up_in_the_pause = false;
    // Opened in non-blocking mode, as a caller may hand it down.
    bool non_blocking = false;
    // Standard input a pipe that holds this; the terminal is only the output.
    std::optional<std::string> piped_input;
    // Put before the tool, such as strace to inject faults.
    std::vector<std::string> wrapper;
};

// Runs the tool on a pseudo-terminal of its own, types typed once the prompt
// is on the screen, and reads the screen to the end.
terminal_run run_tool_on_terminal(std::string const &home, std::string_view prompt,
                                  std::string_view typed, terminal_options const &terminal = {});

} // namespace mk_vpn_key::testing
