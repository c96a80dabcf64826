# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-compiles for armhf with Debian's toolchain (crossbuild-essential-armhf) and
# the armhf libraries installed beside the native ones (scripts/setup armhf).
set(KV_CROSS_TRIPLET arm-linux-gnueabihf)
set(KV_DEB_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
# GCC notes at every std::map use that GCC 7.1 changed how such arguments
# pass on ARM (-Wpsabi): a note about old binaries, none of which this links.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
