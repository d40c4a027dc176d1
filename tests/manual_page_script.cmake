# SPDX-License-Identifier: MIT
# The start that the scripts checking a manual page share: they need one
# program, and the page named by MANUAL_PAGE.

include("${CMAKE_CURRENT_LIST_DIR}/skip_test.cmake")

# Reads MANUAL_PAGE into the variable page. Where the program found in the
# variable named PROGRAM_VARIABLE is missing, ends the calling script
# instead, as skipped with the reason: a macro, so that its return() does.
macro(read_manual_page_or_skip program_variable missing_reason)
    if(NOT ${program_variable})
        skip_test("${missing_reason}")
    endif()
    file(READ "${MANUAL_PAGE}" page)
endmacro()
