// SPDX-License-Identifier: MIT
// The wrappers run before the tool: strace's arguments and the calls it
// traced, and setpriv to run the tool as another user.

#include "strace_and_setpriv.hpp"

#include "file_system.hpp"

#include <string_view>
#include <unistd.h>

namespace mk_vpn_key::testing {

// Builds the command prefix that goes before the tool. traced replaces any wrapper already there,
// while run_as_user appends to it, so a run that needs both must go through traced first: strace,
// its arguments and "--", then setpriv, its arguments and "--".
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

namespace {

// Splits strace's argument list at the commas outside quotes, brackets and
// braces.
std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> arguments;
    std::string argument;
    int depth = 0;
    bool quoted = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const character = text[at];
        if (quoted && character == '\\' && at + 1 < text.size()) {
            argument.append(text.substr(at, 2));
            ++at;
            continue;
        }
        if (character == '"') {
            quoted = !quoted;
        } else if (!quoted && (character == '(' || character == '[' || character == '{')) {
            ++depth;
        } else if (!quoted && (character == ')' || character == ']' || character == '}')) {
            --depth;
        } else if (!quoted && depth == 0 && character == ',') {
            arguments.push_back(argument);
            argument.clear();
            continue;
        }
        if (!argument.empty() || character != ' ') {
            argument.push_back(character);
        }
    }
    if (!argument.empty()) {
        arguments.push_back(argument);
    }
    return arguments;
}

} // namespace

std::vector<traced_call> read_trace(std::string const &path) {
    std::vector<traced_call> calls;
    auto const text = read_file(path).value_or("");
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        auto const line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        // strace pads the arguments' end to a column before " = ".
        auto const open = line.find('(');
        auto const equals = line.find(" = ", open);
        auto const close = line.find_last_not_of(' ', equals);
        if (open == std::string_view::npos || equals == std::string_view::npos ||
            line[close] != ')' || line.starts_with("---") || line.starts_with("+++")) {
            continue;
        }
        calls.push_back({std::string(line.substr(0, open)),
                         split_arguments(line.substr(open + 1, close - open - 1)),
                         std::string(line.substr(equals + 3))});
    }
    return calls;
}

int invocation_number(std::vector<traced_call> const &calls, std::size_t index) {
    int number = 0;
    for (std::size_t at = 0; at <= index && at < calls.size(); ++at) {
        number += calls[at].name == calls[index].name ? 1 : 0;
    }
    return number;
}

std::string describe(std::vector<traced_call> const &calls) {
    std::string text;
    for (auto const &call : calls) {
        text.append(call.name).append("(");
        for (std::size_t at = 0; at < call.arguments.size(); ++at) {
            text.append(at == 0 ? "" : ", ").append(call.arguments[at]);
        }
        text.append(") = ").append(call.result).append("\n");
    }
    return text;
}

void run_as_user(run_options &options, uid_t user, std::string const &scratch) {
    auto const id = std::to_string(user);
    // The user's number serves as the group too, and root's supplementary groups are dropped, as
    // they could still grant access.
    for (std::string const &argument :
         {std::string("/usr/bin/setpriv"), "--reuid=" + id, "--regid=" + id,
          std::string("--clear-groups"), std::string("--")}) {
        options.wrapper.push_back(argument);
    }
    options.program = copy_tool_into(scratch);
}

} // namespace mk_vpn_key::testing
