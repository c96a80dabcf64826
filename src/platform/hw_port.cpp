/*
 * Refuses every request: it sets the error text and returns no backend.
 */
#include "platform/hw_port.h"

namespace kv {

std::unique_ptr<lpt_backend> open_hw_port(const hw_request&, std::string& error) {
    error = "kvbench: hardware port access is not built yet; run with --sim to use the simulated port";
    return nullptr;
}

} // namespace kv
