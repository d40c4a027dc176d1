# SPDX-License-Identifier: MIT
# Fails unless the binary named by BINARY needs no shared library but the C
# library and the dynamic loader that comes with it, which some platforms name
# as needed too: ld-linux*.so.* (glibc), ld64.so.* (glibc on s390x and
# ppc64), and libc.so or ld-musl-* (musl, whose loader is its C library).
# MK_VPN_KEY_TOOL in the environment names another binary, as for the tool
# tests. Skipped, with the reason, where readelf is not installed.
if(NOT "$ENV{MK_VPN_KEY_TOOL}" STREQUAL "")
    set(BINARY "$ENV{MK_VPN_KEY_TOOL}")
endif()
find_program(READELF readelf)
if(NOT READELF)
    message(STATUS "skipped: readelf (binutils) is not installed")
    return()
endif()
execute_process(COMMAND "${READELF}" --dynamic "${BINARY}"
    OUTPUT_VARIABLE dynamic_section RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf could not read ${BINARY}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic_section}")
list(TRANSFORM needed REPLACE "Shared library: \\[([^]]*)\\]" "\\1")
list(FILTER needed EXCLUDE REGEX
    "^(libc\\.so\\.6|libc\\.so|ld-linux[^/]*\\.so\\.[0-9]+|ld64\\.so\\.[0-9]+|ld-musl-[^/]*\\.so\\.[0-9]+)$")
if(needed)
    message(FATAL_ERROR "${BINARY} needs more than the C library: ${needed}")
endif()
message(STATUS "${BINARY} needs only the C library")
