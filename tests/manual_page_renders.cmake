# SPDX-License-Identifier: MIT
# Fails when groff has anything to say about the manual page named by
# MANUAL_PAGE, with every warning turned on.
# Skipped, with the reason, where groff is not installed.
find_program(GROFF groff)
if(NOT GROFF)
    message(STATUS "skipped: groff is not installed")
    return()
endif()
execute_process(COMMAND "${GROFF}" -man -ww -z "${MANUAL_PAGE}"
    RESULT_VARIABLE result ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff -man -ww -z ${MANUAL_PAGE} (status ${result}):\n${warnings}")
endif()
