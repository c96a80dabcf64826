// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Real-time scheduling for the timed waits, when the process may have it.

namespace kv {

// Asks for SCHED_FIFO at a low priority and locks memory; returns true when
// both were granted. Goes on without them otherwise.
bool try_realtime();

// Called between two steps. At real-time priority a run that never sleeps
// (waits of 0, or none) would hold its processor for as long as it runs and
// starve the ordinary processes there. A thread that has not blocked for
// 20 ms becomes an ordinary process here, between steps, so no pulse is
// cut; one clock reading otherwise.
void between_steps();
// Called as a timed wait begins: a thread made ordinary takes real-time
// priority back, so the wake-up, the spin and the edge after them have it.
void before_timed_wait();

} // namespace kv
