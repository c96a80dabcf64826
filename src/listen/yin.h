// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Pitch by YIN (de Cheveigné and Kawahara, 2002): the cumulative mean
// normalised difference of a buffer with itself, the first dip under a
// threshold (else the deepest), refined by a parabola. A board's tones are
// plain enough that this small form is all the comparison needs.
#include <cstddef>
#include <span>
#include <vector>

namespace kv {

// The dip that counts as a period: under this, the first one is taken.
inline constexpr double YIN_THRESHOLD = 0.15;

struct yin_pitch {
    double hz = 0;         // 0: no period found
    double confidence = 0; // 1 - the difference at the period: 1 is a pure tone
};

// Finds periods of up to half of a buffer. One object keeps its work buffer
// between calls, so a track of many frames allocates once.
class yin {
public:
    explicit yin(std::size_t buffer) : diff_(buffer / 2) {}
    // The pitch of the `buffer` samples of `x` (fewer: no pitch).
    yin_pitch estimate(std::span<const float> x, unsigned rate);

private:
    std::vector<double> diff_;
};

} // namespace kv
