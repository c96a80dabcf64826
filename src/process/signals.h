// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Signals that end the program from outside: they only request a stop.
#include <csignal>

namespace kv {

// SIGTERM, SIGHUP, SIGINT and SIGQUIT request a stop with 128 + the signal and
// are unblocked; one the parent left ignored (nohup, a background job) stays
// ignored. SIGPIPE is ignored, so a closed stdout or stderr makes writes fail
// instead of killing the program before the board is silent.
void install_stop_handlers();

// Blocks the four stop signals for the rest of the run once the handlers are
// installed (no-op otherwise): the quit path is decided and must not have its
// terminal writes interrupted.
void hold_stop_signals();

// The four stop signals: a wait blocks them while it checks for a stop, then
// sleeps with them let through (ppoll's mask), so none can slip in between.
sigset_t stop_signals();

// The name a step log and the pages give the stop signal `sig` ("SIGTERM"),
// "signal" for any other.
const char* stop_signal_name(int sig);

} // namespace kv
