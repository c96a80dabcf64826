#include "port/lpt.h"

#include "time/clock.h"
#include "recording/trace.h"

namespace kv {

namespace {
lpt_backend* bound = nullptr;
}

void bind_lpt(lpt_backend* backend) { bound = backend; }

std::uint16_t port_adr() { return bound != nullptr ? bound->address() : 0; }

void port_out(std::uint16_t address, std::uint8_t byte) {
    if (bound == nullptr) return;
    port_recorder* const rec = active_recorder();
    const std::uint64_t t = rec != nullptr ? sys_clock().now_ns() : 0;
    bound->out(address, byte);
    if (rec != nullptr) rec->record(t, address, byte, port_bus::lpt);
}

void port_flush() {
    if (bound != nullptr) bound->flush();
}

} // namespace kv
