// SPDX-License-Identifier: MIT
// Other programs run as oracles: their output for given bytes.

#include "program_output.hpp"

#include "pipes_and_processes.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mk_vpn_key::testing {

// Runs a program to its end on bytes prepared beforehand and returns what it printed. The parent
// forks, drains the pipe and only then reaps the child, because a child with more output than the
// pipe holds would block if it were waited for first. Any end but exit status 0 becomes an
// exception, including the 127 of a failed exec.
std::string output_of(std::vector<std::string> arguments, std::string_view bytes) {
    // The bytes are in a file before the program starts, so that neither side
    // can wait for the other.
    int const input = memfd_create("bytes", MFD_CLOEXEC);
    std::array<int, 2> output{};
    if (input < 0 || pipe2(output.data(), O_CLOEXEC) != 0 ||
        write(input, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        lseek(input, 0, SEEK_SET) != 0) {
        throw std::runtime_error("cannot hand the bytes to " + arguments[0]);
    }
    auto const pointers = pointers_to(arguments);
    pid_t const child = fork();
    if (child == 0) {
        // The duplicates lack the close-on-exec flag, so they survive execv while the originals
        // close.
        dup2(input, STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        execv(pointers.front(), pointers.data());
        _exit(127);
    }
    close(input);
    // The pipe reports end of file only when no write end is open, this copy included.
    close(output[1]);
    std::string shown = read_to_end(output[0]);
    close(output[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(arguments[0] + " failed");
    }
    return shown;
}

std::string shown_by_cat(std::string_view bytes) {
    return output_of({"/bin/cat", "-vT"}, bytes);
}

} // namespace mk_vpn_key::testing
