// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Was there sound after each step? Levels in 10 ms frames of the capture
// after a high-pass near 100 Hz and notches at the mains hum's lines, against
// the noise floor: the quiet lead-in's, then followed through the run's
// quiet stretches.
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
// Mains hum: lines at the harmonics of 50 or 60 Hz up to HUM_TOP_HZ, each
// taken out with a notch HUM_NOTCH_HZ wide.
inline constexpr double HUM_TOP_HZ = 500.0;
inline constexpr double HUM_NOTCH_HZ = 5.0;
// The floor before each step: the quietest 50 ms of the FLOOR_TRACK_S before
// it (from the lead-in's start), raised by the lead-in's own median-to-quietest
// difference, so the first step's floor is the lead-in's median.
// It rises by at most FLOOR_RISE_DB_PER_S: a sound of some seconds is not
// taken for a risen floor.
inline constexpr double FLOOR_TRACK_S = 1.5;
inline constexpr double FLOOR_RISE_DB_PER_S = 2.0;
// A floor that moves this far from the lead-in's is told.
inline constexpr double FLOOR_DRIFT_DB = 6.0;
// Where a step's mains hum was measured: where the board was quiet, never
// inside its sound (a sound's own low partials are no hum).
enum class quiet_place : std::uint8_t { none, after_sound, before_step, lead_in };
// "after the sound", "in the gap before the step", "in the lead-in", "nowhere".
const char* quiet_place_words(quiet_place p);
const char* quiet_place_name(quiet_place p); // "after", "before", "lead-in", "none"
// A quiet stretch this long at least is measured for hum; at most QUIET_MAX_S of it.
inline constexpr double QUIET_MIN_S = 0.1;
inline constexpr double QUIET_MAX_S = 1.0;
// Levels are 10 ms frames taken every ONSET_HOP_S, so where a step's frames
// fall does not hang on when its write went out.
inline constexpr double ONSET_HOP_S = 0.001;

// What one sending step's window held.
struct step_heard {
    std::size_t mark;          // index into the marks
    std::size_t first, last;   // its samples, [first, last)
    double floor_dbfs = LEVEL_MIN_DBFS; // the floor before the step
    double peak_dbfs = LEVEL_MIN_DBFS;  // loudest 10 ms frame
    double above_floor_db = 0;
    std::optional<double> onset_ms;     // first frame at floor + margin, from the step's write
    std::size_t onset_sample = 0;       // that frame's first sample, when heard
    // The quiet stretch hum is measured in, [quiet_first, quiet_last).
    std::size_t quiet_first = 0, quiet_last = 0;
    quiet_place quiet = quiet_place::none;
    bool heard = false;
    bool captured = true;      // false: the capture had ended before the window began
    bool measured = true;      // false: the window is shorter than one frame (or not captured)
    std::size_t clipped = 0;   // samples at full scale: the input is too hot
};

struct listen_result {
    double floor_dbfs = LEVEL_MIN_DBFS; // the lead-in's
    double lead_in_s = 0;      // the quiet stretch the floor came from
    double margin_db = DEFAULT_MARGIN_DB;
    unsigned rate = 0;
    unsigned channels = 1;     // the input's; the louder was used
    unsigned channel = 0;
    double mains_hz = 0;       // 50 or 60 when hum was found, else 0
    std::vector<double> hum_hz; // the lines notched out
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

// The lines of mains hum in `x` (sampled at `rate`): the harmonics of 50 or
// 60 Hz up to HUM_TOP_HZ that stand out of the average spectrum beside
// them. Sets `mains_hz` to the family found (0 for none).
std::vector<double> find_hum(const std::vector<float>& x, unsigned rate, double& mains_hz);
// Notches `x` at each of `lines`.
void notch_hum(std::vector<float>& x, unsigned rate, const std::vector<double>& lines);

// Each sending step's window runs from its first write to the first write of
// the next sending step (the last one to the end of the capture). The floor
// is the median frame level from `floor_from_ns` to the first sending step
// after it, the quiet lead-in, and follows the quiet stretches after it.
listen_result detect(const audio_take& take, const std::vector<step_mark>& marks, double margin_db,
                     std::uint64_t floor_from_ns = 0);

} // namespace kv
