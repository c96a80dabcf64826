// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalog/wiring.h"

#include <cstdio>

#include "catalog/catalog.h"
#include "time/units.h"

namespace kv {

namespace {

const char* action_name(action a) {
    switch (a) {
    case ACT_SET: return "set";
    case ACT_TOGGLE: return "toggle";
    case ACT_PULSE: return "pulse";
    case ACT_BURST: return "burst";
    }
    // Reached only by a value outside the four enumerators; check_catalog() rejects a kind above
    // ACT_BURST, so no row of the sheet shows it.
    return "?";
}

// "D3", or "D0-D2" for a run of lines, or "-" for none.
std::string lines_text(std::uint32_t mask) {
    // Scans from D0 upwards and joins neighbouring set bits into runs, so 0x93 gives
    // "D0-D1,D4,D7". Bits above 7 are ignored.
    if (mask == 0) return "-";
    std::string s;
    int n = 0;
    while (n < 8) {
        if ((mask >> n & 1u) == 0) {
            ++n;
            continue;
        }
        // m moves to the last set bit of the run starting at n; a run of one leaves m equal to n
        // and prints no dash.
        int m = n;
        while (m + 1 < 8 && (mask >> (m + 1) & 1u) != 0) ++m;
        if (!s.empty()) s += ",";
        s += 'D';
        s += std::to_string(n);
        if (m > n) {
            s += "-D";
            s += std::to_string(m);
        }
        n = m + 1;
    }
    return s;
}

// "7" or "12-14": the register bits of a field.
std::string bits_text(const sound_rec& s) {
    // For a right-aligned mask the shift count that empties it is its width: mask 0x7 at shift 12
    // gives width 3 and "12-14". The mask must not be 0, or hi would fall below lo;
    // check_catalog() ensures that.
    unsigned width = 0;
    while ((s.mask >> width) != 0) ++width;
    const unsigned lo = s.shift, hi = s.shift + width - 1;
    return hi == lo ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

// A field inverted in only some of its bits is neither "yes" nor "no", so its invert mask is
// printed: mask 0x7 with invert 0x5 would give "0x5".
std::string active_low_text(const sound_rec& s) {
    if (s.invert == 0) return "no";
    if (s.invert == s.mask) return "yes";
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(s.invert));
    return buf;
}

// Appends one board in two passes over its sounds: the first collects the channels in use for the
// summary lines, the second prints the table rows. `line` is reused throughout, and snprintf cuts
// a longer text at 127 characters, which would also drop its line feed.
void append_board(std::string& out, std::size_t b) {
    const board_rec& br = boards[b];
    char line[128];
    std::snprintf(line, sizeof line, "Board %zu: %s\n", b, br.name);
    out += line;
    std::array<bool, CHANNEL_COUNT> used{};
    std::uint32_t direct = 0;
    for (std::uint16_t i = 0; i < br.count; ++i) {
        used[br.sounds[i].chan] = true;
        // A direct field's register bits are the data lines themselves, so board 0's shifts 1, 2
        // and 3 add up to 0x0E, shown as "D1-D3".
        if (br.sounds[i].chan == CH_DIRECT) direct |= field_bits(br.sounds[i]);
    }
    if (direct != 0) {
        std::snprintf(line, sizeof line, "  %-9s direct lines %s\n", channels[CH_DIRECT].name, lines_text(direct).c_str());
        out += line;
    }
    for (std::size_t c = 1; c < CHANNEL_COUNT; ++c) {
        if (!used[c]) continue;
        const chan_desc& d = channels[c];
        // The bit count shown is `sent`, not `width`, so CH_SR6 appears as 6-bit although its
        // register is 8 wide.
        if (c == CH_LATCH)
            std::snprintf(line, sizeof line, "  %-9s addressable latch: address %s, data %s, write enable %s (low)\n",
                          d.name, lines_text(d.addr).c_str(), lines_text(d.data).c_str(),
                          lines_text(d.strobe).c_str());
        else
            std::snprintf(line, sizeof line, "  %-9s %u-bit shift register: data %s, clock %s, strobe %s\n", d.name,
                          static_cast<unsigned>(d.sent), lines_text(d.data).c_str(), lines_text(d.clock).c_str(),
                          lines_text(d.strobe).c_str());
        out += line;
    }
    out += "Key Name              Action Hold ms Channel   Data  Clk Stb Adr Bits  Low\n";
    for (std::uint16_t i = 0; i < br.count; ++i) {
        const sound_rec& s = br.sounds[i];
        const chan_desc& d = channels[s.chan];
        std::string data, clk = "-", stb = "-", adr = "-";
        if (s.chan == CH_DIRECT) {
            data = lines_text(field_bits(s) & 0xFFu);
        } else {
            data = lines_text(d.data);
            clk = lines_text(d.clock);
            stb = lines_text(d.strobe);
            // Each latch address holds one register bit, so the field's shift is also its address.
            if (s.chan == CH_LATCH) adr = std::to_string(s.shift);
        }
        char hold[16];
        // A pulse with hold 0 prints "0.0"; the dash is kept for set and toggle, which have no
        // timed end.
        if (s.kind == ACT_PULSE)
            std::snprintf(hold, sizeof hold, "%.1f", hold_ms(s.hold));
        else if (s.kind == ACT_BURST)
            std::snprintf(hold, sizeof hold, "%.1f", hold_ms(1u + s.hold));
        else
            std::snprintf(hold, sizeof hold, "-");
        // These widths must match the header string above. They are minimums: a name over 17
        // characters, the length of "Background Enable", would push the later columns right.
        std::snprintf(line, sizeof line, "%3u %-17s %-6s %7s %-9s %-5s %-3s %-3s %3s %-5s %s\n",
                      static_cast<unsigned>(i), s.name, action_name(s.kind), hold, d.name, data.c_str(),
                      clk.c_str(), stb.c_str(), adr.c_str(), bits_text(s).c_str(), active_low_text(s).c_str());
        out += line;
        if (s.kind == ACT_BURST) {
            // Five sends one unit apart (on, off, on, off, on); the last on
            // lasts its unit and the hold.
            const double unit = hold_ms(1);
            std::snprintf(line, sizeof line, "    burst: on %.1f, off %.1f, on %.1f, off %.1f, on %.1f ms, then off\n",
                          unit, unit, unit, unit, hold_ms(1u + s.hold));
            out += line;
        }
    }
}

} // namespace

// The first product is already floating point, so nothing is truncated or overflows as an integer.
double hold_ms(unsigned hold) { return hold * static_cast<double>(DELAY_UNIT) * 1000.0 / static_cast<double>(PIT_HZ); }

std::string wiring_sheet(int board) {
    std::string out;
    for (std::size_t b = 0; b < boards.size(); ++b) {
        // The sign is tested before the cast, so a negative number selects every board. A number
        // past the last board matches none and leaves just the legend.
        if (board >= 0 && static_cast<std::size_t>(board) != b) continue;
        if (!out.empty()) out += "\n";
        append_board(out, b);
    }
    out += "\nHold: how long a pulse stays on, or a burst's last on-phase (its whole\n"
           "pattern is on the line below it). Data, Clk, Stb: serial data,\n"
           "shift clock, and latch strobe or write enable. Adr: latch address. Bits:\n"
           "the field's bits in its channel register. Low: yes when logical 1 drives\n"
           "the lines low. A shift register takes data on the rising clock edge and\n"
           "presents the last bits shifted on the rising strobe edge, the last one as\n"
           "its top bit; the latch takes the data line at the address while the write\n"
           "enable is low and holds it when the enable goes high.\n";
    return out;
}

} // namespace kv
