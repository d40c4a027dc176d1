# SPDX-License-Identifier: MIT
# Fails unless the binary named by BINARY needs no shared library but the C
# library (and the dynamic loader that comes with it).
# Skipped, with the reason, where readelf is not installed.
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
list(REMOVE_ITEM needed "libc.so.6")
if(needed)
    message(FATAL_ERROR "${BINARY} needs more than the C library: ${needed}")
endif()
message(STATUS "${BINARY} needs only the C library")
