# SPDX-License-Identifier: MIT
# For the checks on the tool's binary: BINARY, or the binary that
# MK_VPN_KEY_TOOL in the environment names, as for the tool tests. Sets
# tool_binary to its path and tool_binary_text to what readelf, given the
# options, prints of it; where readelf is not installed, says that the check
# is skipped and leaves tool_binary_text unset.
include("${CMAKE_CURRENT_LIST_DIR}/skip_test.cmake")

macro(read_tool_binary)
    set(tool_binary "${BINARY}")
    if(NOT "$ENV{MK_VPN_KEY_TOOL}" STREQUAL "")
        set(tool_binary "$ENV{MK_VPN_KEY_TOOL}")
    endif()
    unset(tool_binary_text)
    find_program(READELF readelf)
    if(NOT READELF)
        skip_note("readelf (binutils) is not installed")
    else()
        execute_process(COMMAND "${READELF}" ${ARGN} "${tool_binary}"
            OUTPUT_VARIABLE tool_binary_text RESULT_VARIABLE tool_binary_result)
        if(NOT tool_binary_result EQUAL 0)
            message(FATAL_ERROR "readelf could not read ${tool_binary}")
        endif()
    endif()
endmacro()
