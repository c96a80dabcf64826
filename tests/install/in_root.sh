#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command in a root of another suite (tests/install/common.sh's
# suite_root), in a mount namespace of its own: /proc, /dev/null, the
# terminal (/dev/tty, /dev/pts) and the folder DIR (a test's scratch) at the
# same paths inside; in the same working
# folder when it is inside DIR, else in /. Each step execs the next, so this
# process becomes the command (a signal sent to it reaches the command).
#   in_root.sh ROOT DIR COMMAND...
root=$1 dir=$2
shift 2
case $PWD/ in "$dir"/*) wd=$PWD ;; *) wd=/ ;; esac
# The mount points.
mkdir -p "$root/dev/pts" "$root/proc" && touch "$root/dev/null" "$root/dev/tty" || exit 1
exec unshare --mount --propagation private sh -c '
  root=$1 dir=$2 wd=$3
  shift 3
  mount -t proc proc "$root/proc" && mount --bind /dev/null "$root/dev/null" &&
    mount --bind /dev/pts "$root/dev/pts" && { [ ! -e /dev/tty ] || mount --bind /dev/tty "$root/dev/tty"; } &&
    mkdir -p "$root$dir" && mount --bind "$dir" "$root$dir" && exec unshare --root="$root" --wd="$wd" "$@"' \
  sh "$root" "$dir" "$wd" "$@"
