// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --spectrogram FILE.png: the whole capture as a picture, frequency up, time
// along, each step's start marked with its sound's name below the time axis.
#include <string>
#include <vector>

#include "listen/capture.h"
#include "listen/detector.h"

namespace kv {

struct image_size {
    unsigned width;
    unsigned height;
};

// The picture's size for a capture of `samples` samples at `rate`: at most
// SPECTROGRAM_MAX_COLUMNS columns of at least 10 ms each.
inline constexpr unsigned SPECTROGRAM_MAX_COLUMNS = 1600;
image_size spectrogram_size(std::size_t samples, unsigned rate);

// Writes the PNG. False with a one-line `error`.
bool write_spectrogram(const std::string& path, const audio_take& take, const listen_result& r,
                       const std::vector<step_mark>& marks, std::string& error);

} // namespace kv
