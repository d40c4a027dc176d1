// SPDX-License-Identifier: MIT
// The built tool run as a user runs it: its environment, standard input,
// wrappers and limits set, and its output and exit status captured.

#include "tool_runner.hpp"

#include "file_system.hpp"
#include "pipes_and_processes.hpp"
#include "program_output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace mk_vpn_key::testing {

// The exit status of a run that has ended, which is reaped then.
std::optional<int> reap_if_finished(started_tool &tool) {
    int status = 0;
    if (waitpid(tool.process, &status, WNOHANG) != tool.process) {
        return std::nullopt;
    }
    tool.process = -1;
    tool.dumped_core = WIFSIGNALED(status) && WCOREDUMP(status);
    return exit_status_of(status);
}

std::vector<std::string> environment_for(run_options const &options) {
    auto texts = options.environment;
    texts.emplace_back("PATH=/usr/bin:/bin");
    // The C locale, unless the case names a locale of its own.
    bool const names_a_locale = std::any_of(texts.begin(), texts.end(), [](auto const &entry) {
        return entry.starts_with("LC_ALL=") || entry.starts_with("LC_CTYPE=") ||
               entry.starts_with("LANG=");
    });
    if (!names_a_locale) {
        texts.emplace_back("LC_ALL=C");
    }
    // A sanitized build is told how to report, as the test run itself is.
    for (char const *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (char const *value = std::getenv(name)) {
            texts.push_back(std::string(name) + "=" + value);
        }
    }
    if (options.home) {
        texts.push_back("HOME=" + *options.home);
    }
    return texts;
}

// The wrapper, the tool and its arguments.
std::vector<std::string> command_for(run_options const &options) {
    auto texts = options.wrapper;
    texts.emplace_back(options.program.empty() ? tool_under_test() : options.program);
    texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
    return texts;
}

