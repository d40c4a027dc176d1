# SPDX-License-Identifier: MIT
# Fails when GENERATOR, run on the Unicode Character Database in UCD_DIRECTORY,
# writes anything but the committed TABLE.
# Skipped, with the reason, where the database is not installed.
include("${CMAKE_CURRENT_LIST_DIR}/skip_test.cmake")
if(NOT EXISTS "${UCD_DIRECTORY}/DerivedAge.txt")
    skip_test("${UCD_DIRECTORY} holds no Unicode Character Database")
endif()
execute_process(COMMAND python3 "${GENERATOR}" "${UCD_DIRECTORY}"
    RESULT_VARIABLE result OUTPUT_VARIABLE made ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${GENERATOR} (status ${result}):\n${errors}")
endif()
file(READ "${TABLE}" committed)
if(NOT made STREQUAL committed)
    message(FATAL_ERROR "${TABLE} is not what ${GENERATOR} makes of ${UCD_DIRECTORY}")
endif()
