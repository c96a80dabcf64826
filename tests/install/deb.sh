#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The .deb's control fields, its files, the unpacked binary run, and its
# udev reload when installed.
#   deb.sh OUT_DIR VERSION SOURCE_DIR
set -uo pipefail
. "$(dirname "$0")/common.sh"
out=$1 version=$2 src=$3
need dpkg dpkg-deb
arch=$(dpkg --print-architecture)
deb=$out/kvbench_${version}_$arch.deb
[ -f "$deb" ] || { fail "no $deb: the package_build test failed"; finish; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kvbench ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = electronics ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# Computed from the binary's shared libraries: the terminal, USB and FTDI,
# GPIO, sound capture, WAV, PNG and FFT.
for lib in libc6 libncurses6 libusb-1.0-0 libftdi1-2 libgpiod2 libasound2 libsndfile1 libpng16-16 libkissfft-float131; do
  grep -qE "(^|, )$lib( |,|\$)" <<<"$(field Depends)" || fail "Depends lacks $lib: '$(field Depends)'"
done
info=$(dpkg-deb -I "$deb") || fail "dpkg-deb -I failed"
for script in postinst postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "no executable $script in: $info"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x failed"; finish; }
files=(usr/bin/kvbench usr/share/man/man1/kvbench.1.gz usr/share/bash-completion/completions/kvbench
       usr/share/doc/kvbench/README.md usr/share/doc/kvbench/doc/listen-sweep.png usr/share/doc/kvbench/changelog.gz)
for rule in "$src"/contrib/udev/*.rules; do files+=("usr/lib/udev/rules.d/${rule##*/}"); done
for f in "${files[@]}"; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done

got=$("$root/usr/bin/kvbench" --version) || fail "the unpacked kvbench --version failed"
[[ $got == "kvbench $version "* ]] || fail "the unpacked kvbench --version printed: $got"
got=$("$root/usr/bin/kvbench" --help) || fail "the unpacked kvbench --help failed"
[[ $got == "Usage: kvbench "* ]] || fail "the unpacked kvbench --help printed: $got"
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$root/usr/share/man/man1/kvbench.1.gz" 2>&1 | grep -q '^NAME' ||
    fail "man -l cannot show the packaged manual page"
fi

# The maintainer scripts, against a udevadm, getent and groupadd that record
# their calls (getent knows no group gpio): they make the group; without
# udev running they leave udev alone; with it (a socket at /run/udev/control,
# made in a mount namespace of this test's own) they reload the rules.
ctl=$scratch/control
dpkg-deb -e "$deb" "$ctl" || fail "dpkg-deb -e failed"
mkdir -p "$scratch/bin"
for tool in udevadm getent groupadd; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n%s\n' "$tool" "$([ $tool = getent ] && echo 'exit 2')" >"$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done
export CALLS=$scratch/calls.log
makes_group="getent group gpio
groupadd --system gpio"
run_script() { PATH=$scratch/bin:$PATH sh "$ctl/$1" "$2" || fail "$1 $2 failed"; }
if [ ! -S /run/udev/control ]; then
  run_script postinst configure
  run_script postrm remove
  [ "$(cat "$CALLS")" = "$makes_group" ] ||
    fail "without udev running the scripts called:"$'\n'"$(cat "$CALLS")"$'\n'"expected:"$'\n'"$makes_group"
fi
: >"$CALLS"
if unshare --mount true 2>/dev/null; then
  unshare --mount sh -c '
    mount -t tmpfs kvbench-test /run && mkdir /run/udev &&
    perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Local => \"/run/udev/control\", Listen => 1) or die"  &&
    PATH="$1/bin:$PATH" sh "$2/postinst" configure && PATH="$1/bin:$PATH" sh "$2/postrm" remove' \
    udev "$scratch" "$ctl" || fail "postinst/postrm with udev running failed"
  expected="$makes_group
udevadm control --reload-rules
udevadm trigger --action=change --subsystem-match=usb --subsystem-match=gpio --subsystem-match=ppdev
udevadm control --reload-rules"
  [ "$(cat "$CALLS")" = "$expected" ] ||
    fail "with udev running postinst+postrm called:"$'\n'"$(cat "$CALLS")"$'\n'"expected:"$'\n'"$expected"
else
  echo "no mount namespace here (needs root): the scripts' udev reload is not exercised"
fi
finish
