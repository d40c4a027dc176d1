// SPDX-License-Identifier: MIT
// The making of a failure from the tool's own reason or the system's.

#include "failure.hpp"

#include <cstring>

namespace mk_vpn_key {

failure make_failure(std::string_view action, std::string_view path,
                     std::string_view reason) noexcept {
    return failure{action, fixed_text<reported_path_capacity>(path), reason_text(reason), false};
}

failure make_system_failure(std::string_view action, std::string_view path,
                            int error_number) noexcept {
    return make_failure(action, path, std::strerror(error_number));
}

} // namespace mk_vpn_key
