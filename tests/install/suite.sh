#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A package installs on an empty system of its Debian suite and runs there:
# `apt-get -s install` of the .deb in a private apt state of that suite and
# architecture with nothing installed (nothing on this machine changes), then
# every package apt would install with it unpacked into a root of their own,
# where the package's binary (through qemu-user-static for another
# architecture) prints the same --version and --list as this machine's
# build, and a --sim --sweep writes the same port bytes (the trace's address
# and byte columns; the times are the machine's own).
#   suite.sh DEB SUITE NATIVE_KVBENCH
# Prints how many packages apt installs and their sizes. Needs root (the
# root is entered with chroot) and the mirror this machine's apt sources name.
set -uo pipefail
. "$(dirname "$0")/common.sh"
deb=$(realpath "$1") suite=$2 native=$3
need dpkg-deb apt-get chroot unshare
[ "$(id -u)" -eq 0 ] || skip "entering the root needs root"
[ -f "$deb" ] || { fail "no $deb"; finish; }
[ -x "$native" ] || { fail "no $native to compare with"; finish; }
arch=$(deb_arch "$deb")
what="$suite $arch"
root=$(suite_root "$suite" "$deb")
case $? in
  0) ;;
  2) fail "$what: ${deb##*/} does not install on an empty system:"$'\n'"$(cat "$scratch/plan")"; finish ;;
  *) fail "$what: no root for ${deb##*/} (scripts/suite-root, apt's plan or its download failed): $(tail -n 5 "$scratch/plan" "$scratch/download.log" 2>/dev/null)"; finish ;;
esac
grep -q "^Inst kvbench " "$scratch/plan" || fail "$what: apt would not install kvbench itself:"$'\n'"$(cat "$scratch/plan")"
echo "$what: ${deb##*/} installs $(grep -c '^Inst ' "$scratch/plan") packages on an empty system," \
  "$(du -sb --exclude=qemu-\*-static "$root" | cut -f1 | numfmt --to=iec-i)B unpacked"
pkg=$scratch/pkg
dpkg-deb -x "$deb" "$pkg" || { fail "$what: cannot unpack ${deb##*/}"; finish; }
run=$(root_runner "$root" "$arch") || exit $?

same() { # what, then the two outputs' files
  cmp -s "$2" "$3" || fail "$what: $1 differs from the native build's:"$'\n'"$(diff "$3" "$2" | head -n 20)"
}
for opt in --version --list; do
  $run "$pkg/usr/bin/kvbench" "$opt" </dev/null >"$scratch/out.suite" 2>&1 || fail "$what: $opt failed: $(cat "$scratch/out.suite")"
  "$native" "$opt" >"$scratch/out.native" 2>&1
  same "$opt" "$scratch/out.suite" "$scratch/out.native"
done
sweep=(--sim --sweep 1 --dwell 10ms --pause 10ms)
$run "$pkg/usr/bin/kvbench" "${sweep[@]}" --trace "$scratch/sweep.suite" </dev/null >"$scratch/log.suite" 2>&1 ||
  fail "$what: --sim --sweep failed: $(tail -n 5 "$scratch/log.suite")"
"$native" "${sweep[@]}" --trace "$scratch/sweep.native" </dev/null >"$scratch/log.native" 2>&1 ||
  fail "native --sim --sweep failed: $(tail -n 5 "$scratch/log.native")"
for m in suite native; do cut -d' ' -f2- "$scratch/sweep.$m" >"$scratch/bytes.$m" 2>/dev/null; done
[ -s "$scratch/bytes.native" ] || fail "the native sweep's trace is empty"
same "the --sim --sweep trace" "$scratch/bytes.suite" "$scratch/bytes.native"
finish
