#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# lintian finds nothing in the .deb beyond the tags listed here with why.
#   lintian.sh OUT_DIR VERSION SANITIZED
set -uo pipefail
. "$(dirname "$0")/common.sh"
out=$1 version=$2 sanitized=$3
[ "$sanitized" = OFF ] || skip "a sanitized build is not packaged for use (it lacks the hardening flags lintian checks)"
need lintian dpkg
deb=$out/kvbench_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { fail "no $deb: the package_build test failed"; finish; }
# no-copyright-file: the project has no license yet, and a copyright file
# without one would claim what nobody has decided.
left=no-copyright-file
lintian --fail-on error,warning,info --info --pedantic --suppress-tags "$left" "$deb" ||
  fail "lintian reports the tags above: fix them, or list one with why in tests/install/lintian.sh"
finish
