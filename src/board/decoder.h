// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The board's side of the data lines: models the board's registers on the
// line levels of a recording, independently of the sending code. Which lines
// a channel uses comes from `channels`, which bits mean which sound from the
// catalog.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "recording/reader.h"

namespace kv {

// One change of a sound input as the board sees it. `known` is false when the
// input became undefined (a VCD line went x); `value` is then 0.
struct sound_change {
    std::uint64_t t_ns;
    std::uint16_t sound; // index in the board's sound list
    std::uint16_t value; // logical value (invert applied)
    bool known;
};

// What the inputs of one board did over a recording.
struct board_view {
    int board = -1;
    // In time order; the first entry of a sound is when its value became defined.
    std::vector<sound_change> changes;
    // Value after the last sample; nullopt while still undefined.
    std::vector<std::optional<std::uint16_t>> final_values;

    // Value of `sound` just after every change at or before t_ns. Kept on
    // purpose, like history() and decode_events(), for the tests, the fuzz
    // target and the benchmarks, which read a run from the board's side.
    std::optional<std::uint16_t> value_at(std::uint16_t sound, std::uint64_t t_ns) const;
    // The changes of one sound, in time order.
    std::vector<sound_change> history(std::uint16_t sound) const;
};

// Runs the board model over the samples.
board_view decode_lines(int board, const std::vector<line_sample>& samples);
// Same for port events (bus lpt only; timer writes are ignored).
board_view decode_events(int board, const std::vector<port_event>& events);

// Board identification from the reset that opens the recording. `board` is set
// when exactly one board fits; `candidates` lists every board whose complete
// reset opens the samples after the preference for the longest one.
struct board_guess {
    int board = -1;
    std::vector<int> candidates;
};
// `prior_state`: the first sample is the lines' state before the recording
// (a VCD's initial values), not a write.
board_guess identify_board(const std::vector<line_sample>& samples, bool prior_state = false);

} // namespace kv
