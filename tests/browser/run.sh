#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the browser tests: run.sh KVBENCH ARTIFACTS_DIR. Exits 77 (skipped)
# when node, chromium or the npm packages (scripts/setup: npm ci) are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KVBENCH=$1 KV_BROWSER_ARTIFACTS=$2
command -v node >/dev/null || { echo "skipped: no node"; exit 77; }
command -v chromium >/dev/null || command -v chromium-headless-shell >/dev/null || { echo "skipped: no chromium"; exit 77; }
for p in playwright-core axe-core; do
  [ -d "$here/node_modules/$p" ] || { echo "skipped: no $p (scripts/setup runs npm ci in tests/browser)"; exit 77; }
done
cd "$here"
exec node --test --test-concurrency=1 ./*.test.mjs
