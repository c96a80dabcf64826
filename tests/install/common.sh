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
trap "${KV_KEEP_SCRATCH:+:} rm -rf \"\$scratch\"" EXIT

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

# A root of SUITE holding every package apt would install with DEB on an
# empty system of that suite and architecture (a private apt state:
# scripts/suite-root apt), unpacked, kvbench itself left out; kept under
# build-roots/ (KV_ROOTS) for the next run with the same plan. Prints its
# path; apt's plan is in $scratch/plan. Needs root, for chroot.
suite_root() { # SUITE DEB
  local suite=$1 deb arch conf sim inst=() p name version parch files=() f key dir q
  deb=$(realpath "$2")
  arch=$(deb_arch "$deb")
  conf=$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/suite-root" apt "$suite" "$arch") || return 1
  sim=$(APT_CONFIG=$conf apt-get -s install "$deb" 2>&1) || { echo "$sim" >"$scratch/plan"; return 2; }
  echo "$sim" >"$scratch/plan"
  # "Inst NAME (VERSION ARCHIVE... [ARCH])", and " []" after it for a
  # package that another's install breaks for a while.
  mapfile -t inst < <(sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([^]]*\)\]).*/\1 \2 \3/p' <<<"$sim" | grep -v '^kvbench ')
  [ $((${#inst[@]} + 1)) -eq "$(grep -c '^Inst ' <<<"$sim")" ] || return 3
  key=$(printf '%s\n' "${inst[@]}" | sha256sum | cut -c1-16)
  dir=${KV_ROOTS:-$(dirname "${BASH_SOURCE[0]}")/../../build-roots}/run-$suite-$arch
  if [ "$(cat "$dir/.kvbench-plan" 2>/dev/null)" != "$key" ]; then
    APT_CONFIG=$conf apt-get -qq install -y --download-only "$deb" >"$scratch/download.log" 2>&1 || return 4
    for p in "${inst[@]}"; do
      read -r name version parch <<<"$p"
      files+=("$(dirname "$conf")/archives/${name}_${version//:/%3a}_$parch.deb")
    done
    rm -rf "$dir.new" "$dir"
    # /usr merged, as every system of these suites is: a package's /lib and
    # /bin land in /usr through the links, as dpkg puts them there.
    mkdir -p "$dir.new/usr/bin" "$dir.new/usr/sbin" "$dir.new/usr/lib" "$dir.new/usr/lib64" "$dir.new/proc" "$dir.new/tmp" "$dir.new/dev"
    for f in bin sbin lib lib64; do ln -s "usr/$f" "$dir.new/$f"; done
        for f in "${files[@]}"; do
      dpkg-deb --fsys-tarfile "$f" | tar -x --keep-directory-symlink -C "$dir.new" || return 5
    done
    q=$(runner_for "$arch")
    [ -z "$q" ] || cp "$(command -v "$q")" "$dir.new/usr/bin/" || return 6
    echo "$key" >"$dir.new/.kvbench-plan"
    mv "$dir.new" "$dir"
  fi
  # The scratch folders of runs since ended (root_runner's mount points).
  local tmp=${TMPDIR:-/tmp} d
  for d in "$dir$tmp"/kvbench-test.*; do
    [ -d "$d" ] && [ ! -e "${d#"$dir"}" ] && rmdir "$d" 2>/dev/null
  done
  realpath "$dir"
}

# The command prefix that runs a program of the root's architecture inside
# ROOT, with this test's scratch folder at the same path there (a binary
# unpacked in it runs on the root's libraries). Each step execs the next, so
# the prefix's process is the program's: a signal sent to it reaches it.
root_runner() { # ROOT ARCH
  local q
  q=$(runner_for "$2") || return 1
  echo "$(realpath "$(dirname "${BASH_SOURCE[0]}")")/in_root.sh $1 $scratch ${q:+/usr/bin/$q}"
}
