// SPDX-License-Identifier: MIT
// What went wrong, carried up to main as a value: the tool's functions
// return one of these instead of printing or exiting.
#pragma once

#include "fixed_text.hpp"

#include <string_view>

namespace mk_vpn_key {

inline constexpr std::size_t path_capacity = 255;
// A message may name a file beside the key file whose name is longer than the
// key file's own.
inline constexpr std::size_t reported_path_capacity = path_capacity + 32;
// Why something failed, in words: the system's text for an error, or the
// tool's own, which may name a number or a character.
inline constexpr std::size_t reason_capacity = 127;
using reason_text = fixed_text<reason_capacity>;

// What went wrong, for the one line that main prints: what failed, the path
// it failed on (empty when no file is involved) and why.
struct failure {
    std::string_view action;
    fixed_text<reported_path_capacity> path;
    reason_text reason;
    // Set once the new key file is in place: the old one is gone, whatever
    // failed afterwards.
    bool key_file_replaced = false;
};

[[nodiscard]] failure make_failure(std::string_view action, std::string_view path,
                                   std::string_view reason) noexcept;

// The reason is the system's text for error_number.
[[nodiscard]] failure make_system_failure(std::string_view action, std::string_view path,
                                          int error_number) noexcept;

} // namespace mk_vpn_key
