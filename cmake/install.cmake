# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` puts where, and the Debian package made of it
# (`cpack -G DEB` in the build folder, or scripts/package).
include(GNUInstallDirs)

install(TARGETS kvbench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/kvbench.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Every rule in contrib/udev joins, whichever backend brought it.
file(GLOB KV_UDEV_RULES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/contrib/udev/*.rules)
install(FILES ${KV_UDEV_RULES} DESTINATION lib/udev/rules.d)
# The bridge's firmware for avrdude (firmware/), when this build made it.
if(KV_FIRMWARE_HEX)
  install(FILES ${KV_FIRMWARE_HEX} DESTINATION ${CMAKE_INSTALL_DATADIR}/kvbench/firmware)
endif()
# The bench page's service, where systemd looks for a package's units (the
# prefix's lib/systemd/system), naming the program where this install puts it.
install(CODE "set(kv_unit \"${PROJECT_SOURCE_DIR}/contrib/systemd/kvbench.service\")
  set(kv_unit_copy \"${PROJECT_BINARY_DIR}/contrib/kvbench.service\")
  set(kv_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/kvbench
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The README and HACKING.md, and the doc/ pages beside them as in the source
# tree, so that every relative link between them holds where they are installed.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/HACKING.md
  ${PROJECT_SOURCE_DIR}/cmake/deb/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB_RECURSE KV_DOC_PAGES CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/doc/*.md)
foreach(page IN LISTS KV_DOC_PAGES)
  get_filename_component(dir ${page} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${page} DESTINATION ${CMAKE_INSTALL_DOCDIR}/${dir})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/doc/listen-sweep.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)

set(KV_PACKAGE_MAINTAINER "kvbench maintainers <maintainers@users.noreply.c-seed-c42e1903.example>"
  CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvbench)
# The Debian release a package was built against, in its version (0.1+deb13):
# the packages for 12 and 13 differ, and 13's sorts after 12's.
set(KV_DEB_SUITE "" CACHE STRING "The Debian release the package is built against (12, 13); empty for none")
if(KV_DEB_SUITE)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}+deb${KV_DEB_SUITE})
else()
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
set(CPACK_PACKAGE_CONTACT ${KV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bench exerciser for Kestrelvision arcade sound boards")
set(CPACK_PACKAGE_DESCRIPTION "\
kvbench drives the sound boards of eight Kestrelvision arcade machines
over eight digital lines: the data lines of a PC parallel port (through
ppdev or raw I/O), an FTDI USB adapter in bit-bang mode, or eight GPIO
lines. Pick a board from a menu, then switch its sound inputs, fire timed
pulses and bursts and set multi-bit values from the keyboard, with every
input shown on an 80x25 text screen; or run a script or a sweep of every
sound unattended, with a JSON step log, while listening to the board
through an ALSA capture device to report which steps made a sound.
.
It records the port writes as a trace or a Value Change Dump, decodes
such recordings (its own or a logic analyzer's) from the board's side,
and prints each board's wiring sheet. A simulated port needs no board.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst makes the group gpio with addgroup.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# A cross build names its target (cmake/cross/); otherwise dpkg's own.
if(KV_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KV_DEB_ARCH})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# No postrm: udevd notices removed rules by itself (it checks the rules
# folders before it handles events), systemd forgets a removed unit at its
# next reload, and a package with neither a postrm nor a conffile leaves
# nothing behind on `dpkg -r`. The prerm (stopping the service) leaves with it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripping, compression, the changelog and the lintian override are Debian's
# forms; `cmake --install` leaves the files as they are.
set(CPACK_KV_STRIP ${CMAKE_STRIP})
set(CPACK_KV_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/prepare.cmake)
include(CPack)
