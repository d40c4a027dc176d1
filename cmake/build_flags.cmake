# SPDX-License-Identifier: MIT
#
# Every flag this project adds to the compiler and the linker, each kind in one
# place, on one interface target that the core passes on to all that links it.
# They go on targets, never into CMAKE_CXX_FLAGS, so that the CXXFLAGS,
# CPPFLAGS and LDFLAGS a packager exports still reach every compile and link.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(MK_VPN_KEY_SANITIZE
    "Instrument everything with AddressSanitizer and UBSan (checks that need a plain binary are left out)"
    OFF)
option(MK_VPN_KEY_FUZZ "Build the libFuzzer target fuzz-keyfile, with the core instrumented (needs clang)" OFF)
if(MK_VPN_KEY_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "MK_VPN_KEY_FUZZ needs clang for libFuzzer; configure with the fuzz preset")
    endif()
    # The fuzzer's checks rely on AddressSanitizer to catch a write past a run.
    set(MK_VPN_KEY_SANITIZE ON CACHE BOOL "" FORCE)
endif()

add_library(mk-vpn-key-build-flags INTERFACE)

target_compile_options(mk-vpn-key-build-flags INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
# Names reserved for the implementation: clang holds the rule as it compiles,
# at no cost, where clang-tidy would look at every name in every header.
target_compile_options(mk-vpn-key-build-flags INTERFACE
    $<$<CXX_COMPILER_ID:Clang>:-Wreserved-identifier -Wreserved-macro-identifier>)

# Hardening: the binary guards a secret, so every protection the toolchain
# offers is on by default.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported()
foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "MK_VPN_KEY_HAS${flag}" result)
    check_cxx_compiler_flag(${flag} ${result})
    if(${result})
        target_compile_options(mk-vpn-key-build-flags INTERFACE ${flag})
    endif()
endforeach()
# Fortified C library calls need optimisation, and would hide calls from the
# sanitizers. A level the packager chose is left as it is.
if(NOT MK_VPN_KEY_SANITIZE AND NOT "${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    target_compile_definitions(mk-vpn-key-build-flags INTERFACE
        $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
target_link_options(mk-vpn-key-build-flags INTERFACE LINKER:-z,relro,-z,now)
# libstdc++ 15 and later check bounds without optimisation by calling into
# its shared library, which the tool must not need. Checks that the packager
# asks for are kept.
if(NOT "${CMAKE_CXX_FLAGS}" MATCHES "_GLIBCXX_ASSERTIONS")
    if("${CMAKE_CXX_FLAGS}" MATCHES "(^| )-O0( |$)")
        target_compile_definitions(mk-vpn-key-build-flags INTERFACE _GLIBCXX_NO_ASSERTIONS)
    else()
        target_compile_definitions(mk-vpn-key-build-flags INTERFACE
            $<$<CONFIG:Debug>:_GLIBCXX_NO_ASSERTIONS>)
    endif()
endif()

if(MK_VPN_KEY_SANITIZE)
    set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
    target_compile_options(mk-vpn-key-build-flags INTERFACE ${sanitizers} -fno-omit-frame-pointer)
    target_link_options(mk-vpn-key-build-flags INTERFACE ${sanitizers})
endif()
if(MK_VPN_KEY_FUZZ)
    # Coverage for the fuzzer on everything it calls; it links its own main.
    target_compile_options(mk-vpn-key-build-flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
