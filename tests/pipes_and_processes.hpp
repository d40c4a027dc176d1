// SPDX-License-Identifier: MIT
#pragma once

// The checked system calls, pipes and processes that the runners share: a
// failure of the test's own plumbing throws, and fails the case that met it.

#include <string>
#include <sys/types.h>
#include <vector>

namespace mk_vpn_key::testing {

[[noreturn]] void fail_with_errno(std::string const &what);
void check(bool ok, std::string const &what);

struct pipe_pair {
    int read_end = -1;
    int write_end = -1;
};

pipe_pair make_pipe();
void set_non_blocking(int descriptor);
std::string read_to_end(int descriptor);

struct pseudo_terminal {
    int controller = -1;
    std::string terminal_name;
};

pseudo_terminal open_pseudo_terminal();

// The writable pointers that execve takes, ending in a null pointer.
std::vector<char *> pointers_to(std::vector<std::string> &texts);
// A wait status as a shell gives it: 128 + the signal for a process killed by one.
int exit_status_of(int status);
// What a wrapper started and left behind when it died comes back to this
// process, rather than to init, so that it can be reaped here.
void adopt_orphans();
// Waits until the process sleeps or has ended: what it wrote before then is on
// its way to the reader.
void wait_until_asleep(pid_t process);

} // namespace mk_vpn_key::testing
