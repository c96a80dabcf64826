#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Another architecture's package does what this machine's build does: its
# binary, run through qemu-user-static (or binfmt_misc), prints the same
# --version and --list, writes the same port bytes for a --sim --run script
# (the trace's address and byte columns; the times are the machine's own),
# and decodes that trace the same.
#   foreign.sh DEB NATIVE_KVBENCH
set -uo pipefail
. "$(dirname "$0")/common.sh"
deb=$1 native=$2
need dpkg dpkg-deb
[ -f "$deb" ] || { fail "no $deb"; finish; }
[ -x "$native" ] || { fail "no $native to compare with"; finish; }
arch=$(deb_arch "$deb")
run=$(runner_for "$arch") || exit $?
root=$scratch/root
dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x failed"; finish; }
bin=$root/usr/bin/kvbench
script=$(dirname "$0")/sim_run.kvs

same() { # what, then the two outputs' files
  cmp -s "$2" "$3" || fail "$arch: $1 differs from the native build's:"$'\n'"$(diff "$3" "$2" | head -n 20)"
}
$run "$bin" --version >"$scratch/version.$arch" 2>&1 || fail "$arch: --version failed"
"$native" --version >"$scratch/version.native" 2>&1
same --version "$scratch/version.$arch" "$scratch/version.native"
$run "$bin" --list >"$scratch/list.$arch" 2>&1 || fail "$arch: --list failed"
"$native" --list >"$scratch/list.native" 2>&1
same --list "$scratch/list.$arch" "$scratch/list.native"

# No terminal: the step log goes to standard output.
$run "$bin" --sim --run "$script" --trace "$scratch/trace.$arch" </dev/null >"$scratch/log.$arch" 2>&1 ||
  fail "$arch: --sim --run failed: $(tail -n 5 "$scratch/log.$arch")"
"$native" --sim --run "$script" --trace "$scratch/trace.native" </dev/null >"$scratch/log.native" 2>&1 ||
  fail "native --sim --run failed: $(tail -n 5 "$scratch/log.native")"
for m in "$arch" native; do cut -d' ' -f2- "$scratch/trace.$m" >"$scratch/bytes.$m"; done
[ -s "$scratch/bytes.native" ] || fail "the native trace is empty"
same "the --sim --run trace" "$scratch/bytes.$arch" "$scratch/bytes.native"

$run "$bin" --decode "$scratch/trace.native" >"$scratch/decode.$arch" 2>&1 || fail "$arch: --decode failed"
"$native" --decode "$scratch/trace.native" >"$scratch/decode.native" 2>&1
same "--decode" "$scratch/decode.$arch" "$scratch/decode.native"
finish
