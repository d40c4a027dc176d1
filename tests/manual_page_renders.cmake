# SPDX-License-Identifier: MIT
# Fails when groff has anything to say about the manual page named by
# MANUAL_PAGE, with every warning turned on.
# Skipped, with the reason, where groff is not installed.
include("${CMAKE_CURRENT_LIST_DIR}/manual_page_script.cmake")
find_program(GROFF groff)
read_manual_page_or_skip(GROFF "groff is not installed")
# man runs a page through tbl when its first line is '\" t; without that
# line, a table is shown as its source.
set(preprocessors "")
if(page MATCHES "^'\\\\\" t\n")
    set(preprocessors -t)
elseif(page MATCHES "\n\\.TS\n")
    message(FATAL_ERROR "${MANUAL_PAGE} has a table but no first line '\\\" t")
endif()
# Rendered for a terminal, as man does, and not with -z: some warnings, a
# table wider than the line among them, come only as the output is made.
execute_process(COMMAND "${GROFF}" ${preprocessors} -man -Tutf8 -ww "${MANUAL_PAGE}"
    RESULT_VARIABLE result ERROR_VARIABLE warnings OUTPUT_QUIET)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR
        "groff ${preprocessors} -man -Tutf8 -ww ${MANUAL_PAGE} (status ${result}):\n${warnings}")
endif()
