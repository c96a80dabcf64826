// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Software cost of the output core per port write, measured with Google
// Benchmark over a port that does nothing.
#include <string>
#include <vector>

namespace kvb {

struct port_cost {
    std::string what;      // "CH_SR16 full send", ...
    bool traced;           // a recorder was bound, as with --trace
    double ns_per_op;      // wall time per operation
    double writes_per_op;  // port writes per operation
    double ns_per_write() const { return ns_per_op / writes_per_op; }
};

// Runs the benchmarks for about `min_time_s` each.
std::vector<port_cost> measure_port_cost(double min_time_s);

} // namespace kvb
