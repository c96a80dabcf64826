// SPDX-License-Identifier: GPL-3.0-or-later
#include "process/signals.h"

#include <array>
#include <csignal>

#include "process/stop.h"

namespace kv {

namespace {

// Turns four signals into stop requests. install_stop_handlers() gives them a handler that only
// records an exit status through request_stop(), and sets installed, without which
// hold_stop_signals() does nothing. Both build their mask with stop_signals().
constexpr std::array<int, 4> STOP_SIGNALS{SIGTERM, SIGHUP, SIGINT, SIGQUIT};

bool installed = false;

// SIGTERM is 15, so it asks for exit status 143.
void on_signal(int sig) { request_stop(128 + sig); }

} // namespace

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOP_SIGNALS) sigaddset(&set, sig);
    return set;
}

const char* stop_signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal";
    }
}

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // No SA_RESTART: a blocking call the signal interrupts returns at once.
    // The handlers do not nest.
    const sigset_t set = stop_signals();
    sa.sa_mask = set;
    for (int sig : STOP_SIGNALS) {
        struct sigaction old {};
        // With a null new action the call only reads the present one.
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // The signal mask is inherited from the parent process, and a signal left blocked would not
    // reach its handler.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    installed = true;
}

void hold_stop_signals() {
    if (!installed) return;
    const sigset_t set = stop_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

} // namespace kv
