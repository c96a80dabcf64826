#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file names its licence in its first line (the second, after a
# shebang), so a file added later cannot ship without one.
#   spdx.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
id='SPDX-License-Identifier: GPL-3.0-or-later'

# Tracked and not-yet-added files alike; a tree without git is walked instead.
if git rev-parse --show-toplevel >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel)" = "$(pwd -P)" ]; then
  list() { git ls-files --cached --others --exclude-standard; }
else
  list() { find . -path ./.git -prune -o -path './build*' -prune -o -name node_modules -prune -o -type f -print | sed 's|^\./||'; }
fi

# Sources by name: code, build files, scripts, the manual page, the udev rules
# and the completion. Data (fuzz corpora, pictures, recordings) and prose are not.
is_source() {
  case $1 in
    */node_modules/*) return 1 ;;
    *.cpp|*.cc|*.c|*.h|*.hpp|*.cmake|*/CMakeLists.txt|CMakeLists.txt|*.sh|*.py|*.js|*.mjs|*.ts|*.html|*.css|*.in) return 0 ;;
    *.[1-8]|contrib/udev/*.rules|contrib/bash-completion/*|scripts/*|.ci/*) return 0 ;;
  esac
  # Any other file that starts with a shebang is a script.
  [ "$(head -c 2 "$1" 2>/dev/null | tr -d '\0')" = '#!' ]
}

failed=0 checked=0
while IFS= read -r f; do
  [ -f "$f" ] || continue
  is_source "$f" || continue
  checked=$((checked + 1))
  if [ "$(head -c 2 "$f")" = '#!' ]; then line=$(sed -n 2p "$f"); else line=$(sed -n 1p "$f"); fi
  case $line in
    *"$id"*) ;;
    *) echo "FAILED: $f: its first line (after a shebang) must carry '$id'" >&2; failed=1 ;;
  esac
done < <(list | LC_ALL=C sort)
[ "$checked" -gt 0 ] || { echo "FAILED: no source files found under $(pwd)" >&2; exit 1; }
exit "$failed"
