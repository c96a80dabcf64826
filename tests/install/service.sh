#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The packaged kvbench.service: systemd-analyze verify finds no fault in it
# with the package's files in place (its program where ExecStart says), and
# its command line, run as systemd would run it with no options file, serves
# the page: the address line on standard output (the journal), the token kept
# in the state directory with mode 0600 and the same after a restart, and
# SIGTERM's exit status one the unit counts as success. systemd itself does
# not run here; this is as near as the test gets.
#   service.sh OUT_DIR VERSION [ARCH [SUITE]]
# With SUITE the command runs in a root of that suite (as deb.sh's does).
set -uo pipefail
. "$(dirname "$0")/common.sh"
out=$1 version=$2
need dpkg-deb systemd-analyze
arch=${3:-$(dpkg --print-architecture)} suite=${4:-}
deb=$out/kvbench_${version}_$arch.deb
[ -f "$deb" ] || { fail "no $deb: the package_build test failed"; finish; }
root=$scratch/root
dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x failed"; finish; }
unit=$root/usr/lib/systemd/system/kvbench.service
[ -f "$unit" ] || { fail "the package has no /usr/lib/systemd/system/kvbench.service"; finish; }

# verify loads the unit's dependencies (sysinit.target, network.target ...)
# from the root too: this machine's units stand in for the target system's.
[ -d /usr/lib/systemd/system ] || skip "no systemd units on this machine to verify against"
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
report=$(systemd-analyze verify --man=no --root="$root" kvbench.service 2>&1)
status=$?
[ "$status" -eq 0 ] && [ -z "$report" ] || fail "systemd-analyze verify (status $status):"$'\n'"$report"

# The unit's own settings, as systemd reads them.
setting() { sed -n "s/^$1=//p" "$unit"; }
default_args=$(setting Environment | sed -n 's/^"KVBENCH_ARGS=\(.*\)"$/\1/p')
exec_start=$(setting ExecStart)
state_dir=/var/lib/$(setting StateDirectory)
success=" $(setting SuccessExitStatus) "
[ -n "$default_args" ] || fail "the unit sets no default KVBENCH_ARGS"
[[ $exec_start == "/usr/bin/kvbench "*'$KVBENCH_ARGS'* ]] || fail "ExecStart is not /usr/bin/kvbench with \$KVBENCH_ARGS: $exec_start"
[[ $exec_start == *"--token-file $state_dir/"* ]] || fail "the token file is not in the state directory $state_dir: $exec_start"
[[ $default_args == *"--serve 127.0.0.1:"* ]] || fail "without an options file the page is not on loopback: $default_args"
[ "$(setting WorkingDirectory)" = "$state_dir" ] || fail "the working directory is not the state directory: '$(setting WorkingDirectory)'"

# The command line with this test's paths and a free port (tests run side by
# side), run in the state directory; $KVBENCH_ARGS splits at blanks, as
# systemd splits an unquoted $VAR.
state=$scratch/state
mkdir -m 0700 "$state"
line=${exec_start//\$KVBENCH_ARGS/$default_args}
line=${line//$state_dir\//$state/}
line=$(sed 's/--serve \([0-9.]*\):[0-9]*/--serve \1:0/' <<<"$line")
read -ra argv <<<"$line"
argv[0]=$root/usr/bin/kvbench
if [ -n "$suite" ]; then
  suite_dir=$(suite_root "$suite" "$deb") || { fail "no $suite root for the package: $(tail -n 5 "$scratch/plan")"; finish; }
  run=$(root_runner "$suite_dir" "$arch")
else
  run=$(runner_for "$arch")
fi

start() { # N : starts the service's command; its address line in $scratch/out.N
  : >"$scratch/out.$1"
  (cd "$state" && exec setsid $run "${argv[@]}" </dev/null >"$scratch/out.$1" 2>"$scratch/err.$1") &
  pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q '^kvbench: bench page at ' "$scratch/out.$1" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "run $1 printed no address line on standard output: $(cat "$scratch/out.$1" "$scratch/err.$1")"
  return 1
}
stop() { # N : SIGTERM, as systemctl stop sends it
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [[ $success == *" $status "* ]] || fail "run $1 ended with status $status on SIGTERM, which the unit counts as a failure (SuccessExitStatus=$success)"
}
token_of() { sed -n 's/^kvbench: bench page at http:.*\/#token=\([0-9a-f]*\)$/\1/p' "$scratch/out.$1"; }

if start 1; then
  stop 1
  token=$(token_of 1)
  [ -n "$token" ] || fail "run 1's address line has no token: $(cat "$scratch/out.1")"
  [ -f "$state/token" ] || fail "no token file in the state directory"
  [ "$(stat -c %a "$state/token")" = 600 ] || fail "the token file has mode $(stat -c %a "$state/token"), not 600"
  [ "$(cat "$state/token")" = "$token" ] || fail "the token file holds another token than the address line's"
  if start 2; then
    stop 2
    [ "$(token_of 2)" = "$token" ] || fail "after a restart the token changed: $(token_of 2), was $token"
  fi
fi
finish
