# SPDX-License-Identifier: MIT
# 64-bit IBM Z, big-endian, with Debian's cross compiler (g++-s390x-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_triple s390x-linux-gnu)
set(cross_loader ld64.so.1)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
