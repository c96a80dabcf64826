// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench.h"

#include <gtest/gtest.h>

namespace e2e {

// The path is needed twice, as an argument and as trace_path, and scratch_dir makes a new
// directory on each call, so it is made once here and handed on.
bench_run::bench_run(std::vector<std::string> extra) : bench_run(scratch_dir() + "/trace", std::move(extra)) {}

// The base is built first, so the lambda still sees `path` whole; it is moved into trace_path only
// afterwards.
bench_run::bench_run(std::string path, std::vector<std::string> extra)
    : pty_session([&] {
          std::vector<std::string> args{"--sim", "--trace", path};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
      }()),
      trace_path(std::move(path)) {}

// The space ends the key wait. The board counts as opened once its key has made the prompt at
// column 3, row 13 go away.
bool bench_run::open_board(char b) {
    return wait_idle() && step(" ") && text(3, 13, 22) == "Choose a sound board: " && step(std::string(1, b)) &&
           text(3, 13, 22) != "Choose a sound board: ";
}

bool bench_run::step(std::string_view keys) {
    if (keys.empty()) return wait_idle();
    // A key that ends the program makes wait_idle return false, so step reports failure for it;
    // quit is the way to end a run.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        type(keys.substr(i, 1));
        if (!wait_idle()) return false;
    }
    return true;
}

int bench_run::quit() {
    type("\x1b");
    return wait_exit();
}

// After a malformed line the writes parsed before it are still returned, with the failure already
// recorded.
std::vector<port_write> bench_run::trace() const {
    std::vector<port_write> t;
    std::string error;
    if (!parse_trace(read_file(trace_path), t, error)) ADD_FAILURE() << trace_path << ": " << error;
    return t;
}

std::vector<port_write> bench_run::writes_to(std::uint16_t addr) const {
    std::vector<port_write> w;
    for (const auto& e : trace())
        if (e.addr == addr) w.push_back(e);
    return w;
}

std::vector<std::uint8_t> bytes_of(const std::vector<port_write>& w) {
    std::vector<std::uint8_t> b;
    for (const auto& e : w) b.push_back(e.byte);
    return b;
}

void expect_timer_frame(const std::vector<port_write>& trace) {
    std::vector<port_write> timer;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(trace[i - 1].t_ns, trace[i].t_ns) << "trace line " << i + 1 << " goes back in time";
        }
        if (trace[i].addr == PIT_CONTROL || trace[i].addr == PIT_COUNTER) timer.push_back(trace[i]);
    }
    // Both ends are indexed from here on, so a shorter trace stops the check. The first and last
    // three entries are taken from the whole trace, so no other port may be written before the
    // timer's start or after its restore.
    ASSERT_GE(trace.size(), 6u);
    auto at = [&](std::size_t i) { return std::pair{trace[i].addr, trace[i].byte}; };
    using w = std::pair<std::uint16_t, std::uint8_t>;
    const std::size_t n = trace.size();
    EXPECT_EQ(at(0), (w{PIT_CONTROL, 0x34}));
    EXPECT_EQ(at(1), (w{PIT_COUNTER, 0x00}));
    EXPECT_EQ(at(2), (w{PIT_COUNTER, 0x00}));
    EXPECT_EQ(at(n - 3), (w{PIT_CONTROL, 0x36})) << "the timer's restore is not last";
    EXPECT_EQ(at(n - 2), (w{PIT_COUNTER, 0x00}));
    EXPECT_EQ(at(n - 1), (w{PIT_COUNTER, 0x00}));
    // Written as i + 3 < size because size - 3 would wrap for a list of fewer than three timer
    // writes.
    for (std::size_t i = 3; i + 3 < timer.size(); ++i)
        EXPECT_EQ((w{timer[i].addr, timer[i].byte}), (w{PIT_CONTROL, 0x00})) << "timer write " << i + 1;
}

// Replays the writes in order, keeping the previous byte to find edges, and works out what the
// wired input would hold after each one.
std::vector<seen> board_sees(const std::vector<port_write>& lpt, sound_input in) {
    struct shifter {
        unsigned data, clock, strobe;
        int bits;
    };
    // Data, clock and strobe line masks and the register length, as sr8_d0 has them; the switch
    // changes what differs for the other registers.
    shifter sr{0x80, 0x10, 0x01, 8};
    switch (in.w) {
    case wiring::sr8_d1: sr.strobe = 0x02; break;
    case wiring::sr16: sr.bits = 16; break;
    case wiring::sr6: sr = {0x01, 0x02, 0x04, 6}; break;
    default: break;
    }
    std::vector<seen> out;
    // Only changes are kept: values 1, 1, 0 give two entries, the first with the time of the first
    // 1.
    auto take = [&](std::uint64_t t, unsigned v) {
        if (out.empty() || out.back().value != v) out.push_back({t, v});
    };
    unsigned prev = 0, shifted = 0;
    for (const auto& e : lpt) {
        const unsigned b = e.byte;
        // `prev` starts at 0, so a line that is high in the very first write counts as having
        // risen.
        auto rose = [&](unsigned bit) { return (prev & bit) == 0 && (b & bit) != 0; };
        switch (in.w) {
        case wiring::direct: take(e.t_ns, ((b >> in.shift) ^ in.invert) & in.mask); break;
        // Example: 0x1A followed by 0x0A drops bit 4 with address 2 and data bit 3 set, so the
        // input with shift 2 takes 1 before invert and mask.
        case wiring::latch:
            // Enable pulsed low: the addressed latch takes the data line.
            if ((prev & 0x10) != 0 && (b & 0x10) == 0 && static_cast<int>(b & 0x07) == in.shift)
                take(e.t_ns, (((b >> 3) & 1u) ^ in.invert) & in.mask);
            break;
        default:
            // First bit in ends at bit 0 once all bits are in.
            if (rose(sr.clock))
                shifted = (shifted >> 1) | (((b & sr.data) != 0 ? 1u : 0u) << (sr.bits - 1));
            // Tested after the clock, so a write that raises both lines shifts its bit in first
            // and then latches it.
            if (rose(sr.strobe)) take(e.t_ns, ((shifted >> in.shift) ^ in.invert) & in.mask);
            break;
        }
        prev = b;
    }
    return out;
}

std::vector<unsigned> values_of(const std::vector<seen>& s) {
    std::vector<unsigned> v;
    for (const auto& e : s) v.push_back(e.value);
    return v;
}

} // namespace e2e

namespace e2e {

std::string screen_text(const pty_session& s) {
    std::string t;
    for (auto line : s.screen()) {
        // For a blank row the search gives npos, and npos + 1 is 0, so the whole row is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        t += line + "\n";
    }
    return t;
}

} // namespace e2e
