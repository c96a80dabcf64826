// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/ftdi_mpsse.h"

#include <algorithm>

namespace kv::mpsse {

void append_wait(std::vector<std::uint8_t>& out, std::uint64_t clocks) {
    while (clocks >= 8) {
        // For 5003 clocks the first pass takes min(5003, 5000) / 8 = 625 eights and sends n = 624
        // (0x270) as 0x70, 0x02. The 3 clocks left go out below as CLOCK_BITS with 2, since both
        // opcodes count from one less.
        const std::uint64_t eights = std::min(clocks, MAX_WAIT_CLOCKS) / 8;
        const std::uint64_t n = eights - 1;
        out.insert(out.end(), {CLOCK_BYTES, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
        clocks -= eights * 8;
    }
    if (clocks > 0) out.insert(out.end(), {CLOCK_BITS, static_cast<std::uint8_t>(clocks - 1)});
}

std::vector<std::uint8_t> setup_commands() {
    return {DIV5_OFF,
            ADAPTIVE_OFF,
            THREE_PHASE_OFF,
            LOOPBACK_OFF,
            SET_DIVISOR,
            static_cast<std::uint8_t>(DIVISOR & 0xFF),
            static_cast<std::uint8_t>(DIVISOR >> 8),
            SET_LOW,
            0x00,
            0x01};
}

std::uint64_t build_stream(const stream_send* sends, std::size_t n, std::uint64_t byte_clocks, bool answer,
                           std::vector<std::uint8_t>& out, send_clocks* where) {
    std::uint64_t at = 0;
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        const stream_send& s = sends[k];
        if (s.count == 0) {
            // An empty send takes no time: both its clocks are the current position, and its gap
            // is not added.
            if (where != nullptr) where[k] = {at, at};
            continue;
        }
        // The previous send's last byte is still on the pins: its hold is
        // the gap, and at least a byte's.
        if (any) {
            const std::uint64_t gap = std::max(clocks_for(s.gap_ns), byte_clocks);
            append_wait(out, gap);
            at += gap;
        }
        if (where != nullptr) where[k].first = at;
        for (std::size_t i = 0; i < s.count; ++i) {
            // Holds go between bytes: with byte_clocks 2, three bytes starting at clock 0 land at
            // 0, 2 and 4. The last byte's hold is left to the next send's gap or to the end of the
            // stream.
            if (i > 0) {
                append_wait(out, byte_clocks);
                at += byte_clocks;
            }
            out.insert(out.end(), {SET_HIGH, s.bytes[i], 0xFF});
        }
        if (where != nullptr) where[k].last = at;
        any = true;
    }
    // The last byte gets its hold before the read-back is queued, so the answer also marks the end
    // of that hold.
    if (any) {
        append_wait(out, byte_clocks);
        at += byte_clocks;
    }
    if (answer) out.insert(out.end(), {GET_HIGH, SEND_IMMEDIATE});
    return at;
}

} // namespace kv::mpsse
