# SPDX-License-Identifier: MIT
# 32-bit x86, with Debian's cross compiler (g++-i686-linux-gnu). The processor
# runs it natively, so its programs run on the i386 libraries that multiarch
# installs, and GoogleTest is multiarch's libgtest-dev:i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
