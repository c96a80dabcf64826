#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# lintian finds nothing in the .deb, info and pedantic tags included. The
# package's override file passes over one tag at one file, and no more: the
# overridden tags are shown and must be exactly that one (the missing
# /etc/init.d script beside kvbench.service; the file says why).
#   lintian.sh OUT_DIR VERSION SANITIZED BUILD_TYPE [ARCH]
# Info tags fail a Release build's package, the one scripts/package ships
# (a misspelling only when the sources have the word); in another build's
# they are shown only: at -O2 code bytes and split string literals read as
# misspelt words (spelling-error-in-binary "lengH").
set -uo pipefail
. "$(dirname "$0")/common.sh"
out=$1 version=$2 sanitized=$3 build_type=$4
[ "$sanitized" = OFF ] || skip "a sanitized build is not packaged for use (it lacks the hardening flags lintian checks)"
need lintian dpkg
arch=${5:-$(dpkg --print-architecture)}
deb=$out/kvbench_${version}_$arch.deb
[ -f "$deb" ] || { fail "no $deb: the package_build test failed"; finish; }
report=$(lintian --fail-on error,warning --display-info --pedantic "$deb" 2>&1)
status=$?
grep -v '^running with root privileges' <<<"$report"
[ "$status" -eq 0 ] || fail "lintian reports the tags above: fix them"
# In a Release build an info tag fails too, but a misspelling lintian finds
# in the binary is one only if the sources have the word: a compiler stores
# a short literal as immediates in the code (" more (" as " mor" and "re ("),
# and another suite's compiler splits others.
if [ "$build_type" = Release ]; then
  sources=$(dirname "$0")/../../src
  while read -r line; do
    if [[ $line =~ ^I:\ [^:]*:\ spelling-error-in-binary\ ([^ ]+)\  ]]; then
      word=${BASH_REMATCH[1]}
      grep -rqw --include='*.cpp' --include='*.h' -- "$word" "$sources" || continue
    fi
    fail "lintian's info tag fails a Release package: $line"
  done < <(grep '^I: ' <<<"$report")
fi
# Shown, an overridden tag counts for --fail-on: a second run lists them.
shown=$(lintian --display-info --pedantic --show-overrides "$deb" 2>&1 | grep -E '^(N|O): ')
echo "$shown"
overridden=$(grep '^O: ' <<<"$shown")
expected="O: kvbench: package-supports-alternative-init-but-no-init.d-script [usr/lib/systemd/system/kvbench.service]"
[ "$overridden" = "$expected" ] ||
  fail "the overridden tags are not exactly the init.d one:"$'\n'"${overridden:-(none)}"$'\n'"expected:"$'\n'"$expected"
finish
