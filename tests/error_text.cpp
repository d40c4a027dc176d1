// SPDX-License-Identifier: MIT
// Prints the C library's text for the error number given, as the tool's
// messages show it. Built as the tool is, so that the tool tests expect the
// texts of the C library that the tool runs on, not of their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

int main(int argc, char **argv) {
    std::span const arguments(argv, static_cast<std::size_t>(argc));
    char *end = nullptr;
    long const number = arguments.size() == 2 ? std::strtol(arguments[1], &end, 10) : 0;
    if (end == nullptr || *end != '\0') {
        static_cast<void>(std::fputs("usage: error-text ERROR-NUMBER\n", stderr));
        return 2;
    }
    return std::puts(std::strerror(static_cast<int>(number))) < 0 ? 1 : 0;
}
