#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# An output is known only to its own files in src/port/ and its row there:
# no other product source names one, so adding an output touches nothing
# outside that folder (HACKING.md, Adding an output).
#   outputs_in_port.sh SOURCE_DIR
set -uo pipefail
cd "$1/src" || exit 1
found=$(grep -rniE 'ftdi|gpio' --exclude-dir=port . | sed 's|^\./|src/|')
if [ -n "$found" ]; then
  echo "these product sources outside src/port/ name an output; let the output's row carry it:"
  echo "$found"
  exit 1
fi
