# SPDX-License-Identifier: MIT
# What every Debian cross compiler here shares: the compiler named by its
# target triple (cross_triple, set by the file that includes this one), and
# its own sysroot, /usr/<triple>, for headers and libraries. The programs it
# builds run through binfmt_misc and qemu-user, which finds the target's
# C library where QEMU_LD_PREFIX says: the same sysroot (the presets set it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER "${cross_triple}-g++")
set(CMAKE_FIND_ROOT_PATH "/usr/${cross_triple}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
