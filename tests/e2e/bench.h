// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// kvbench on the simulated port in a pty, its port trace, and what a board
// wired to the port would take from that trace.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pty_session.h"

namespace e2e {

inline constexpr std::uint16_t LPT = 0x278;
inline constexpr std::uint16_t PIT_CONTROL = 0x43, PIT_COUNTER = 0x40;
// One delay unit, 31400 timer ticks.
inline constexpr std::uint64_t UNIT_NS = ticks_ns(31400);

// `kvbench --sim --trace FILE extra...`.
class bench_run : public pty_session {
public:
    explicit bench_run(std::vector<std::string> extra = {});
    // Past the key wait and the board menu to board `b` ('0' to '7').
    bool open_board(char b);
    // Types `keys` one by one, each once the program waits for the next, as an
    // operator would (keys typed ahead at the prompt would count only last).
    bool step(std::string_view keys);
    // ESC, then the exit status.
    int quit();
    // The whole trace (complete once the program has ended); a malformed
    // line fails the test.
    std::vector<port_write> trace() const;
    // The writes to one address.
    std::vector<port_write> writes_to(std::uint16_t addr = LPT) const;
    std::string trace_path;

private:
    explicit bench_run(std::string path, std::vector<std::string> extra);
};

// The bytes of a list of writes, in order.
std::vector<std::uint8_t> bytes_of(const std::vector<port_write>& w);

// The timer's part of a trace: programmed first ("43 34", "40 00", "40 00"),
// restored last ("43 36", "40 00", "40 00"), and nothing but latch commands
// ("43 00") in between; timestamps never go back.
void expect_timer_frame(const std::vector<port_write>& trace);

// How a board's input is wired behind the data lines.
enum class wiring { direct, sr8_d0, sr6, sr8_d1, sr16, latch };
struct sound_input {
    wiring w;
    int shift;            // bit in its register (for the latch: its address)
    unsigned mask = 1;
    unsigned invert = 0;  // line pattern of logical 0
};

// A logical value the board took for the input, and when: the write that
// changed a direct line, the strobe write that latched a shift register, or
// the write that pulsed the addressable latch's enable.
struct seen {
    std::uint64_t t_ns;
    unsigned value;
};
// Every value the input took, the first and then each change.
std::vector<seen> board_sees(const std::vector<port_write>& lpt, sound_input in);
std::vector<unsigned> values_of(const std::vector<seen>& s);

} // namespace e2e

namespace e2e {

// The screen as text: each row without its trailing blanks, then a line feed.
std::string screen_text(const pty_session& s);

// What the program writes to stderr without a port address.
inline constexpr const char* USAGE_TEXT =
    "\nUse: KVBENCH port_adr\n\nWhere:\n   port_adr = Address of parallel port (in hex).\n"
    "\nUsing the default port address: 278\n\nPress any key to continue...";

} // namespace e2e
