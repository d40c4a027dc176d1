// SPDX-License-Identifier: MIT
#pragma once

// What runs before the tool: strace to trace its calls and inject faults,
// setpriv to run it as another user.

#include "tool_runner.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mk_vpn_key::testing {

// Runs the tool under strace with the given filter and fault-injection
// arguments, strace's own output going to trace_file (discarded when empty).
run_options traced(run_options options, std::vector<std::string> const &strace_arguments,
                   std::string const &trace_file = "");

bool running_as_root();

// One call in a trace that strace wrote: its name, its arguments as strace
// shows them and what it returned ("0", "4", "-1 EIO (Input/output error)").
// An ordinary user's strace cannot read the tool's memory, as the tool makes
// itself not dumpable, and shows its strings and structures as addresses: a
// case picks a call by its name, its place in the trace and its descriptors.
struct traced_call {
    std::string name;
    std::vector<std::string> arguments;
    std::string result;
};

// The calls in the trace file, without strace's notes of signals and exits.
std::vector<traced_call> read_trace(std::string const &path);

// The first call at or after from that is_wanted takes, or calls.size().
template <typename Wanted>
std::size_t find_call(std::vector<traced_call> const &calls, std::size_t from,
                      Wanted const &is_wanted) {
    for (auto index = from; index < calls.size(); ++index) {
        if (is_wanted(calls[index])) {
            return index;
        }
    }
    return calls.size();
}

// The number of calls[index] among the calls of its name, which is how
// strace's inject=...:when= counts them.
int invocation_number(std::vector<traced_call> const &calls, std::size_t index);

// The calls one a line, for a failure to show what the trace held.
std::string describe(std::vector<traced_call> const &calls);

// Another user, for a test run as root: root passes over permission bits.
constexpr uid_t nobody = 65534;

// The user runs a copy of the tool in the case's scratch directory, which
// every user can reach, wherever the tool itself lies, after any wrapper that
// the run already has.
void run_as_user(run_options &options, uid_t user, std::string const &scratch);

} // namespace mk_vpn_key::testing
