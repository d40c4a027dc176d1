// SPDX-License-Identifier: MIT
#pragma once

// Other programs run as oracles, such as cat -vT for what a terminal should
// show of some bytes.

#include <string>
#include <string_view>
#include <vector>

namespace mk_vpn_key::testing {

// What program, run with arguments (its name first) and the bytes on standard
// input, writes to standard output; an error when it fails.
std::string output_of(std::vector<std::string> arguments, std::string_view bytes);

// The bytes as coreutils' cat -vT shows them, tabs included: an oracle for
// what the tool must show of them at a terminal.
std::string shown_by_cat(std::string_view bytes);

} // namespace mk_vpn_key::testing
