#include "port/lpt.h"

#include "time/clock.h"
#include "recording/trace.h"

namespace kv {

namespace {
lpt_backend* bound = nullptr;
}

lpt_binding::lpt_binding(lpt_backend& backend) : previous_(bound) { bound = &backend; }
lpt_binding::~lpt_binding() { bound = previous_; }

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

std::uint64_t port_send(std::uint16_t address, const lpt_send& send) {
    clock_source& clock = sys_clock();
    if (bound == nullptr || send.count == 0) {
        port_flush();
        return clock.now_ns();
    }
    port_recorder* const rec = active_recorder();
    const std::size_t last = send.count - 1;
    std::uint64_t t = 0;
    for (std::size_t i = 0; i <= last; ++i) {
        if (rec != nullptr || i == last) t = clock.now_ns();
        bound->out(address, send.bytes[i]);
        if (rec != nullptr) rec->record(t, address, send.bytes[i], port_bus::lpt);
    }
    bound->flush();
    return t;
}

} // namespace kv
