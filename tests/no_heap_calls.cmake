# SPDX-License-Identifier: MIT
# Fails if the binary named by BINARY calls a function that takes memory from
# the heap for its caller: the tool's own code takes none. What a C library
# function that the tool calls takes inside, and gives back, is the library's
# own business (valgrind's memcheck sees that it gives back all of it).
# MK_VPN_KEY_TOOL in the environment names another binary, as for the tool
# tests. Skipped, with the reason, where readelf is not installed.
include("${CMAKE_CURRENT_LIST_DIR}/read_tool_binary.cmake")
read_tool_binary(--dyn-syms --wide)
if(NOT DEFINED tool_binary_text)
    return()
endif()
# The functions it would import: the allocators, those that hand back memory
# for the caller to free, and C++'s operator new.
string(REGEX MATCHALL
    " UND (malloc|calloc|realloc|reallocarray|free|aligned_alloc|posix_memalign|memalign|valloc|pvalloc|strdup|strndup|asprintf|vasprintf|getline|getdelim|open_memstream|realpath|_Zn[wa][a-zA-Z0-9_]*)[@ \n]"
    allocating "${tool_binary_text}")
if(allocating)
    list(TRANSFORM allocating REPLACE "^ UND (.*).$" "\\1")
    message(FATAL_ERROR "${tool_binary} takes memory from the heap itself: ${allocating}")
endif()
message(STATUS "${tool_binary} calls no function that takes memory from the heap for it")