namespace {

// Both ends of a FIFO, which goes on without its name.
pipe_pair make_fifo() {
    scratch_directory const directory;
    auto const path = directory.path() + "/fifo";
    check(mkfifo(path.c_str(), 0600) == 0, "mkfifo");
    // Opened without waiting for a writer, then made to block again.
    int const read_end = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    check(read_end >= 0, "opening the FIFO to read");
    int const write_end = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    check(write_end >= 0, "opening the FIFO to write");
    check(fcntl(read_end, F_SETFL, fcntl(read_end, F_GETFL) & ~O_NONBLOCK) == 0, "O_NONBLOCK");
    return {read_end, write_end};
}

// The controller as the read end; what is written to the terminal side
// reaches it byte for byte once output processing is off.
pipe_pair make_terminal_master() {
    auto const opened = open_pseudo_terminal();
    int const terminal = open(opened.terminal_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(terminal >= 0, "opening the terminal");
    termios settings{};
    check(tcgetattr(terminal, &settings) == 0, "tcgetattr");
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    check(tcsetattr(terminal, TCSANOW, &settings) == 0, "tcsetattr");
    return {opened.controller, terminal};
}

pipe_pair make_socket_pair(int type) {
    std::array<int, 2> ends{};
    check(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends.data()) == 0, "socketpair");
    return {ends[0], ends[1]};
}

// A look from the peek offset misses the first two bytes; a read takes from
// the start.
pipe_pair make_socket_with_peek_offset() {
    auto const ends = make_socket_pair(SOCK_STREAM);
    int const offset = 2;
    check(setsockopt(ends.read_end, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) == 0,
          "SO_PEEK_OFF");
    return ends;
}

// The tool's standard input as its read end; the test writes to the other.
pipe_pair make_input_ends(input_source source) {
    switch (source) {
    case input_source::pipe:
    case input_source::file:
        return make_pipe();
    case input_source::fifo:
        return make_fifo();
    case input_source::terminal_master:
        return make_terminal_master();
    case input_source::terminal_master_in_packet_mode: {
        auto const ends = make_terminal_master();
        int const on = 1;
        check(ioctl(ends.read_end, TIOCPKT, &on) == 0, "TIOCPKT");
        return ends;
    }
    case input_source::stream_socket:
        return make_socket_pair(SOCK_STREAM);
    case input_source::stream_socket_with_peek_offset:
        return make_socket_with_peek_offset();
    case input_source::packet_socket:
        return make_socket_pair(SOCK_SEQPACKET);
    case input_source::datagram_socket:
        break;
    }
    return make_socket_pair(SOCK_DGRAM);
}

// Only what the child may call between fork and exec.
[[noreturn]] void start_child(run_options const &options, int input, int output, int error,
                              std::vector<char *> const &arguments,
                              std::vector<char *> const &environment) {
    // A failure here shows as the tool's own failure to start or to run.
    static_cast<void>(setpgid(0, 0));
    // Should the test itself be killed, as on a timeout of the test runner,
    // the run goes with it (and strace takes the tool it started along).
    static_cast<void>(prctl(PR_SET_PDEATHSIG, SIGKILL));
    static_cast<void>(dup2(input, STDIN_FILENO));
    static_cast<void>(dup2(output, STDOUT_FILENO));
    static_cast<void>(dup2(error, STDERR_FILENO));
    if (options.closed_stream) {
        close(*options.closed_stream);
    }
    umask(options.umask);
    if (options.file_size_limit) {
        // SIGXFSZ keeps its default action: the tool must guard against it.
        rlimit const limit{*options.file_size_limit, *options.file_size_limit};
        static_cast<void>(setrlimit(RLIMIT_FSIZE, &limit));
    }
    if (options.core_size_limit) {
        rlimit const limit{*options.core_size_limit, *options.core_size_limit};
        static_cast<void>(setrlimit(RLIMIT_CORE, &limit));
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
        _exit(127);
    }
    execve(arguments[0], arguments.data(), environment.data());
    _exit(127);
}

// Fills a non-blocking pipe to the brim; returns how much it took.
std::size_t fill_pipe(int write_end) {
    std::size_t filled = 0;
    std::array<char, 4096> filler{};
    filler.fill('x');
    ssize_t written = 0;
    while ((written = write(write_end, filler.data(), filler.size())) > 0) {
        filled += static_cast<std::size_t>(written);
    }
    return filled;
}

// Leaves room for only room bytes in a pipe made as small as it can be: one
// page, into which writes that fit go on merging. Returns how much it took.
std::size_t fill_pipe_but(int write_end, std::size_t room) {
    int const capacity = fcntl(write_end, F_SETPIPE_SZ, 1);
    check(capacity > 0 && static_cast<std::size_t>(capacity) > room, "F_SETPIPE_SZ");
    std::string const filler(static_cast<std::size_t>(capacity) - room, 'x');
    check(write(write_end, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size()),
          "filling the pipe");
    return filler.size();
}

// A file holding the input, shared with the tool so that its offset tells
// how far the tool read.
int make_input_file(std::string_view input) {
    int const file = memfd_create("standard-input", MFD_CLOEXEC);
    check(file >= 0, "memfd_create");
    check(write(file, input.data(), input.size()) == static_cast<ssize_t>(input.size()),
          "writing the input file");
    check(lseek(file, 0, SEEK_SET) == 0, "lseek");
    return file;
}

int make_output_file() {
    int const file = memfd_create("standard-output", MFD_CLOEXEC);
    check(file >= 0, "memfd_create");
    return file;
}

void read_exactly(int descriptor, std::size_t size) {
    std::array<char, 4096> buffer{};
    while (size > 0) {
        pollfd ready{descriptor, POLLIN, 0};
        check(poll(&ready, 1, 10'000) > 0, "waiting for the tool's output");
        auto const got = read(descriptor, buffer.data(), std::min(size, buffer.size()));
        check(got > 0, "reading the tool's output");
        size -= static_cast<std::size_t>(got);
    }
}

// Waits until there is output to read, and leaves it there.
void wait_for_unread_output(int descriptor) {
    pollfd ready{descriptor, POLLIN, 0};
    check(poll(&ready, 1, 10'000) > 0, "waiting for the tool's output");
}

// Reads both streams to their end at the same time, so neither can fill up
// and stall the tool. The result is written through targets.
// cppcheck-suppress constParameterReference
void collect(int output, int error, run_result &result) {
    std::array<pollfd, 2> streams{{{output, POLLIN, 0}, {error, POLLIN, 0}}};
    std::array<std::string *, 2> targets{&result.standard_output, &result.standard_error};
    // poll passes over a negative descriptor: a stream not read here.
    int open_streams = (output >= 0 ? 1 : 0) + (error >= 0 ? 1 : 0);
    while (open_streams > 0) {
        check(poll(streams.data(), streams.size(), 30'000) > 0, "waiting for the tool");
        for (std::size_t index = 0; index < streams.size(); ++index) {
            if (streams[index].fd < 0 || streams[index].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            auto const got = read(streams[index].fd, buffer.data(), buffer.size());
            if (got <= 0) {
                close(streams[index].fd);
                streams[index].fd = -1;
                --open_streams;
            } else {
                targets[index]->append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
}

// Reaps a run whose output has ended, which ends at once unless it hangs.
int reap(started_tool &tool) {
    for (int attempt = 0; attempt < 30'000; ++attempt) {
        if (auto const status = reap_if_finished(tool)) {
            return *status;
        }
        usleep(1'000);
    }
    throw std::runtime_error("the tool did not end");
}

// Kills a process group and reaps all in it that this process can wait for.
void end_process_group(pid_t leader) {
    static_cast<void>(kill(-leader, SIGKILL));
    int status = 0;
    while (waitpid(-leader, &status, 0) > 0 || errno == EINTR) {
    }
}

// strace's own notes, such as on a tracee killed outright, are not the tool's.
std::string without_tracer_notes(std::string const &standard_error) {
    constexpr std::string_view note = "/usr/bin/strace: ";
    std::string kept;
    std::size_t start = 0;
    while (start < standard_error.size()) {
        auto end = standard_error.find('\n', start);
        end = end == std::string::npos ? standard_error.size() : end + 1;
        auto const line = std::string_view(standard_error).substr(start, end - start);
        if (line.substr(0, note.size()) != note) {
            kept.append(line);
        }
        start = end;
    }
    return kept;
}

} // namespace

started_tool::~started_tool() {
    if (process > 0) {
        end_process_group(process);
    }
    for (int const descriptor : {input, output, error, input_file, output_file}) {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
}

started_tool::started_tool(started_tool &&other) noexcept
    : process(std::exchange(other.process, -1)), input(std::exchange(other.input, -1)),
      output(std::exchange(other.output, -1)), error(std::exchange(other.error, -1)),
      input_file(std::exchange(other.input_file, -1)),
      output_file(std::exchange(other.output_file, -1)), output_prefill(other.output_prefill),
      error_prefill(other.error_prefill), output_so_far(std::move(other.output_so_far)) {}

started_tool start_tool(run_options const &options) {
    auto argument_texts = command_for(options);
    auto environment_texts = environment_for(options);
    auto const arguments = pointers_to(argument_texts);
    auto const environment = pointers_to(environment_texts);

    auto const input = make_input_ends(options.input_from);
    auto const output = make_pipe();
    auto const error = make_pipe();
    started_tool tool;
    int child_input = input.read_end;
    if (options.input_from == input_source::file) {
        tool.input_file = make_input_file(options.input);
        child_input = tool.input_file;
    }
    if (options.non_blocking) {
        set_non_blocking(input.read_end);
        set_non_blocking(output.write_end);
        tool.output_prefill = fill_pipe(output.write_end);
    }
    if (options.error_full) {
        set_non_blocking(error.write_end);
        tool.error_prefill = fill_pipe(error.write_end);
        check(fcntl(error.write_end, F_SETFL, fcntl(error.write_end, F_GETFL) & ~O_NONBLOCK) == 0,
              "O_NONBLOCK");
    }
    if (options.output_room) {
        tool.output_prefill = fill_pipe_but(output.write_end, *options.output_room);
    }
    int child_output = output.write_end;
    if (options.standard_output == output_target::full_device) {
        child_output = open("/dev/full", O_WRONLY | O_CLOEXEC);
        check(child_output >= 0, "/dev/full");
    }
    if (options.standard_output == output_target::closed_pipe) {
        close(output.read_end);
    }
    if (options.standard_output == output_target::file) {
        tool.output_file = make_output_file();
        child_output = tool.output_file;
    }

    adopt_orphans();
    pid_t const child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        start_child(options, child_input, child_output, error.write_end, arguments, environment);
    }
    // Made here too, so that the group is there before it may be killed.
    static_cast<void>(setpgid(child, child));
    // Kept open to read back what the tool left.
    if (options.input_from != input_source::file) {
        tool.input_file = input.read_end;
    } else {
        close(input.read_end);
    }
    close(output.write_end);
    close(error.write_end);
    if (child_output != output.write_end && child_output != tool.output_file) {
        close(child_output);
    }
    tool.process = child;
    tool.input = input.write_end;
    if (options.input_from == input_source::file) {
        close(tool.input);
        tool.input = -1;
    }
    tool.error = error.read_end;
    if (options.standard_output == output_target::pipe) {
        tool.output = output.read_end;
    } else if (options.standard_output != output_target::closed_pipe) {
        close(output.read_end);
    }
    return tool;
}

void type_input(started_tool &tool, std::string_view input) {
    // The input is far smaller than a pipe's buffer; a tool that stops early
    // makes the write fail, which is fine.
    auto const previous = signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] auto const written = write(tool.input, input.data(), input.size());
    close(tool.input);
    tool.input = -1;
    static_cast<void>(signal(SIGPIPE, previous));
}

void type_part_of_input(started_tool &tool, std::string_view part) {
    check(write(tool.input, part.data(), part.size()) == static_cast<ssize_t>(part.size()),
          "typing part of the input");
    int unread = 0;
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        check(ioctl(tool.input, FIONREAD, &unread) == 0, "FIONREAD");
        if (unread == 0) {
            wait_until_asleep(tool.process);
            return;
        }
        usleep(1'000);
    }
    throw std::runtime_error("the tool does not take its input");
}

std::string wait_for_output(started_tool &tool, std::string_view text) {
    while (tool.output_so_far.find(text) == std::string::npos) {
        pollfd ready{tool.output, POLLIN, 0};
        check(poll(&ready, 1, 10'000) > 0, "waiting for the tool's output");
        std::array<char, 4096> buffer{};
        auto const got = read(tool.output, buffer.data(), buffer.size());
        check(got > 0, "reading the tool's output");
        tool.output_so_far.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return tool.output_so_far;
}

run_result finish_tool(started_tool &tool, run_options const &options) {
    if (options.non_blocking) {
        // A slow reader: it makes room for the prompt only once the tool,
        // having found standard output full, sleeps until there is room. It
        // types only once the tool, having found standard input empty, sleeps
        // until there is input. A tool that spins sleeps neither time.
        wait_until_asleep(tool.process);
        read_exactly(tool.output, tool.output_prefill);
        wait_for_unread_output(tool.output);
        wait_until_asleep(tool.process);
    }
    if (tool.input >= 0) {
        type_input(tool, options.input);
    }
    run_result result;
    result.standard_output = std::move(tool.output_so_far);
    // A full standard error stays full until the run has ended.
    collect(tool.output, options.error_full ? -1 : tool.error, result);
    tool.output = -1;
    if (options.output_room) {
        result.standard_output.erase(0, tool.output_prefill);
    }
    result.exit_status = reap(tool);
    result.dumped_core = tool.dumped_core;
    if (options.error_full) {
        result.standard_error = read_to_end(tool.error).erase(0, tool.error_prefill);
        close(tool.error);
    }
    tool.error = -1;
    result.standard_error = without_tracer_notes(result.standard_error);
    if (tool.input_file >= 0) {
        // A datagram socket has no end: what is there now is all there is.
        set_non_blocking(tool.input_file);
        result.left_unread = read_to_end(tool.input_file);
        close(tool.input_file);
        tool.input_file = -1;
    }
    if (tool.output_file >= 0) {
        check(lseek(tool.output_file, 0, SEEK_SET) == 0, "lseek");
        result.standard_output = read_to_end(tool.output_file);
        close(tool.output_file);
        tool.output_file = -1;
    }
    return result;
}

run_result run_tool(run_options const &options) {
    auto tool = start_tool(options);
    return finish_tool(tool, options);
}

namespace {

std::string named_or_built(char const *variable, char const *built) {
    char const *named = std::getenv(variable);
    return named != nullptr && *named != '\0' ? named : built;
}

} // namespace

std::string tool_under_test() {
    return named_or_built("MK_VPN_KEY_TOOL", MK_VPN_KEY_BINARY);
}

std::string copy_tool_into(std::string const &directory) {
    auto const tool = tool_under_test();
    auto const program = read_file(tool);
    if (!program) {
        fail_with_errno("reading " + tool);
    }
    auto copy = directory + "/mk-vpn-key";
    write_file(copy, *program, 0755);
    return copy;
}

namespace {

// Past the highest error number that Linux gives.
constexpr int error_numbers = 150;

// Every error's text, one line each, from one run: each tool test's process
// asks for its tables' texts as it starts, and under an emulator a run of a
// program costs a noticeable fraction of a second.
std::vector<std::string> read_error_texts() {
    std::vector<std::string> arguments{
        named_or_built("MK_VPN_KEY_ERROR_TEXT", MK_VPN_KEY_ERROR_TEXT_BINARY)};
    for (int number = 0; number < error_numbers; ++number) {
        arguments.push_back(std::to_string(number));
    }
    auto const text = output_of(arguments, "");
    std::vector<std::string> texts;
    for (std::size_t start = 0; start < text.size();) {
        auto const end = text.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        texts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (texts.size() != error_numbers) {
        throw std::runtime_error(arguments[0] + " gave no text for every error number");
    }
    return texts;
}

} // namespace

// The tool may be built against another C library than these tests, so the
// text comes from a program built as the tool is.
std::string error_text(int error_number) {
    static std::vector<std::string> const texts = read_error_texts();
    return texts.at(static_cast<std::size_t>(error_number));
}

} // namespace mk_vpn_key::testing
