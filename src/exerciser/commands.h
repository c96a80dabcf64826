// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The board screen's key loop: keys turned into commands.
#include <cstdint>
#include <optional>

#include "exerciser/operator_keys.h"

namespace kv {

class executor;

// The board screen's prompt: keys turned into commands for `exec`, one
// after the other, until ESC or the run has to end.
void run_commands(operator_keys& keys, executor& exec);
// A value from 0 to `max` typed at the cursor; nothing when Enter came before
// any digit, or for ESC (then keys.quit()).
std::optional<std::uint16_t> read_value(operator_keys& keys, std::uint16_t max);

} // namespace kv
