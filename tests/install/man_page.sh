#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The manual page renders without a warning, documents every option that
# `kvbench --help` lists (and no option it does not), in --help's order, every
# udev rule that is installed and every exit status.
#   man_page.sh KVBENCH PAGE UDEV_DIR   (doc/kvbench.1 and contrib/udev)
set -uo pipefail
. "$(dirname "$0")/common.sh"
kvbench=$1 page=$2 udev=$3
rel=doc/kvbench.1
need groff man

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about $rel:"$'\n'"$warnings"
if command -v mandoc >/dev/null 2>&1; then
  warnings=$(mandoc -Tlint -Wwarning "$page" 2>&1)
  [ -z "$warnings" ] || fail "mandoc -Tlint warns about $rel:"$'\n'"$warnings"
else
  echo "mandoc is not installed: its lint check is left out (scripts/setup installs it)"
fi
shown=$(MANWIDTH=80 man -l "$page" 2>&1) || fail "man -l $rel failed: $shown"

# Plain text, one line per paragraph (no filling, no hyphenation), so that an
# option never breaks across lines.
text=$(groff -man -Tascii -rLL=1000n -rHY=0 -P-cbou "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS KEYS OUTPUTS FILES 'EXIT STATUS' ENVIRONMENT EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" <<<"$text" || fail "$rel has no section $section: add '.SH $section'"
done
options=$(awk '/^[A-Z]/ { in_options = ($0 == "OPTIONS") } in_options' <<<"$text")

listed=$(help_options "$kvbench")
[ -n "$listed" ] || fail "kvbench --help lists no option"
while read -r opt; do
  [ -n "$opt" ] || continue
  grep -qE -- "(^|[^a-z0-9-])$opt([^a-z0-9-]|\$)" <<<"$options" ||
    fail "kvbench --help lists $opt, but the manual page does not: add a '.TP' entry for '${opt//-/\\-}' to the OPTIONS section of $rel"
done <<<"$listed"

# The SYNOPSIS spells out every output option; the rest it may group.
synopsis=$(awk '/^[A-Z]/ { in_synopsis = ($0 == "SYNOPSIS") } in_synopsis' <<<"$text")
outputs=$(LC_ALL=C "$kvbench" --help | awk '/^Outputs/ { on = 1; next } /^$/ { on = 0 } on' |
  sed -n 's/^[[:blank:]]\{1,\}\(--[a-z0-9][a-z0-9-]*\).*/\1/p')
[ -n "$outputs" ] || fail "kvbench --help has no Outputs section"
while read -r opt; do
  grep -qE -- "(^|[^a-z0-9-])$opt([^a-z0-9-]|\$)" <<<"$synopsis" ||
    fail "kvbench --help lists the output option $opt, but the SYNOPSIS of $rel does not: add it there"
done <<<"$outputs"

files=$(awk '/^[A-Z]/ { in_files = ($0 == "FILES") } in_files' <<<"$text")
for rule in "$udev"/*.rules; do
  grep -qF "/usr/lib/udev/rules.d/${rule##*/}" <<<"$files" ||
    fail "contrib/udev/${rule##*/} is installed, but the FILES section of $rel does not name it: add a '.TP' entry for '/usr/lib/udev/rules.d/${rule##*/}' (with \\- for each -) there, saying which devices it gives to which group"
done

# Every status the program exits with has an entry.
exits=$(awk '/^[A-Z]/ { in_exits = ($0 == "EXIT STATUS") } in_exits' <<<"$text")
for status in 0 1 2 3 4 '128+signal'; do
  grep -qE "^       ${status/+/\\+}( |\$)" <<<"$exits" ||
    fail "the EXIT STATUS section of $rel has no entry for status $status: add a '.TP' entry for it there"
done

# Each entry of OPTIONS starts at the section's indent with its option.
while read -r opt; do
  [ -n "$opt" ] || continue
  grep -qx -- "$opt" <<<"$listed" ||
    fail "the OPTIONS section of $rel has an entry for $opt, which kvbench --help does not list: remove it, or add the option to --help"
done < <(sed -n 's/^       \(--[a-z0-9][a-z0-9-]*\).*/\1/p' <<<"$options" | sort -u)

# The entries come in --help's order, so the reference reads as the help does.
help_order=$(LC_ALL=C "$kvbench" --help | sed -n 's/^[[:blank:]]\{1,\}\(-[^[:blank:]].*\)$/\1/p' |
  sed 's/   *.*//' | grep -o -- '--[a-z0-9][a-z0-9-]*' | awk '!seen[$0]++')
page_order=$(sed -n 's/^       \(-[a-zA-Z], \)\{0,1\}\(--[a-z0-9][a-z0-9-]*\).*/\2/p' <<<"$options" | awk '!seen[$0]++')
[ "$page_order" = "$(grep -xF -f <(echo "$page_order") <<<"$help_order")" ] ||
  fail "the OPTIONS entries of $rel are not in --help's order; --help's: $(echo $help_order), the page's: $(echo $page_order)"
finish
