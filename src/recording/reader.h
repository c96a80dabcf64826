// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reads a --trace file or a VCD back into the levels of the data lines D0-D7.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/trace.h"

namespace kv {

// The data lines D0-D7 from time t_ns on. `known` has a bit per line whose
// level is defined (a VCD may hold x or z; a trace knows every line).
struct line_sample {
    std::uint64_t t_ns;
    std::uint8_t level;
    std::uint8_t known;
};

// Parallel-port writes (bus lpt) as line samples; timer writes are dropped.
std::vector<line_sample> samples_from_events(const port_event* events, std::size_t n);

// A recording read from text: line samples, and whether it was a VCD.
struct recording {
    std::vector<line_sample> samples;
    bool vcd = false;
    // Trace only: the address taken as the parallel port. Kept on purpose for
    // the tests, which check the choice; --decode does not show it.
    std::uint16_t port = 0;
    // Where the recording notes that the output was lost (a trace comment or
    // a VCD $comment with the note's text): nothing after reached the board,
    // which kept the state of the last sample.
    std::optional<std::uint64_t> output_lost_ns;
    // The note says the writes just before it were taken but not confirmed.
    bool output_unconfirmed = false;
};

// Parses a trace or a VCD. On failure returns false with a one-line `error`
// that names `name` and the line ("kvbench: FILE:LINE: reason").
bool parse_recording(std::string_view text, const std::string& name, recording& out, std::string& error);
// Reads and parses the file at `path`.
bool read_recording(const std::string& path, recording& out, std::string& error);

} // namespace kv
