# SPDX-License-Identifier: MIT
# 64-bit ARM, with Debian's cross compiler (g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triple aarch64-linux-gnu)
set(cross_loader ld-linux-aarch64.so.1)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
