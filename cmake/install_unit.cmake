# SPDX-License-Identifier: GPL-3.0-or-later
# Installs kvbench.service (kv_unit) with its ExecStart naming the program in
# this install's bindir: /usr/bin from the package, /usr/local/bin from a
# source install, whatever prefix `cmake --install --prefix` was given.
cmake_path(ABSOLUTE_PATH kv_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE OUTPUT_VARIABLE bindir)
file(READ "${kv_unit}" unit)
string(REPLACE "\nExecStart=/usr/bin/kvbench " "\nExecStart=${bindir}/kvbench " unit "${unit}")
file(WRITE "${kv_unit_copy}" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${kv_unit_copy}")
