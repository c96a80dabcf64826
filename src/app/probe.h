// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// `--probe`: every output kvbench can drive, one line each with the option
// that selects it, a section per output (from its row).

namespace kv {

// Prints every section on stdout; exit status 0.
int run_probe();

} // namespace kv
