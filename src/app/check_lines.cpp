// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/check_lines.h"

#include <string>

namespace kv {

namespace {

// Drives each of eight lines alone, high and then low, reads the pins back after each step and
// turns the sixteen bytes into messages. check_lines does the port work and fills a line_readings;
// line_faults judges it without touching the port, so the verdict rests on the readings alone.
// Stuck lines are marked first, then lines that read alike, and the report relies on both sets of
// marks to pick one explanation for each line.
bool bit(std::uint8_t v, int i) { return ((v >> i) & 1) != 0; }

std::string line_name(int i) { return "D" + std::to_string(i); }

// "D1 and D4", "D1, D2 and D4".
std::string names(const std::vector<int>& lines) {
    std::string s;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k != 0) s += k + 1 == lines.size() ? " and " : ", ";
        s += line_name(lines[k]);
    }
    return s;
}

} // namespace

std::vector<std::string> line_faults(const line_readings& r) {
    // Every reading, each line's own two among them.
    std::array<std::uint8_t, 16> all{};
    for (int i = 0; i < 8; ++i) all[2 * i] = r.high[i], all[2 * i + 1] = r.low[i];
    std::array<bool, 8> stuck{}, tied{};
    for (int i = 0; i < 8; ++i) {
        bool same = true;
        // A line's own two readings are in `all`, so one that follows its driver differs at least
        // once; no change in all sixteen means stuck.
        for (std::uint8_t v : all) same = same && bit(v, i) == bit(all[0], i);
        stuck[i] = same;
    }
    // Lines that read alike in every reading, whichever line was driven:
    // tied together (a solder bridge, two wires in one pin). Where two
    // drivers fight, the one line driven alone reads as its partner does.
    std::array<int, 8> group{};
    for (int i = 0; i < 8; ++i) group[i] = i;
    for (int i = 0; i < 8; ++i) {
        for (int j = i + 1; j < 8; ++j) {
            // Stuck lines are left out, or two lines both held high would pass for tied. group[j]
            // != j means j has already joined a lower line.
            if (stuck[i] || stuck[j] || group[j] != j) continue;
            bool alike = true;
            for (std::uint8_t v : all) alike = alike && bit(v, i) == bit(v, j);
            // The group takes its lowest line's number: with D1, D2 and D4 alike, i = 1 sets
            // group[2] and group[4] to 1, and i = 2 then skips 4.
            if (alike) group[j] = group[i], tied[i] = tied[j] = true;
        }
    }
    std::vector<std::string> faults;
    for (int i = 0; i < 8; ++i) {
        const bool when_high = bit(r.high[i], i), when_low = bit(r.low[i], i);
        if (stuck[i]) {
            // A stuck line has when_high equal to when_low, so one of them gives the level.
            faults.push_back(when_high ? line_name(i) + " reads high while driven low: shorted to the supply?"
                                       : line_name(i) + " reads low while driven high: shorted to ground?");
        } else if (tied[i]) {
            // Only the lowest line of a group reports, naming all its members; the others would
            // repeat it.
            if (group[i] != i) continue;
            std::vector<int> members;
            for (int j = 0; j < 8; ++j)
                if (group[j] == i) members.push_back(j);
            faults.push_back(names(members) + " read alike whichever of them is driven: tied together?");
        } else if (!when_high && when_low) {
            faults.push_back(line_name(i) + " reads the opposite of what it is driven to: an inverter in the harness?");
        } else if (!when_high || when_low) {
            // Just one of the two readings is wrong here, and when_high tells which: if it is
            // right, the low one failed.
            faults.push_back(line_name(i) + " reads " + (when_high ? "high while driven low" : "low while driven high") +
                             " alone, but not always: tied to another line?");
        }
    }
    return faults;
}

int check_lines(output_port& port, std::FILE* out) {
    line_readings r;
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) {
        const auto one = static_cast<std::uint8_t>(1u << i);
        std::optional<std::uint8_t> high, low;
        // For i = 3 the mask is 0x08 and the low step's value 0xF7. Each assignment tests whether
        // a reading came, not its value, so 0x00 still counts.
        ok = port.drive_lines(one, one) && (high = port.read_lines()) && port.drive_lines(one, static_cast<std::uint8_t>(~one)) &&
             (low = port.read_lines());
        if (ok) r.high[i] = *high, r.low[i] = *low;
    }
    // Silent at the end: every line driven low.
    ok = port.drive_lines(0xFF, 0x00) && ok;
    // A failed final lowering also ends here, even with all readings taken.
    if (!ok) {
        const std::string f = port.fault();
        std::fprintf(stderr, "%s\n", !f.empty() ? f.c_str()
                                                : ("kvbench: " + std::string(port.describe()) +
                                                   " did not read its pins back; unplug it and plug it in again").c_str());
        return 1;
    }
    const std::vector<std::string> faults = line_faults(r);
    for (const std::string& f : faults) std::fprintf(out, "%s\n", f.c_str());
    if (faults.empty())
        std::fprintf(out, "D0-D7 on %s each read what they are driven to, alone high and alone low: the harness is good.\n",
                     port.describe());
    else
        std::fprintf(out, "The harness on %s is faulty (%zu %s above); the lines are left low.\n", port.describe(),
                     faults.size(), faults.size() == 1 ? "fault" : "faults");
    return faults.empty() ? 0 : CHECK_LINES_FAULT;
}

} // namespace kv
