# SPDX-License-Identifier: MIT
# Fails when groff has anything to say about the manual page named by
# MANUAL_PAGE, with every warning turned on.
# Skipped, with the reason, where groff is not installed.
find_program(GROFF groff)
if(NOT GROFF)
    message(STATUS "skipped: groff is not installed")
    return()
endif()
# A page whose first line is '\" t has tables, which man runs through tbl.
file(STRINGS "${MANUAL_PAGE}" first_line LIMIT_COUNT 1)
set(preprocessors "")
if(first_line MATCHES "^'\\\" t")
    set(preprocessors -t)
endif()
# Rendered for a terminal, as man does, and not with -z: some warnings, a
# table wider than the line among them, come only as the output is made.
execute_process(COMMAND "${GROFF}" ${preprocessors} -man -Tutf8 -ww "${MANUAL_PAGE}"
    RESULT_VARIABLE result ERROR_VARIABLE warnings OUTPUT_QUIET)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR
        "groff ${preprocessors} -man -Tutf8 -ww ${MANUAL_PAGE} (status ${result}):\n${warnings}")
endif()
