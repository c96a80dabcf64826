# SPDX-License-Identifier: GPL-3.0-or-later
# Shared by the install tests; each is run by ctest, which counts exit status
# 77 as skipped.

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; failed=1; }
failed=0
finish() { exit "$failed"; }

need() { # tool... : skip unless every tool is on PATH
  local t
  for t; do command -v "$t" >/dev/null 2>&1 || skip "$t is not installed (scripts/setup installs it)"; done
}

# The options `kvbench --help` lists, one a line: every --name in the head of
# an option line (the part before the gap that starts its description).
help_options() { # kvbench
  LC_ALL=C "$1" --help | sed -n 's/^[[:blank:]]\{1,\}\(-[^[:blank:]].*\)$/\1/p' |
    sed 's/   *.*//' | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u
}

# A scratch folder removed at exit.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvbench-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The Debian architecture a .deb is for, and a way to run its binary here:
# directly when this machine runs that architecture's programs (its own, or
# another through binfmt_misc), else through qemu-user-static.
deb_arch() { dpkg-deb -f "$1" Architecture; }
runner_for() { # ARCH : prints the command prefix (empty for none)
  local arch=$1 q
  [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
  case $arch in
    arm64) q=aarch64 ;;
    armhf|armel) q=arm ;;
    *) q=$arch ;;
  esac
  if [ "$(cat "/proc/sys/fs/binfmt_misc/qemu-$q" 2>/dev/null | head -n 1)" = enabled ]; then return 0; fi
  command -v "qemu-$q-static" >/dev/null 2>&1 || skip "qemu-$q-static is not installed (scripts/setup $arch installs it)"
  echo "qemu-$q-static"
}
