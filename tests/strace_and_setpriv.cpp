// SPDX-License-Identifier: MIT
#include "strace_and_setpriv.hpp"

#include "file_system.hpp"

#include <unistd.h>

namespace mk_vpn_key::testing {

run_options traced(run_options options, std::vector<std::string> const &strace_arguments,
                   std::string const &trace_file) {
    options.wrapper = {"/usr/bin/strace", "-o", trace_file.empty() ? "/dev/null" : trace_file};
    options.wrapper.insert(options.wrapper.end(), strace_arguments.begin(), strace_arguments.end());
    options.wrapper.emplace_back("--");
    // LeakSanitizer cannot run under a tracer.
    options.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    return options;
}

bool running_as_root() {
    return geteuid() == 0;
}

void run_as_user(run_options &options, uid_t user, std::string const &scratch) {
    auto const id = std::to_string(user);
    for (std::string const &argument :
         {std::string("/usr/bin/setpriv"), "--reuid=" + id, "--regid=" + id,
          std::string("--clear-groups"), std::string("--")}) {
        options.wrapper.push_back(argument);
    }
    options.program = copy_tool_into(scratch);
}

} // namespace mk_vpn_key::testing
