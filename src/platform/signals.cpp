/*
 * Turns four termination signals into a stop request of 128 plus the signal number, so SIGINT (2)
 * gives 130.
 */
#include "platform/signals.h"

#include <csignal>
#include <initializer_list>

#include "platform/stop.h"

namespace kv {

namespace {
void on_signal(int sig) { request_stop(128 + sig); }
} // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

} // namespace kv
