# SPDX-License-Identifier: MIT
# Fails unless the binary named by BINARY needs no shared library but the C
# library and the dynamic loader that comes with it, which some platforms name
# as needed too: ld-linux*.so.* (glibc), ld64.so.* (glibc on s390x and
# ppc64), and libc.so or ld-musl-* (musl, whose loader is its C library).
# MK_VPN_KEY_TOOL in the environment names another binary, as for the tool
# tests. Skipped, with the reason, where readelf is not installed.
include("${CMAKE_CURRENT_LIST_DIR}/read_tool_binary.cmake")
read_tool_binary(--dynamic)
if(NOT DEFINED tool_binary_text)
    return()
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${tool_binary_text}")
list(TRANSFORM needed REPLACE "Shared library: \\[([^]]*)\\]" "\\1")
list(FILTER needed EXCLUDE REGEX
    "^(libc\\.so\\.6|libc\\.so|ld-linux[^/]*\\.so\\.[0-9]+|ld64\\.so\\.[0-9]+|ld-musl-[^/]*\\.so\\.[0-9]+)$")
if(needed)
    message(FATAL_ERROR "${tool_binary} needs more than the C library: ${needed}")
endif()
message(STATUS "${tool_binary} needs only the C library")
