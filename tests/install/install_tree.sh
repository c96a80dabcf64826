#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# `cmake --install` with DESTDIR puts each file where a Linux tool's files go,
# and nothing else; the installed binary runs.
#   install_tree.sh CMAKE BUILD_DIR SOURCE_DIR
set -uo pipefail
. "$(dirname "$0")/common.sh"
cmake=$1 build=$2 src=$3
dest=$scratch/dest

DESTDIR=$dest "$cmake" --install "$build" --prefix /usr >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "cmake --install failed"; finish; }

# Each file and the source it is a copy of (none for the binary, whose
# install may rewrite its run path).
declare -A want=(
  [usr/bin/kvbench]=
  [usr/share/man/man1/kvbench.1]=$src/doc/kvbench.1
  [usr/share/bash-completion/completions/kvbench]=$src/contrib/bash-completion/kvbench
  [usr/share/doc/kvbench/README.md]=$src/README.md
  [usr/share/doc/kvbench/HACKING.md]=$src/HACKING.md
  [usr/share/doc/kvbench/doc/listen-sweep.png]=$src/doc/listen-sweep.png
  [usr/share/doc/kvbench/copyright]=$src/cmake/deb/copyright
  [usr/lib/systemd/system/kvbench.service]=$src/contrib/systemd/kvbench.service
)
# Every page of doc/ goes beside the README as in the source tree, so the
# links between them hold; each relative link of the installed pages is there.
while read -r page; do
  want[usr/share/doc/kvbench/$page]=$src/$page
done < <(cd "$src" && find doc -name '*.md')
for rule in "$src"/contrib/udev/*.rules; do
  want[usr/lib/udev/rules.d/${rule##*/}]=$rule
done
# The bridge's firmware, where this build made it (avr-gcc installed).
for hex in "$build"/firmware/*.hex; do
  [ -f "$hex" ] && want[usr/share/kvbench/firmware/${hex##*/}]=$hex
done

for f in "${!want[@]}"; do
  if [ ! -f "$dest/$f" ]; then
    fail "not installed: /$f"
  elif [ -n "${want[$f]}" ] && ! cmp -s "$dest/$f" "${want[$f]}"; then
    fail "/$f differs from ${want[$f]#"$src"/}"
  fi
done
while read -r f; do
  [ -n "${want[$f]+set}" ] || fail "installed but not expected: /$f (if it belongs, add it to tests/install/install_tree.sh)"
done < <(cd "$dest" && find . -type f -o -type l | sed 's|^\./||')

while read -r page; do
  while read -r link; do
    [ -e "$(dirname "$dest/usr/share/doc/kvbench/$page")/$link" ] ||
      fail "/usr/share/doc/kvbench/$page links $link, which is not installed"
  done < <(grep -oE '\]\([^)#:]+\)' "$dest/usr/share/doc/kvbench/$page" | sed 's/^](//; s/)$//')
done < <(cd "$dest/usr/share/doc/kvbench" && find . -name '*.md' | sed 's|^\./||')
grep -qF '](listen-sweep.png)' "$dest/usr/share/doc/kvbench/doc/listen.md" ||
  fail "doc/listen.md does not show doc/listen-sweep.png"

[ -x "$dest/usr/bin/kvbench" ] || fail "/usr/bin/kvbench is not executable"
version=$("$dest/usr/bin/kvbench" --version) || fail "the installed kvbench --version failed"
[[ $version == "kvbench "* ]] || fail "the installed kvbench --version printed: $version"

# Under another prefix the service starts the program installed there.
DESTDIR=$scratch/local "$cmake" --install "$build" --prefix /usr/local >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "cmake --install --prefix /usr/local failed"; finish; }
unit=$scratch/local/usr/local/lib/systemd/system/kvbench.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" 2>/dev/null)
[[ $exec_start == "/usr/local/bin/kvbench "* ]] || fail "under /usr/local the unit's ExecStart is '$exec_start'"
finish
