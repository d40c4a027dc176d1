// SPDX-License-Identifier: MIT
// Prints the C library's text for each error number given, a line each, as
// the tool's messages show it. Built as the tool is, so that the tool tests
// expect the texts of the C library that the tool runs on, not of their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

int main(int argc, char **argv) {
    std::span const arguments(argv, static_cast<std::size_t>(argc));
    auto const usage = [] {
        static_cast<void>(std::fputs("usage: error-text ERROR-NUMBER...\n", stderr));
        return 2;
    };
    if (arguments.size() < 2) {
        return usage();
    }
    for (char const *const argument : arguments.subspan(1)) {
        char *end = nullptr;
        long const number = std::strtol(argument, &end, 10);
        if (end == argument || *end != '\0') {
            return usage();
        }
        if (std::puts(std::strerror(static_cast<int>(number))) < 0) {
            return 1;
        }
    }
    return 0;
}
