#pragma once
// Signals that end the program from outside: they only request a stop.

namespace kv {

// SIGTERM, SIGHUP, SIGINT and SIGQUIT request a stop with 128 + the signal.
void install_stop_handlers();

} // namespace kv
