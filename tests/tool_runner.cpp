// SPDX-License-Identifier: MIT
#include "tool_runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace mk_vpn_key::testing {
namespace {

[[noreturn]] void fail_with_errno(std::string const &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void check(bool ok, std::string const &what) {
    if (!ok) {
        fail_with_errno(what);
    }
}

struct pipe_pair {
    int read_end = -1;
    int write_end = -1;
};

pipe_pair make_pipe() {
    std::array<int, 2> ends{};
    check(pipe2(ends.data(), O_CLOEXEC) == 0, "pipe");
    return {ends[0], ends[1]};
}

void set_non_blocking(int descriptor) {
    check(fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK) == 0, "O_NONBLOCK");
}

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

struct pseudo_terminal {
    int controller = -1;
    std::string terminal_name;
};

pseudo_terminal open_pseudo_terminal() {
    int const controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0,
          "pseudo-terminal");
    return {controller, ptsname(controller)};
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

std::string read_to_end(int descriptor) {
    std::string content;
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while ((got = read(descriptor, buffer.data(), buffer.size())) > 0) {
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return content;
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

std::vector<char *> pointers_to(std::vector<std::string> &texts) {
    std::vector<char *> pointers(texts.size() + 1, nullptr);
    // Only a string that is not const gives the writable pointers execv takes.
    std::transform(texts.begin(), texts.end(), pointers.begin(),
                   // cppcheck-suppress constParameterReference
                   [](std::string &text) { return text.data(); });
    return pointers;
}

// Reads both streams to their end at the same time, so neither can fill up
// and stall the tool. The result is written through targets.
// cppcheck-suppress constParameterReference
void collect(int output, int error, run_result &result) {
    std::array<pollfd, 2> streams{{{output, POLLIN, 0}, {error, POLLIN, 0}}};
    std::array<std::string *, 2> targets{&result.standard_output, &result.standard_error};
    // poll passes over a negative descriptor: no output pipe, one stream.
    int open_streams = output >= 0 ? 2 : 1;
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

int exit_status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit status of a run that has ended, which is reaped then.
std::optional<int> reap_if_finished(started_tool &tool) {
    int status = 0;
    if (waitpid(tool.process, &status, WNOHANG) != tool.process) {
        return std::nullopt;
    }
    tool.process = -1;
    return exit_status_of(status);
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

// What a wrapper started and left behind when it died comes back to this
// process, rather than to init, so that it can be reaped here.
void adopt_orphans() {
    static bool const adopting = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    static_cast<void>(adopting);
}

// Kills a process group and reaps all in it that this process can wait for.
void end_process_group(pid_t leader) {
    static_cast<void>(kill(-leader, SIGKILL));
    int status = 0;
    while (waitpid(-leader, &status, 0) > 0 || errno == EINTR) {
    }
}

// The process's state as the kernel shows it: 'S' while it sleeps, as it does
// once it waits for input, and 'Z' once it has ended.
char state_of(pid_t process) {
    auto const status = read_file("/proc/" + std::to_string(process) + "/stat").value_or("");
    auto const end_of_name = status.rfind(") ");
    return end_of_name == std::string::npos ? 'Z' : status.at(end_of_name + 2);
}

// Waits until the process sleeps or has ended: what it wrote before then is on
// its way to the reader.
void wait_until_asleep(pid_t process) {
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        if (auto const state = state_of(process); state == 'S' || state == 'Z') {
            return;
        }
        usleep(1'000);
    }
    throw std::runtime_error("the tool neither sleeps nor ends");
}

std::string describe_entry(std::string const &path, struct stat const &status) {
    auto const mode = std::to_string(status.st_mode & 07777);
    if (S_ISDIR(status.st_mode)) {
        return "directory " + mode;
    }
    if (S_ISLNK(status.st_mode)) {
        std::array<char, 4096> target{};
        auto const size = readlink(path.c_str(), target.data(), target.size());
        return "link to " +
               std::string(target.data(), size > 0 ? static_cast<std::size_t>(size) : 0);
    }
    return "file " + mode + " " + read_file(path).value_or("(unreadable)");
}

void add_entries(std::string const &root, std::string const &relative,
                 std::map<std::string, std::string> &entries) {
    auto const path = root + relative;
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        return;
    }
    entries[relative.empty() ? "." : relative] = describe_entry(path, status);
    if (S_ISDIR(status.st_mode)) {
        for (auto const &name : list_directory(path)) {
            auto child = relative;
            child.append("/").append(name);
            add_entries(root, child, entries);
        }
    }
}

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
    // A sanitized build is told how to report, as the test run itself is, and
    // an emulator where the target's C library lies.
    for (char const *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "QEMU_LD_PREFIX"}) {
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
      output_so_far(std::move(other.output_so_far)) {}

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
    collect(tool.output, tool.error, result);
    tool.output = -1;
    tool.error = -1;
    result.exit_status = reap(tool);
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

run_options traced(run_options options, std::vector<std::string> const &strace_arguments,
                   std::string const &trace_file) {
    options.wrapper = {"/usr/bin/strace", "-o", trace_file.empty() ? "/dev/null" : trace_file};
    options.wrapper.insert(options.wrapper.end(), strace_arguments.begin(), strace_arguments.end());
    options.wrapper.emplace_back("--");
    // LeakSanitizer cannot run under a tracer.
    options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    return options;
}

scratch_directory::scratch_directory() {
    char const *temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr ? temporary : "/tmp") + "/mk-vpn-key-test.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
    check(chmod(path_.c_str(), 0755) == 0, "chmod " + path_);
}

scratch_directory::~scratch_directory() {
    // A case may leave directories its owner cannot write; open them up first.
    nftw(
        path_.c_str(),
        [](char const *path, struct stat const *status, int type, FTW *) {
            if (type == FTW_D) {
                chmod(path, (status->st_mode & 07777) | S_IRWXU);
            }
            return 0;
        },
        16, FTW_PHYS);
    nftw(
        path_.c_str(),
        [](char const *path, struct stat const *, int, FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string tool_under_test() {
    char const *named = std::getenv("MK_VPN_KEY_TOOL");
    return named != nullptr && *named != '\0' ? named : MK_VPN_KEY_BINARY;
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

bool running_as_root() {
    return geteuid() == 0;
}

// The tool may be built against another C library than these tests, so the
// text comes from a program built as the tool is.
std::string error_text(int error_number) {
    auto number = std::to_string(error_number);
    std::string program = MK_VPN_KEY_ERROR_TEXT_BINARY;
    std::array<char *, 3> const arguments{program.data(), number.data(), nullptr};
    auto const output = make_pipe();
    pid_t const child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        static_cast<void>(dup2(output.write_end, STDOUT_FILENO));
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    close(output.write_end);
    auto text = read_to_end(output.read_end);
    close(output.read_end);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (exit_status_of(status) != 0 || !text.ends_with('\n')) {
        throw std::runtime_error(program + " gave no text for error " + number);
    }
    text.pop_back();
    return text;
}

bool program_exists(std::string const &path) {
    return access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> read_file(std::string const &path) {
    int const descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    auto content = read_to_end(descriptor);
    close(descriptor);
    return content;
}

void write_file(std::string const &path, std::string_view content, mode_t mode) {
    int const descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    check(descriptor >= 0, "open " + path);
    check(write(descriptor, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
          "write " + path);
    check(fchmod(descriptor, mode) == 0, "fchmod " + path);
    close(descriptor);
}

void make_directory(std::string const &path, mode_t mode) {
    check(mkdir(path.c_str(), mode) == 0, "mkdir " + path);
    check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

std::optional<mode_t> mode_of(std::string const &path) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status.st_mode & 07777;
}

bool is_symbolic_link(std::string const &path) {
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::vector<std::string> list_directory(std::string const &path) {
    std::vector<std::string> names;
    DIR *directory = opendir(path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (dirent const *entry = readdir(directory)) {
        std::string const name = static_cast<char const *>(entry->d_name);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

void age_file(std::string const &path, int seconds) {
    timespec now{};
    check(clock_gettime(CLOCK_REALTIME, &now) == 0, "clock_gettime");
    now.tv_sec -= seconds;
    std::array const times{now, now};
    check(utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) == 0,
          "utimensat " + path);
}

std::map<std::string, std::string> snapshot(std::string const &path) {
    std::map<std::string, std::string> entries;
    add_entries(path, "", entries);
    return entries;
}

namespace {

// Takes the local modes off, with MIN and TIME for non-canonical mode, or
// makes the terminal raw.
void set_terminal_modes(int terminal, terminal_options const &options) {
    termios settings{};
    check(tcgetattr(terminal, &settings) == 0, "tcgetattr");
    settings.c_lflag &= ~options.local_modes_off;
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

terminal_run run_tool_on_terminal(std::string const &home, std::string_view prompt,
                                  std::string_view typed, terminal_options const &terminal) {
    auto [controller, terminal_name] = open_pseudo_terminal();
    // Kept open to see, once the tool is gone, what typed input it left.
    int const next_reader = open(terminal_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(next_reader >= 0, "opening the terminal");
    if ((terminal.local_modes_off != 0 || terminal.raw) && !terminal.modes_set_in_the_pause) {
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
    while (result.shown_before_typing.size() < prompt.size() &&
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
