#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The .deb's control fields, its files, the unpacked binary run, what its
# installation does (the service's user and groups, the udev reload, no
# service enabled), and nothing left after dpkg -r or --purge.
#   deb.sh OUT_DIR VERSION SOURCE_DIR [ARCH [SUITE]]
# VERSION is the package's (0.1, or 0.1+deb13 for one built against a Debian
# release). ARCH (default this machine's) names the package; another
# architecture's binary runs through qemu-user-static. With SUITE the binary
# runs in a root of that suite holding what apt installs with the package
# (common.sh's suite_root), else on this machine's libraries.
set -uo pipefail
. "$(dirname "$0")/common.sh"
out=$1 version=$2 src=$3
need dpkg dpkg-deb
arch=${4:-$(dpkg --print-architecture)} suite=${5:-}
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
# sound capture, WAV, PNG and FFT; adduser for the postinst's addgroup.
for lib in libc6 libncurses6 libusb-1.0-0 libftdi1-2 libasound2 libsndfile1 libpng16-16 libkissfft-float131 adduser; do
  # Debian 13 renamed the libraries whose ABI has a time_t in it (t64).
  grep -qE "(^|, )$lib(t64)?( |,|\$)" <<<"$(field Depends)" || fail "Depends lacks $lib: '$(field Depends)'"
done
# GPIO goes through the kernel's character device, with no library.
! grep -q gpiod <<<"$(field Depends)" || fail "Depends names libgpiod: '$(field Depends)'"
info=$(dpkg-deb -I "$deb") || fail "dpkg-deb -I failed"
# dpkg -r leaves a package as "config-files" when it has a conffile or a
# postrm (which a purge must run): this one has neither, so nothing is left.
for left in postrm conffiles; do
  ! grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\*? +$left( |\$)" <<<"$info" ||
    fail "the package has a $left, so dpkg -r leaves it as config-files: $info"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x failed"; finish; }
doc=usr/share/doc/kvbench
files=(usr/bin/kvbench usr/share/man/man1/kvbench.1.gz usr/share/bash-completion/completions/kvbench
       $doc/README.md.gz $doc/HACKING.md.gz $doc/doc/install.md.gz $doc/doc/listen.md.gz
       $doc/doc/outputs/README.md.gz $doc/doc/listen-sweep.png $doc/changelog.gz $doc/copyright
       usr/lib/systemd/system/kvbench.service usr/share/lintian/overrides/kvbench)
for rule in "$src"/contrib/udev/*.rules; do files+=("usr/lib/udev/rules.d/${rule##*/}"); done
if command -v avr-gcc >/dev/null 2>&1; then
  files+=(usr/share/kvbench/firmware/kvbench-bridge-atmega328p.hex usr/share/kvbench/firmware/kvbench-bridge-atmega2560.hex)
fi
for f in "${files[@]}"; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
# Policy 12.3: documentation over 4 kB is gzip-compressed, the copyright file
# never; the pages' links hold in the package, to a page or its .gz.
while read -r f; do
  case $f in *.gz|*.png|*/copyright) ;; *) fail "/$f is not compressed";; esac
done < <(cd "$root" && find "$doc" -type f -size +4k)
while read -r page; do
  while read -r link; do
    target=$(dirname "$root/$doc/$page")/$link
    [ -e "$target" ] || [ -e "$target.gz" ] || fail "the packaged /$doc/$page links $link, which the package lacks"
  done < <(zcat -f "$root/$doc/$page" | grep -oE '\]\([^)#:]+\)' | sed 's/^](//; s/)$//')
done < <(cd "$root/$doc" && find . -name '*.md' -o -name '*.md.gz' | sed 's|^\./||')
zcat "$root/$doc/doc/listen.md.gz" >"$scratch/listen.md" || fail "/$doc/doc/listen.md.gz does not unpack"
grep -qF '](listen-sweep.png)' "$scratch/listen.md" || fail "the packaged doc/listen.md does not link listen-sweep.png beside it"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$root/$doc/copyright" ||
  fail "/$doc/copyright is not in the machine-readable format"
