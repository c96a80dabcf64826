# SPDX-License-Identifier: GPL-3.0-or-later
# The cross build on Debian's multiarch layout: the target's libraries live in
# /usr/lib/TRIPLET beside the native ones, its headers in /usr/include(/TRIPLET),
# so there is no sysroot; CMake and pkg-config look in the target's folders only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KV_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KV_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The rest is for the project's own configure; a check's scratch project (a
# try_compile, in this same process) must not point pkg-config at its folder.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(in_try_compile)
  return()
endif()

set(pc_dirs /usr/lib/${KV_CROSS_TRIPLET}/pkgconfig /usr/share/pkgconfig)
# libftdi1-dev cannot be installed beside the native one (it is not
# Multi-Arch: same): without the target's, the build takes the header from the
# native package and links the target's runtime library (libftdi1-2:ARCH)
# through a .so link and a .pc file of its own.
set(ftdi_runtime /usr/lib/${KV_CROSS_TRIPLET}/libftdi1.so.2)
if(NOT EXISTS /usr/lib/${KV_CROSS_TRIPLET}/pkgconfig/libftdi1.pc AND EXISTS ${ftdi_runtime})
  set(own ${CMAKE_BINARY_DIR}/cross-libftdi1)
  file(MAKE_DIRECTORY ${own})
  file(CREATE_LINK ${ftdi_runtime} ${own}/libftdi1.so SYMBOLIC)
  file(WRITE ${own}/libftdi1.pc "\
Name: libftdi1
Description: libftdi1 for ${KV_DEB_ARCH}: the native header, the ${KV_DEB_ARCH} runtime library
Requires: libusb-1.0
Version: 1.5
Libs: -L${own} -lftdi1
Cflags: -I/usr/include/libftdi1
")
  list(PREPEND pc_dirs ${own})
endif()
string(REPLACE ";" ":" pc_path "${pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
