// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Requests to end the program from outside the key stream: a signal, the
// terminal or the output gone. Handlers only set the flag; waits and key
// reads look at it.

namespace kv {

// Exit status the stop asks for (128 + signal, 1 for a lost terminal or output); 0 when none.
int stop_code();
// Records a stop request; async-signal-safe. The first request wins.
void request_stop(int exit_code);
// Forgets any request. Kept on purpose for the tests and the fuzz target,
// which run the program many times in one process.
void clear_stop();

} // namespace kv