grep -qx 'License: GPL-3+' "$root/$doc/copyright" || fail "/$doc/copyright names no GPL-3+ licence"

if [ -n "$suite" ]; then
  suite_dir=$(suite_root "$suite" "$deb") || { fail "no $suite root for the package: $(tail -n 5 "$scratch/plan")"; finish; }
  run=$(root_runner "$suite_dir" "$arch")
else
  run=$(runner_for "$arch")
fi
got=$($run "$root/usr/bin/kvbench" --version) || fail "the unpacked kvbench --version failed"
[[ $got == "kvbench ${version%%+*} "* ]] || fail "the unpacked kvbench --version printed: $got"
got=$($run "$root/usr/bin/kvbench" --help) || fail "the unpacked kvbench --help failed"
[[ $got == "Usage: kvbench "* ]] || fail "the unpacked kvbench --help printed: $got"
if command -v man >/dev/null 2>&1; then
  # Read whole, not piped to grep -q: under pipefail an early grep exit fails man.
  MANWIDTH=80 man -l "$root/usr/share/man/man1/kvbench.1.gz" >"$scratch/man.txt" 2>&1
  grep -q '^NAME' "$scratch/man.txt" || fail "man -l cannot show the packaged manual page"
fi

# The maintainer scripts, against a udevadm, systemctl, deb-systemd-invoke,
# getent, addgroup and adduser that record their calls and keep a user and
# group database of their own, on a PATH of nothing else, so a tool a script
# calls without a stand-in here fails instead of changing this machine. Each
# case runs in a mount namespace of this test's own with an empty /run, and
# "running" puts udev's control socket and systemd's /run/systemd/system in it.
ctl=$scratch/control
dpkg-deb -e "$deb" "$ctl" || fail "dpkg-deb -e failed"
for script in postinst prerm; do
  [ -x "$ctl/$script" ] || fail "the package has no executable $script"
