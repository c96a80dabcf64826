// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Real-time scheduling for the timed waits, when the process may have it.

namespace kv {

// Asks for SCHED_FIFO at a low priority and locks memory; returns true when
// both were granted. Goes on without them otherwise.
bool try_realtime();

} // namespace kv
