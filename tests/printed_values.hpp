// SPDX-License-Identifier: MIT
#pragma once

// How a failure shows the tool's enums: by name, rather than as the bytes of
// an object that GoogleTest knows nothing of.

#include "key_file.hpp"
#include "key_input.hpp"

#include <ostream>

namespace mk_vpn_key {

inline void PrintTo(key_problem problem, std::ostream *out) {
    switch (problem) {
    case key_problem::none:
        *out << "key_problem::none";
        return;
    case key_problem::too_long:
        *out << "key_problem::too_long";
        return;
    case key_problem::nul_byte:
        *out << "key_problem::nul_byte";
        return;
    case key_problem::scrambles_to_zero:
        *out << "key_problem::scrambles_to_zero";
        return;
    case key_problem::scrambles_to_newline:
        *out << "key_problem::scrambles_to_newline";
        return;
    }
    *out << "key_problem " << static_cast<int>(problem);
}

inline void PrintTo(input_kind kind, std::ostream *out) {
    switch (kind) {
    case input_kind::seekable_file:
        *out << "input_kind::seekable_file";
        return;
    case input_kind::packets:
        *out << "input_kind::packets";
        return;
    case input_kind::byte_stream:
        *out << "input_kind::byte_stream";
        return;
    }
    *out << "input_kind " << static_cast<int>(kind);
}

} // namespace mk_vpn_key
