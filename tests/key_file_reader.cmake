# SPDX-License-Identifier: MIT
# Builds READER from the key file reader printed in the manual page
# MANUAL_PAGE, as a user would copy it, with the scrambler key given in hex
# as SCRAMBLER_KEY_HEX; C_COMPILER compiles it with every warning an error.
# Skipped, with the reason, where no C compiler was found.
file(REMOVE "${READER}" "${READER}.c")
include("${CMAKE_CURRENT_LIST_DIR}/manual_page_script.cmake")
read_manual_page_or_skip(C_COMPILER "no C compiler (cc) is installed")
set(begin_mark ".\\\" read-vpn-key.c begins\n")
set(end_mark ".\\\" read-vpn-key.c ends\n")
string(FIND "${page}" "${begin_mark}" begin)
string(FIND "${page}" "${end_mark}" end)
if(begin EQUAL -1 OR end LESS begin)
    message(FATAL_ERROR "${MANUAL_PAGE}: no program between \"${begin_mark}\" and \"${end_mark}\"")
endif()
string(LENGTH "${begin_mark}" mark_length)
math(EXPR begin "${begin} + ${mark_length}")
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${page}" ${begin} ${length} program)
if("\n${program}" MATCHES "\n[.']")
    message(FATAL_ERROR "${MANUAL_PAGE}: a request or comment inside the program")
endif()

# What the page's escapes show. Any other escape would make the program that
# a reader sees differ from the one compiled here.
string(ASCII 1 backslash_placeholder)
string(REPLACE "\\e" "${backslash_placeholder}" program "${program}")
string(REPLACE "\\-" "-" program "${program}")
string(REPLACE "\\(aq" "'" program "${program}")
string(REPLACE "\\&" "" program "${program}")
if(program MATCHES "\\\\")
    message(FATAL_ERROR "${MANUAL_PAGE}: an escape in the program that this test cannot read")
endif()
string(REPLACE "${backslash_placeholder}" "\\" program "${program}")
file(WRITE "${READER}.c" "${program}")

# Every character as a hexadecimal escape, so that none needs quoting.
string(REGEX REPLACE "(..)" "\\\\x\\1" key_literal "${SCRAMBLER_KEY_HEX}")
execute_process(
    COMMAND "${C_COMPILER}" -std=c89 -pedantic-errors -Wall -Wextra -Werror
            "-DMK_VPN_KEY_SCRAMBLER_KEY=\"${key_literal}\"" -o "${READER}" "${READER}.c"
    RESULT_VARIABLE result ERROR_VARIABLE diagnostics OUTPUT_VARIABLE diagnostics)
if(NOT result EQUAL 0 OR NOT diagnostics STREQUAL "")
    message(FATAL_ERROR "${C_COMPILER} ${READER}.c (status ${result}):\n${diagnostics}")
endif()
