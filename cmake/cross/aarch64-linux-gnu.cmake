# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-compiles for arm64 with Debian's toolchain (crossbuild-essential-arm64) and
# the arm64 libraries installed beside the native ones (scripts/setup arm64).
set(KV_CROSS_TRIPLET aarch64-linux-gnu)
set(KV_DEB_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
