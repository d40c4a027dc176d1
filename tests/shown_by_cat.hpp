// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace mk_vpn_key::testing {

// The bytes as coreutils' cat -vT shows them, tabs included: an oracle for
// what the tool must show of them at a terminal.
std::string shown_by_cat(std::string_view bytes);

} // namespace mk_vpn_key::testing
