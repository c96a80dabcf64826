// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's other modes: the line decoder and the wiring sheet.
#include "app/options.h"

namespace kv {

// `--decode FILE [--board N]`: exit status 0, or 2 with a one-line error.
int run_decode(const options& opt);
// `--list [N]`: prints the wiring sheet on stdout; exit status 0.
int print_wiring(const options& opt);

} // namespace kv
