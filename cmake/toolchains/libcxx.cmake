# SPDX-License-Identifier: MIT
# clang with LLVM's C++ library, libc++, instead of GCC's: GoogleTest must then
# be built from source the same way (MK_VPN_KEY_GTEST_SOURCE).
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
