# SPDX-License-Identifier: MIT
# How a test script says that it cannot run here. skip_note prints the
# reason, which the test's SKIP_REGULAR_EXPRESSION ("skipped: ") matches, and
# notes it in the file that MK_VPN_KEY_SKIP_NOTE names, for the list of
# skipped tests that the run ends with; skip_test does the same and ends the
# script that called it: a macro, so that its return() does.
function(skip_note reason)
    message(STATUS "skipped: ${reason}")
    if(NOT "$ENV{MK_VPN_KEY_SKIP_NOTE}" STREQUAL "")
        get_filename_component(directory "$ENV{MK_VPN_KEY_SKIP_NOTE}" DIRECTORY)
        get_filename_component(name "$ENV{MK_VPN_KEY_SKIP_NOTE}" NAME)
        string(REPLACE "%" "/" name "${name}")
        file(MAKE_DIRECTORY "${directory}")
        file(WRITE "$ENV{MK_VPN_KEY_SKIP_NOTE}" "${name}\t${reason}\n")
    endif()
endfunction()

macro(skip_test reason)
    skip_note("${reason}")
    return()
endmacro()
