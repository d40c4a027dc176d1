// SPDX-License-Identifier: MIT
#pragma once

// What runs before the tool: strace to trace its calls and inject faults,
// setpriv to run it as another user.

#include "tool_runner.hpp"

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

// Another user, for a test run as root: root passes over permission bits.
constexpr uid_t nobody = 65534;

// The user runs a copy of the tool in the case's scratch directory, which
// every user can reach, wherever the tool itself lies, after any wrapper that
// the run already has.
void run_as_user(run_options &options, uid_t user, std::string const &scratch);

} // namespace mk_vpn_key::testing
