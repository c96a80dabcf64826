// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --spectrogram FILE.png: the whole capture as a picture, frequency up, time
// along, each step's start marked with its number, key and sound below the
// time axis. A long run is drawn as strips one under the other.
#include <cstddef>
#include <string>
#include <vector>

#include "listen/capture.h"
#include "listen/detector.h"

namespace kv {

struct image_size {
    unsigned width;
    unsigned height;
};

// A take drawn under a step, on the run's time and frequency scales and in
// its colours (a reference take of the step's sound).
struct spectrogram_extra {
    std::size_t step;        // index into the marks
    const audio_take* take;  // drawn from its first sample
    std::string label;       // written at its start
};

struct spectrogram_options {
    bool log_frequency = false; // 50 Hz to the top on a logarithmic axis
    std::vector<spectrogram_extra> under_steps;
};

// The time scale: as fine as fills one strip, or keeps the median gap
// between steps a label apart if that is finer, at most
// SPECTROGRAM_MAX_PX_PER_S (10 ms a column). A strip is at most
// SPECTROGRAM_STRIP_COLUMNS wide, the strips one under the other; a run
// longer than SPECTROGRAM_MAX_STRIPS strips is drawn at the scale that fits
// them. Labels that would overlap are left out (the silent pulses' last),
// their steps marked by a tick.
inline constexpr double SPECTROGRAM_MAX_PX_PER_S = 100.0;
inline constexpr unsigned SPECTROGRAM_STRIP_COLUMNS = 1600;
inline constexpr unsigned SPECTROGRAM_MAX_STRIPS = 12;
inline constexpr unsigned SPECTROGRAM_MIN_WIDTH = 640;

// How a capture is laid out: the scale and the strips.
struct spectrogram_layout {
    std::size_t hop = 1;        // samples a column
    unsigned columns = 1;       // of the whole capture
    unsigned strips = 1;
    unsigned strip_columns = 1; // of each strip but perhaps the last
    bool reference_lane = false;
    image_size size{};
};
spectrogram_layout spectrogram_layout_of(std::size_t samples, unsigned rate, const listen_result& r,
                                         const spectrogram_options& o = {});

// Writes the PNG. False with a one-line `error`.
bool write_spectrogram(const std::string& path, const audio_take& take, const listen_result& r,
                       const std::vector<step_mark>& marks, std::string& error, const spectrogram_options& o = {});

} // namespace kv
