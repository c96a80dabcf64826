// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Was there sound after each step? Levels in 10 ms frames of the capture
// after a high-pass near 100 Hz (mains hum), against the noise floor of a
// quiet lead-in before the first step.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "listen/capture.h"

namespace kv {

// One step of a run as the listener sees it.
struct step_mark {
    std::uint64_t t_ns = 0;   // the step's first port write, on the trace's clock
    bool sends = true;        // false for a wait or pause: it belongs to the step before
    bool must_sound = false;  // a pulse or burst: silent fails --require-sound
    char key = 0;             // the sound's key, 0 for a board-wide step (init)
    std::string sound;        // the sound's name, "" for a board-wide step
    std::string action;       // "pulse", "burst", "toggle", "set", "init"
    int value = 0;            // the value sent
};

inline constexpr double DEFAULT_MARGIN_DB = 15.0;
inline constexpr double FRAME_S = 0.010;
inline constexpr double HIGH_PASS_HZ = 100.0;
// Levels below this are shown as this (16-bit silence is about -101 dBFS).
inline constexpr double LEVEL_MIN_DBFS = -120.0;

// What one sending step's window held.
struct step_heard {
    std::size_t mark;          // index into the marks
    std::size_t first, last;   // its samples, [first, last)
    double peak_dbfs = LEVEL_MIN_DBFS;  // loudest 10 ms frame
    double above_floor_db = 0;
    std::optional<double> onset_ms;     // first frame at floor + margin, from the step's write
    bool heard = false;
    bool captured = true;      // false: the capture had ended before the window began
    std::size_t clipped = 0;   // samples at full scale: the input is too hot
};

struct listen_result {
    double floor_dbfs = LEVEL_MIN_DBFS;
    double lead_in_s = 0;      // the quiet stretch the floor came from
    double margin_db = DEFAULT_MARGIN_DB;
    unsigned rate = 0;
    std::uint64_t overruns = 0;
    bool out_of_memory = false; // the capture ended early
    std::vector<step_heard> steps; // one per sending step, in run order
};

// RMS level of samples [first, last) of `x` (full scale 1.0) in dBFS, where a
// full-scale sine reads 0 dBFS; LEVEL_MIN_DBFS for nothing or silence.
double level_dbfs(const std::vector<float>& x, std::size_t first, std::size_t last);

// The capture high-passed (4th-order Butterworth at HIGH_PASS_HZ), as
// floats of full scale 1.0. Starts settled on the first sample, so a DC
// offset makes no start-up thump in the lead-in.
std::vector<float> high_pass(const std::vector<std::int16_t>& samples, unsigned rate);

// Each sending step's window runs from its first write to the first write of
// the next sending step (the last one to the end of the capture). The floor
// is the median frame level from `floor_from_ns` to the first sending step
// after it: the quiet lead-in.
listen_result detect(const audio_take& take, const std::vector<step_mark>& marks, double margin_db,
                     std::uint64_t floor_from_ns = 0);

} // namespace kv
