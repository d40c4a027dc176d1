# SPDX-License-Identifier: MIT
# The tool built on musl, the other C library Debian ships (musl-tools). musl's
# compiler wrapper is for C only, so g++ takes its specs, which swap glibc's
# headers, start files and library for musl's, and is given back the C++
# headers. Only those headers are used: the tool links nothing from the C++
# library, which exists for glibc alone. They test glibc's version with
# __GLIBC_PREREQ, which musl does not define: no glibc version is there.
set(CMAKE_CXX_COMPILER g++)
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpversion
    OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpmachine
    OUTPUT_VARIABLE gcc_target OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "-gnu" "-musl" musl_target "${gcc_target}")
string(JOIN " " CMAKE_CXX_FLAGS_INIT
    "-specs=/usr/lib/${musl_target}/musl-gcc.specs"
    "-isystem /usr/include/c++/${gcc_version}"
    "-isystem /usr/include/${gcc_target}/c++/${gcc_version}"
    "'-D__GLIBC_PREREQ(major,minor)=0'")
