/*
 * Holds the first exit code requested until clear_stop(); zero means none is pending.
 */
#include "platform/stop.h"

namespace kv {

namespace {
volatile std::sig_atomic_t pending = 0;
}

int stop_code() { return pending; }

void request_stop(int exit_code) {
    if (pending == 0) pending = exit_code;
}

void clear_stop() { pending = 0; }

} // namespace kv
