#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The bash completion offers every option --help lists, board numbers after
# --list, --board and --sweep, files after each FILE option, folders after each
# DIR option, the scales after --frequency-axis, and the devices
# of a fixture tree (KVBENCH_COMPLETION_ROOT) after --ftdi=, --gpio and
# --listen.
#   completion.sh KVBENCH COMPLETION_FILE
set -uo pipefail
. "$(dirname "$0")/common.sh"
kvbench=$1 script=$2
bc=/usr/share/bash-completion/bash_completion
[ -r "$bc" ] || skip "bash-completion is not installed (scripts/setup installs it)"

# Completes the last of the words as bash splits a command line (an "=" or
# a ":" is a word of its own) and prints the candidates sorted, one a line.
# After a ":" they are what readline puts in place of the text after the
# last ":", as bash-completion trims them.
complete_words() {
  bash --norc --noprofile -c '
    . "$1"; . "$2"; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE=$1; prev=$1; shift
    for w; do
      if [[ $w == [=:] || $prev == [=:] ]]; then COMP_LINE+=$w; else COMP_LINE+=" $w"; fi
      prev=$w
    done
    COMP_POINT=${#COMP_LINE}
    _kvbench "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' complete "$bc" "$script" "$kvbench" "$@" | sort
}

expect() { # description, expected (one a line), words...
  local what=$1 expected=$2 got
  shift 2
  got=$(complete_words "$@")
  [ "$got" = "$expected" ] || fail "$what: 'kvbench $*<TAB>' offers [$(echo $got)], expected [$(echo $expected)]"
}

listed=$(help_options "$kvbench")
expect "every option of --help" "$listed" --
expect "options by prefix" "$(grep -- '^--ve' <<<"$listed")" --ve
boards=$(printf '%s\n' 0 1 2 3 4 5 6 7)
expect "boards after --list" "$boards" --list ''
expect "boards after --board" "$boards" --decode x.vcd --board ''
expect "boards after --board=" "$boards" --board = ''

cd "$scratch" && mkdir rec && touch rec/a.trace rec/b.vcd rec/c.wav || exit 1
recs=$(printf '%s\n' rec/a.trace rec/b.vcd rec/c.wav)
file_options=$(LC_ALL=C "$kvbench" --help | grep -oE -- '^ +--[a-z0-9-]+ FILE' | grep -oE -- '--[a-z0-9-]+')
grep -qx -- --trace <<<"$file_options" || fail "no FILE options found in --help: [$(echo $file_options)]"
for opt in $file_options; do
  expect "files after $opt" "$recs" "$opt" rec/
done
expect "files after --decode=" "rec/b.vcd" --decode = rec/b
dir_options=$(LC_ALL=C "$kvbench" --help | grep -oE -- '^ +--[a-z0-9-]+ DIR' | grep -oE -- '--[a-z0-9-]+')
grep -qx -- --compare <<<"$dir_options" || fail "no DIR options found in --help: [$(echo $dir_options)]"
for opt in $dir_options; do
  expect "folders after $opt" "rec" "$opt" re
done
expect "the scales after --frequency-axis" "$(printf '%s\n' linear log)" --frequency-axis ''
expect "boards after --sweep" "$boards" --sweep ''
expect "nothing after a plain option" "" --sim ''

# The devices of a machine of the test's own, as sysfs, procfs and /dev show them.
root=$scratch/machine
export KVBENCH_COMPLETION_ROOT=$root
usb() { # name vendor product bus address [serial]
  local d=$root/sys/bus/usb/devices/$1
  mkdir -p "$d" "$d:1.0" && echo "$2" >"$d/idVendor" && echo "$3" >"$d/idProduct" &&
    echo "$4" >"$d/busnum" && echo "$5" >"$d/devnum" || exit 1
  [ $# -lt 6 ] || echo "$6" >"$d/serial"
}
usb 1-1 0403 6014 1 4 FT5XYZ12
usb 1-2 0403 6001 1 7
usb 1-3 046d c52b 1 9 NOTFTDI
usb 2-1 0403 6010 2 3 "A B"
mkdir -p "$root/dev" "$root/proc/asound/card0/pcm0p" "$root/proc/asound/card1/pcm0c" "$root/proc/asound/card1/pcm0p" \
  "$root/proc/asound/card2/pcm0c" "$root/proc/asound/card2/pcm1c" && touch "$root/dev/gpiochip0" "$root/dev/gpiochip1" || exit 1
cat >"$root/proc/asound/cards" <<'CARDS'
 0 [PCH            ]: HDA-Intel - HDA Intel PCH
                      HDA Intel PCH at 0xf7f10000 irq 32
 1 [Device         ]: USB-Audio - USB Audio Device
                      C-Media Electronics Inc. USB Audio Device at usb-0000:00:14.0-2, full speed
 2 [Interface      ]: USB-Audio - Audio Interface
                      Some Audio Interface at usb-0000:00:14.0-3, high speed
CARDS

expect "FTDI adapters after --ftdi=" "$(printf '%s\n' d:1/7 d:2/3 s:0x0403:0x6014:FT5XYZ12)" --ftdi = ''
expect "an FTDI serial after --ftdi=s:VID:" "0x6014:FT5XYZ12" --ftdi = s : 0x0403 : 0x60
expect "the port address after a bare --ftdi" "" --ftdi ''
expect "GPIO chips after --gpio" "$(printf '%s\n' gpiochip0: gpiochip1:)" --gpio ''
expect "a GPIO chip after --gpio=" "gpiochip1:" --gpio = gpiochip1
expect "capture devices after --listen" "$(printf '%s\n' default plughw:1,0 plughw:2,0 plughw:2,1 wav:)" --listen ''
expect "a card's capture devices after --listen plughw:" "$(printf '%s\n' 2,0 2,1)" --listen plughw : 2
expect "WAV files after --listen wav:" "rec/c.wav" --listen wav : rec/c
expect "files after --listen=wav:" "$recs" --listen = wav : rec/
export KVBENCH_COMPLETION_ROOT=$scratch/nothing
expect "no FTDI adapter" "" --ftdi = ''
expect "no GPIO chip" "" --gpio ''
expect "no sound card" "$(printf '%s\n' default wav:)" --listen ''
finish
