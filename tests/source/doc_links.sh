#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every relative link of the README, HACKING.md and the doc/ pages points at
# a file that is there, and at the whole file: an anchor breaks silently when
# its heading is reworded, so the pages link pages, never sections.
#   doc_links.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
failed=0 checked=0
while IFS= read -r page; do
  # Links and pictures, [text](target) and ![alt](target), outside code spans.
  while IFS= read -r target; do
    case $target in *://*|mailto:*) continue ;; esac
    checked=$((checked + 1))
    if [[ $target == *'#'* ]]; then
      echo "$page: the link ($target) has an anchor; link the page"
      failed=1
    elif [ ! -e "$(dirname "$page")/$target" ]; then
      echo "$page: the link ($target) points at nothing"
      failed=1
    fi
  done < <(sed 's/`[^`]*`//g' "$page" | grep -oE '\]\([^) ]+\)' | sed 's/^](//; s/)$//')
done < <(printf '%s\n' README.md HACKING.md; find doc -name '*.md' | sort)
[ "$checked" -gt 0 ] || { echo "no links found: the pages moved?"; exit 1; }
exit $failed
