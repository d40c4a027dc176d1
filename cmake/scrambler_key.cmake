# SPDX-License-Identifier: MIT
# The scrambler key is a build setting: every program that writes or reads key
# files must be built with the same value, so a bad value stops the configure
# step instead of producing a tool whose files nothing else can read.
#
# Included by the top-level CMakeLists.txt, or run on its own to check a value:
#   cmake -DMK_VPN_KEY_SCRAMBLER_KEY=... -P cmake/scrambler_key.cmake

set(MK_VPN_KEY_SCRAMBLER_KEY_LENGTH 30)

function(check_scrambler_key value)
    string(LENGTH "${value}" length)
    if(NOT length EQUAL MK_VPN_KEY_SCRAMBLER_KEY_LENGTH)
        message(FATAL_ERROR
            "MK_VPN_KEY_SCRAMBLER_KEY must be exactly ${MK_VPN_KEY_SCRAMBLER_KEY_LENGTH} "
            "printable ASCII characters other than the space; it has ${length} characters")
    endif()
    # [!-~] is every printable ASCII character but the space.
    if(NOT value MATCHES "^[!-~]+$")
        message(FATAL_ERROR
            "MK_VPN_KEY_SCRAMBLER_KEY must be exactly ${MK_VPN_KEY_SCRAMBLER_KEY_LENGTH} "
            "printable ASCII characters other than the space; it holds another character")
    endif()
endfunction()

# Writes the value as a list of byte values, so that no character of it needs
# quoting or escaping in C++.
function(write_scrambler_key_header value header)
    string(HEX "${value}" hex)
    string(REGEX REPLACE "(..)" "0x\\1, " bytes "${hex}")
    file(CONFIGURE OUTPUT "${header}" CONTENT [=[
// Generated from the build setting MK_VPN_KEY_SCRAMBLER_KEY; do not edit.
#pragma once

#include <array>

namespace mk_vpn_key::setting {

inline constexpr std::array<unsigned char, 31> scrambler_key{@bytes@0x00};

} // namespace mk_vpn_key::setting
]=] @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND NOT CMAKE_PARENT_LIST_FILE)
    check_scrambler_key("${MK_VPN_KEY_SCRAMBLER_KEY}")
endif()