done
! grep -vhE '^[[:space:]]*#' "$ctl"/* | grep -qE '\benable\b|deb-systemd-helper|update-rc.d|invoke-rc.d' ||
  fail "a maintainer script enables the service"
mkdir -p "$scratch/bin"
stub() { # NAME BODY : a tool that records its call, then runs BODY
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n%s\n' "$1" "$2" >"$scratch/bin/$1"
  chmod +x "$scratch/bin/$1"
}
stub udevadm ''
stub systemctl ''
stub deb-systemd-invoke ''
stub getent 'while read -r known; do [ "$known" != "$1 $2" ] || exit 0; done <"$USERDB"; exit 2'
stub addgroup 'eval "name=\${$#}"; echo "group $name" >>"$USERDB"'
# adduser --system ... --group NAME makes the user and its group; adduser USER GROUP joins.
stub adduser 'eval "name=\${$#}"; case " $* " in *" --system "*) printf "passwd %s\ngroup %s\n" "$name" "$name" >>"$USERDB";; esac'
export CALLS=$scratch/calls.log USERDB=$scratch/userdb
# A fresh Debian system has lp, plugdev, dialout and audio, no gpio; once
# installed, gpio and the user kvbench exist too.
declare -A userdb=([fresh]=$'group lp\ngroup plugdev\ngroup dialout\ngroup audio'
                   [installed]=$'group lp\ngroup plugdev\ngroup dialout\ngroup audio\ngroup gpio\npasswd kvbench\ngroup kvbench')
makes_all="getent group gpio
addgroup --system --quiet gpio
getent passwd kvbench
adduser --system --group --home /var/lib/kvbench --no-create-home --quiet kvbench
getent group lp
adduser --quiet kvbench lp
getent group plugdev
adduser --quiet kvbench plugdev
getent group gpio
adduser --quiet kvbench gpio
getent group dialout
adduser --quiet kvbench dialout
getent group audio
adduser --quiet kvbench audio"
makes_none="getent group gpio
getent passwd kvbench"
udev_reload="udevadm control --reload-rules
udevadm trigger --action=change --subsystem-match=usb --subsystem-match=tty --subsystem-match=gpio --subsystem-match=ppdev"
daemon_reload="systemctl --system daemon-reload"
# what | system | users | script and arguments | the calls, one a line
cases=(
  "a first install|plain|fresh|postinst configure|$makes_all"
  "an upgrade|plain|installed|postinst configure 0.1|$makes_none"
  "a removal|plain|installed|prerm remove|"
  "a first install|running|fresh|postinst configure|$makes_all
$udev_reload
$daemon_reload"
  "an upgrade|running|installed|postinst configure 0.1|$makes_none
$udev_reload
$daemon_reload
deb-systemd-invoke restart kvbench.service"
  "a removal|running|installed|prerm remove|deb-systemd-invoke stop kvbench.service"
  "an upgrade's prerm|running|installed|prerm upgrade 0.2|"
)
if unshare --mount true 2>/dev/null; then
  for c in "${cases[@]}"; do
    IFS='|' read -r what system users command expected <<<"$c"
    expected=${c##*|}
    printf '%s\n' "${userdb[$users]}" >"$USERDB"
    : >"$CALLS"
    read -ra words <<<"$command"
    unshare --mount /bin/sh -c '
      mount -t tmpfs kvbench-test /run || exit 1
      if [ "$1" = running ]; then
        mkdir -p /run/udev /run/systemd/system &&
        perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Local => \"/run/udev/control\", Listen => 1) or die" || exit 1
      fi
      bin=$2 script=$3; shift 3
      PATH=$bin /bin/sh "$script" "$@"' \
      case "$system" "$scratch/bin" "$ctl/${words[0]}" "${words[@]:1}" ||
      fail "$command on $what ($system) failed: $(cat "$CALLS")"
    [ "$(cat "$CALLS")" = "$expected" ] ||
      fail "$command on $what ($system) called:"$'\n'"$(cat "$CALLS")"$'\n'"expected:"$'\n'"$expected"
  done
else
  echo "no mount namespace here (needs root): the maintainer scripts are not run"
fi

# dpkg -i, then dpkg -r (and again with --purge), into a root and a database
# of this test's own (the postinst run in place, against the recording tools
# above): the service is installed and not enabled (no link in /etc), and the
# package is gone afterwards, not left as "config-files".
admin=$scratch/admin
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$scratch/inst"
: >"$admin/status"; : >"$admin/available"
dpkg_here() {
  PATH=$scratch/bin:$PATH dpkg --admindir="$admin" --instdir="$scratch/inst" --log=/dev/null \
    --force-script-chrootless --force-not-root --force-depends --force-architecture "$@" >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg $* failed"; }
}
for remove in -r --purge; do
  printf '%s\n' "${userdb[fresh]}" >"$USERDB"
  dpkg_here -i "$deb"
  [ -x "$scratch/inst/usr/bin/kvbench" ] || fail "dpkg -i did not install /usr/bin/kvbench"
  [ -f "$scratch/inst/usr/lib/systemd/system/kvbench.service" ] || fail "dpkg -i did not install kvbench.service"
  [ ! -e "$scratch/inst/etc" ] || fail "dpkg -i put something in /etc: $(cd "$scratch/inst" && find etc)"
  dpkg_here $remove kvbench
  state=$(dpkg-query --admindir="$admin" -W -f='${db:Status-Status}' kvbench 2>/dev/null)
  [ -z "$state" ] || [ "$state" = not-installed ] || fail "after dpkg $remove the package is '$state'"
  [ -z "$(cd "$scratch/inst" && find . -type f)" ] || fail "dpkg $remove left files: $(cd "$scratch/inst" && find . -type f)"
done
finish
