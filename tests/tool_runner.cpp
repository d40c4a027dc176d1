#include "tool_runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Only what the child may call between fork and exec.
[[noreturn]] void start_child(run_options const &options, pipe_pair input, int output,
                              pipe_pair error, std::vector<char *> const &arguments,
                              std::vector<char *> const &environment) {
    // A failure here shows as the tool's own failure to start or to run.
    static_cast<void>(dup2(input.read_end, STDIN_FILENO));
    static_cast<void>(dup2(output, STDOUT_FILENO));
    static_cast<void>(dup2(error.write_end, STDERR_FILENO));
    umask(options.umask);
    if (options.file_size_limit) {
        rlimit const limit{*options.file_size_limit, *options.file_size_limit};
        static_cast<void>(setrlimit(RLIMIT_FSIZE, &limit));
        // Ignored, so that the write fails with EFBIG instead of killing the tool.
        static_cast<void>(signal(SIGXFSZ, SIG_IGN));
    }
    execve(arguments[0], arguments.data(), environment.data());
    _exit(127);
}

std::vector<char *> pointers_to(std::vector<std::string> &texts) {
    std::vector<char *> pointers(texts.size() + 1, nullptr);
    std::transform(texts.begin(), texts.end(), pointers.begin(),
                   [](std::string &text) { return text.data(); });
    return pointers;
}

// Reads both streams to their end at the same time, so neither can fill up
// and stall the tool.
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

int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    struct stat status {};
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

std::vector<std::string> environment_for(run_options const &options) {
    auto texts = options.environment;
    texts.insert(texts.end(), {"PATH=/usr/bin:/bin", "LC_ALL=C"});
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
    texts.emplace_back(MK_VPN_KEY_BINARY);
    texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
    return texts;
}

} // namespace

started_tool start_tool(run_options const &options) {
    auto argument_texts = command_for(options);
    auto environment_texts = environment_for(options);
    auto const arguments = pointers_to(argument_texts);
    auto const environment = pointers_to(environment_texts);

    auto const input = make_pipe();
    auto const output = make_pipe();
    auto const error = make_pipe();
    int child_output = output.write_end;
    if (options.standard_output == output_target::full_device) {
        child_output = open("/dev/full", O_WRONLY | O_CLOEXEC);
        check(child_output >= 0, "/dev/full");
    }
    if (options.standard_output == output_target::closed_pipe) {
        close(output.read_end);
    }

    pid_t const child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        start_child(options, input, child_output, error, arguments, environment);
    }
    close(input.read_end);
    close(output.write_end);
    close(error.write_end);
    if (child_output != output.write_end) {
        close(child_output);
    }
    started_tool tool{child, input.write_end, -1, error.read_end};
    if (options.standard_output == output_target::pipe) {
        tool.output = output.read_end;
    } else if (options.standard_output == output_target::full_device) {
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

run_result finish_tool(started_tool &tool, run_options const &options) {
    if (tool.input >= 0) {
        type_input(tool, options.input);
    }
    run_result result;
    collect(tool.output, tool.error, result);
    result.exit_status = wait_for(tool.process);
    return result;
}

run_result run_tool(run_options const &options) {
    auto tool = start_tool(options);
    return finish_tool(tool, options);
}

run_options traced(run_options options, std::vector<std::string> const &strace_arguments) {
    options.wrapper = {"/usr/bin/strace", "-o", "/dev/null"};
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

bool running_as_root() {
    return geteuid() == 0;
}

bool program_exists(std::string const &path) {
    return access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> read_file(std::string const &path) {
    int const descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::string content;
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while ((got = read(descriptor, buffer.data(), buffer.size())) > 0) {
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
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
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status.st_mode & 07777;
}

bool is_symbolic_link(std::string const &path) {
    struct stat status {};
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

std::map<std::string, std::string> snapshot(std::string const &path) {
    std::map<std::string, std::string> entries;
    add_entries(path, "", entries);
    return entries;
}

terminal_run run_tool_on_terminal(std::string const &home, std::string_view prompt,
                                  std::string_view typed) {
    int const controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0,
          "pseudo-terminal");
    std::string const terminal_name = ptsname(controller);
    run_options options;
    options.home = home;
    auto argument_texts = command_for(options);
    auto environment_texts = environment_for(options);
    auto const arguments = pointers_to(argument_texts);
    auto const environment = pointers_to(environment_texts);

    pid_t const child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        setsid();
        int const terminal = open(terminal_name.c_str(), O_RDWR);
        dup2(terminal, STDIN_FILENO);
        dup2(terminal, STDOUT_FILENO);
        dup2(terminal, STDERR_FILENO);
        execve(arguments[0], arguments.data(), environment.data());
        _exit(127);
    }

    terminal_run result;
    while (result.shown_before_typing.size() < prompt.size() &&
           read_available(controller, result.shown_before_typing, 10'000)) {
    }
    // Give a tool that wrongly writes more before reading the chance to show it.
    while (read_available(controller, result.shown_before_typing, 200)) {
    }
    check(write(controller, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()),
          "typing");
    while (read_available(controller, result.shown_after_typing, 10'000)) {
    }
    close(controller);
    result.exit_status = wait_for(child);
    return result;
}

} // namespace mk_vpn_key::testing
