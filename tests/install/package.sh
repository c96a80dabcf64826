#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package from the build folder into OUT_DIR, as
# scripts/package does, for the tests that look into it.
#   package.sh CPACK BUILD_DIR OUT_DIR
set -uo pipefail
. "$(dirname "$0")/common.sh"
cpack=$1 build=$2 out=$3
need dpkg-deb dpkg-shlibdeps file
rm -rf "$out"
"$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "cpack -G DEB failed"; }
finish
