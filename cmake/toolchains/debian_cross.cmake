# SPDX-License-Identifier: MIT
# What every Debian cross compiler here shares: the compiler named by its
# target triple (cross_triple, set by the file that includes this one), and
# its own sysroot, /usr/<triple>, for headers and libraries. The programs it
# builds run through binfmt_misc and qemu-user, and name the sysroot's loader
# (cross_loader, set with cross_triple) and libraries themselves. qemu-user's
# QEMU_LD_PREFIX would find them too, but it also sends every absolute path
# that the sysroot holds, the root directory among them, into the sysroot,
# which a program that walks its way from the root directory must not see.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER "${cross_triple}-g++")
set(CMAKE_FIND_ROOT_PATH "/usr/${cross_triple}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=/usr/${cross_triple}/lib/${cross_loader} -Wl,-rpath,/usr/${cross_triple}/lib")
