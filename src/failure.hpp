// SPDX-License-Identifier: MIT
#pragma once

#include "fixed_text.hpp"

#include <string_view>

namespace mk_vpn_key {

inline constexpr std::size_t path_capacity = 255;

// What went wrong, for the one line that main prints: what failed, the path
// it failed on (empty when no file is involved) and why.
struct failure {
    std::string_view action;
    fixed_text<path_capacity> path;
    fixed_text<127> reason;
};

[[nodiscard]] failure make_failure(std::string_view action, std::string_view path,
                                   std::string_view reason) noexcept;

// The reason is the system's text for error_number.
[[nodiscard]] failure make_system_failure(std::string_view action, std::string_view path,
                                          int error_number) noexcept;

} // namespace mk_vpn_key
