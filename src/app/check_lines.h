// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --check-lines: a test of the harness between an output that reads its
// pins back and the board. Each line is driven alone high, then low; what
// the pins read each time names the line stuck high or low or tied to
// another.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "port/output_port.h"

namespace kv {

// What the pins read with each line driven alone: high[i] with D<i> driven
// high (walking 1), low[i] with it driven low (walking 0). An output that
// cannot leave lines undriven drove the others at the opposite level.
struct line_readings {
    std::array<std::uint8_t, 8> high{}, low{};
};

// One line for each fault the readings show ("D3 reads low while driven
// high: shorted to ground?"), in line order; empty for a good harness.
std::vector<std::string> line_faults(const line_readings& r);

// The exit status of a harness with a fault.
inline constexpr int CHECK_LINES_FAULT = 3;

// Runs the check on `port`, saying each fault on `out`, and leaves every
// line driven low. 0 for a good harness, CHECK_LINES_FAULT for a bad one,
// 1 with a one-line error on standard error when the output was lost or
// did not read back.
int check_lines(output_port& port, std::FILE* out);

} // namespace kv
