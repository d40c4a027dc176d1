// SPDX-License-Identifier: MIT
// The checked system calls, pipes, pseudo-terminals and processes that the
// runners share.

#include "pipes_and_processes.hpp"

#include "file_system.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace mk_vpn_key::testing {

[[noreturn]] void fail_with_errno(std::string const &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void check(bool ok, std::string const &what) {
    if (!ok) {
        fail_with_errno(what);
    }
}

pipe_pair make_pipe() {
    std::array<int, 2> ends{};
    check(pipe2(ends.data(), O_CLOEXEC) == 0, "pipe");
    return {ends[0], ends[1]};
}

void set_non_blocking(int descriptor) {
    check(fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK) == 0, "O_NONBLOCK");
}

pseudo_terminal open_pseudo_terminal() {
    int const controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0,
          "pseudo-terminal");
    return {controller, ptsname(controller)};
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

std::vector<char *> pointers_to(std::vector<std::string> &texts) {
    std::vector<char *> pointers(texts.size() + 1, nullptr);
    // Only a string that is not const gives the writable pointers execv takes.
    std::transform(texts.begin(), texts.end(), pointers.begin(),
                   // cppcheck-suppress constParameterReference
                   [](std::string &text) { return text.data(); });
    return pointers;
}

int exit_status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void adopt_orphans() {
    static bool const adopting = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    static_cast<void>(adopting);
}

namespace {

// The process's state as the kernel shows it: 'S' while it sleeps, as it does
// once it waits for input, and 'Z' once it has ended.
char state_of(pid_t process) {
    auto const status = read_file("/proc/" + std::to_string(process) + "/stat").value_or("");
    auto const end_of_name = status.rfind(") ");
    return end_of_name == std::string::npos ? 'Z' : status.at(end_of_name + 2);
}

} // namespace

void wait_until_asleep(pid_t process) {
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        if (auto const state = state_of(process); state == 'S' || state == 'Z') {
            return;
        }
        usleep(1'000);
    }
    throw std::runtime_error("the tool neither sleeps nor ends");
}

} // namespace mk_vpn_key::testing
