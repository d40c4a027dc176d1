// SPDX-License-Identifier: MIT
// The built tool run on a pseudo-terminal of its own, typed at as a user
// types, with what the screen shows kept.

#include "terminal_runner.hpp"

#include "pipes_and_processes.hpp"
#include "tool_runner.hpp"

#include <array>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace mk_vpn_key::testing {
namespace {

bool read_available(int descriptor, std::string &screen, int timeout_milliseconds) {
    pollfd terminal{descriptor, POLLIN, 0};
    if (poll(&terminal, 1, timeout_milliseconds) <= 0) {
        return false;
    }
    std::array<char, 4096> buffer{};
    auto const got = read(descriptor, buffer.data(), buffer.size());
    if (got <= 0) {
        return false; // EIO once the tool has closed its side
    }
    screen.append(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

// Takes the local modes off, with MIN and TIME for non-canonical mode, or
// makes the terminal raw.
void set_terminal_modes(int terminal, terminal_options const &options) {
    termios settings{};
    check(tcgetattr(terminal, &settings) == 0, "tcgetattr");
    settings.c_lflag &= ~options.local_modes_off;
    settings.c_iflag &= ~options.input_modes_off;
    if (options.end_of_line) {
        settings.c_cc[VEOL] = *options.end_of_line;
    }
    if ((options.local_modes_off & ICANON) != 0) {
        settings.c_cc[VMIN] = options.minimum;
        settings.c_cc[VTIME] = options.time;
    }
    if (options.raw) {
        settings.c_iflag &=
            ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                   IGNCR | ICRNL | IXON | IXOFF | IXANY | IMAXBEL);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    }
    check(tcsetattr(terminal, TCSANOW, &settings) == 0, "tcsetattr");
}

void set_minimum(int terminal, cc_t minimum) {
    termios settings{};
    check(tcgetattr(terminal, &settings) == 0, "tcgetattr");
    settings.c_cc[VMIN] = minimum;
    check(tcsetattr(terminal, TCSANOW, &settings) == 0, "tcsetattr");
}

// Only what the child may call between fork and exec.
[[noreturn]] void start_child_on_terminal(std::string const &terminal_name, int piped_input,
                                          int error_output, terminal_options const &terminal,
                                          std::vector<char *> const &arguments,
                                          std::vector<char *> const &environment) {
    setsid();
    if (terminal.hung_up_in_the_pause) {
        static_cast<void>(signal(SIGHUP, SIG_IGN));
    }
    int const opened =
        open(terminal_name.c_str(), O_RDWR | (terminal.non_blocking ? O_NONBLOCK : 0));
    dup2(piped_input >= 0 ? piped_input : opened, STDIN_FILENO);
    dup2(opened, STDOUT_FILENO);
    dup2(error_output >= 0 ? error_output : opened, STDERR_FILENO);
    execve(arguments[0], arguments.data(), environment.data());
    _exit(127);
}

void type_on(int controller, std::string_view text, std::string const &what) {
    check(write(controller, text.data(), text.size()) == static_cast<ssize_t>(text.size()), what);
}

// Longer than the half second of stty time 5.
constexpr useconds_t typing_pause = 700'000;

// Types typed; then, where the options say so, pauses, and types the rest or
// hangs up, which closes the controller.
void type_with_a_pause(int &controller, int next_reader, pid_t process, std::string_view typed,
                       terminal_options const &terminal) {
    type_on(controller, typed, "typing");
    if (terminal.typed_after_pause.empty() && !terminal.hung_up_in_the_pause) {
        return;
    }
    usleep(typing_pause);
    if (terminal.modes_set_in_the_pause) {
        set_terminal_modes(next_reader, terminal);
        usleep(typing_pause);
    }
    if (terminal.minimum_set_in_the_pause) {
        set_minimum(next_reader, *terminal.minimum_set_in_the_pause);
        usleep(typing_pause);
    }
    wait_until_asleep(process);
    if (terminal.hung_up_in_the_pause) {
        close(std::exchange(controller, -1));
        return;
    }
    type_on(controller, terminal.typed_after_pause, "typing after a pause");
}

// FIONREAD leaves out a Ctrl-D in canonical mode, which ends the next read.
int count_left_for_next_reader(int next_reader) {
    int left = 0;
    check(ioctl(next_reader, FIONREAD, &left) == 0, "FIONREAD");
    termios settings{};
    check(tcgetattr(next_reader, &settings) == 0, "tcgetattr");
    if (left == 0 && (settings.c_lflag & ICANON) != 0) {
        set_non_blocking(next_reader);
        char byte = '\0';
        left = read(next_reader, &byte, 1) == 0 ? 1 : 0;
    }
    return left;
}

} // namespace

terminal_run run_tool_on_terminal(std::string const &home, std::string_view expected_prompt,
                                  std::string_view typed, terminal_options const &terminal) {
    auto [controller, terminal_name] = open_pseudo_terminal();
    // Kept open to see, once the tool is gone, what typed input it left.
    int const next_reader = open(terminal_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(next_reader >= 0, "opening the terminal");
    if ((terminal.local_modes_off != 0 || terminal.input_modes_off != 0 || terminal.raw ||
         terminal.end_of_line) &&
        !terminal.modes_set_in_the_pause) {
        set_terminal_modes(next_reader, terminal);
    }
    int piped_input = -1;
    if (terminal.piped_input) {
        auto const input = make_pipe();
        check(write(input.write_end, terminal.piped_input->data(), terminal.piped_input->size()) ==
                  static_cast<ssize_t>(terminal.piped_input->size()),
              "writing the piped input");
        close(input.write_end);
        piped_input = input.read_end;
    }
    std::optional<pipe_pair> error_output;
    if (terminal.hung_up_in_the_pause) {
        error_output = make_pipe();
    }
    run_options options;
    options.home = home;
    options.environment = terminal.environment;
    options.wrapper = terminal.wrapper;
    for (auto &argument : options.wrapper) {
        if (argument == "{terminal}") {
            argument = terminal_name;
        }
    }
    auto argument_texts = command_for(options);
    auto environment_texts = environment_for(options);
    auto const arguments = pointers_to(argument_texts);
    auto const environment = pointers_to(environment_texts);

    adopt_orphans();
    started_tool tool;
    tool.process = fork();
    check(tool.process >= 0, "fork");
    if (tool.process == 0) {
        start_child_on_terminal(terminal_name, piped_input,
                                error_output ? error_output->write_end : -1, terminal, arguments,
                                environment);
    }
    if (error_output) {
        close(error_output->write_end);
        tool.error = error_output->read_end;
    }

    terminal_run result;
    while (result.shown_before_typing.size() < expected_prompt.size() &&
           read_available(controller, result.shown_before_typing, 10'000)) {
    }
    // Once the tool sleeps it waits for the line: what it wrongly wrote before
    // reading is on its way to the screen by then.
    wait_until_asleep(tool.process);
    while (read_available(controller, result.shown_before_typing, 20)) {
    }
    if (piped_input >= 0) {
        close(piped_input);
    }
    type_with_a_pause(controller, next_reader, tool.process, typed, terminal);
    // The terminal stays open for the next reader, so the screen never ends:
    // read until the tool has finished, then what it left on the way. A
    // closed controller has nothing to read; poll passes over it.
    auto const give_up = std::time(nullptr) + 30;
    std::optional<int> finished;
    while (!finished && std::time(nullptr) < give_up) {
        if (!read_available(controller, result.shown_after_typing, 10)) {
            finished = reap_if_finished(tool);
        }
    }
    if (!finished) {
        throw std::runtime_error("the tool did not end");
    }
    while (read_available(controller, result.shown_after_typing, 0)) {
    }
    result.exit_status = *finished;
    if (tool.error >= 0) {
        result.standard_error = read_to_end(tool.error);
    }
    result.left_for_next_reader = controller >= 0 ? count_left_for_next_reader(next_reader) : -1;
    close(next_reader);
    if (controller >= 0) {
        close(controller);
    }
    return result;
}

} // namespace mk_vpn_key::testing
