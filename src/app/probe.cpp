// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/probe.h"

#include <cstdio>

#include "port/output_table.h"

namespace kv {

// Walks the output table in order and prints each row's probe text, skipping rows that have no
// probe.
int run_probe() {
    for (const output_row* row : output_rows)
        if (row->probe != nullptr) std::fputs(row->probe().c_str(), stdout);
    return 0;
}

} // namespace kv
