// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/lpt.h"

#include <algorithm>

#include "process/stop.h"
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

namespace {

// How much of a timed send's spin the write loop does itself: the way from
// the clock's spin into the loop (code and data the sleep left cold) lies
// before the deadline then, and the reading that reaches the deadline is the
// one that stamps the first write.
constexpr std::uint64_t WRITE_SPIN_NS = 5'000;

// The write loop of a send: every byte back to back, each stamped in the
// trace with the clock reading taken just before it. The first reading is
// repeated until it reaches `not_before` (0 for none; false, with nothing
// written, when a stop comes first). With `mark`, the last write is read for
// even without a trace, and the reading is stored there; for a backend whose
// flush sends the bytes, the reading after the flush.
bool write_out(clock_source& clock, std::uint16_t address, const lpt_send& send, std::uint64_t not_before,
               std::uint64_t* mark) {
    port_recorder* const rec = active_recorder();
    lpt_backend* const port = bound;
    std::uint64_t t = 0;
    if (not_before != 0) {
        // What the first write touches, into the cache before the spin ends.
        // describe() reaches the backend through the same table as out().
        (void)port->describe();
        __builtin_prefetch(send.bytes.data());
        while ((t = clock.now_ns()) < not_before)
            if (stop_code() != 0) return false;
    }
    for (std::size_t i = 0; i < send.count; ++i) {
        const bool read = rec != nullptr || (mark != nullptr && i + 1 == send.count);
        if (read && (i > 0 || not_before == 0)) t = clock.now_ns();
        port->out(address, send.bytes[i]);
        if (rec != nullptr) rec->record(t, address, send.bytes[i], port_bus::lpt);
    }
    // An adapter's transfer puts the send on the lines as it returns.
    const bool sent = port->flush();
    if (mark != nullptr) *mark = sent || send.count == 0 ? clock.now_ns() : t;
    return true;
}

} // namespace

void port_send(std::uint16_t address, const lpt_send& send) {
    if (bound != nullptr) write_out(sys_clock(), address, send, 0, nullptr);
}

std::uint64_t port_send_marked(std::uint16_t address, const lpt_send& send) {
    clock_source& clock = sys_clock();
    if (bound == nullptr) return clock.now_ns();
    std::uint64_t mark = 0;
    write_out(clock, address, send, 0, &mark);
    return mark;
}

bool port_send_at(std::uint16_t address, const lpt_send& send, std::uint64_t deadline) {
    clock_source& clock = sys_clock();
    const std::uint64_t handover = deadline - std::min(deadline, WRITE_SPIN_NS);
    if (bound == nullptr) return clock.spin_until_ns(deadline);
    // Room for the send's events now: a full buffer must not be flushed to
    // its files between the deadline and the send.
    if (port_recorder* const rec = active_recorder()) rec->make_room(send.count);
    return clock.spin_until_ns(handover) && write_out(clock, address, send, deadline, nullptr);
}

} // namespace kv
