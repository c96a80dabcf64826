# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-compiles for armhf with Debian's toolchain (crossbuild-essential-armhf) and
# the armhf libraries installed beside the native ones (scripts/setup armhf).
set(KV_CROSS_TRIPLET arm-linux-gnueabihf)
set(KV_DEB_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
