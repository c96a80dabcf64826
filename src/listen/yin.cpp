// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/yin.h"

namespace kv {

// Each lag compares the first half of the buffer with an equally long stretch shifted by it, so x
// needs twice diff_.size() samples. The result has hz 0 and confidence 0 when x is too short.
yin_pitch yin::estimate(std::span<const float> x, unsigned rate) {
    const std::size_t half = diff_.size();
    if (half < 3 || x.size() < 2 * half || rate == 0) return {};
    std::vector<double>& d = diff_;
    d[0] = 1.0;
    double running = 0;
    std::size_t period = 0;
    bool found = false;
    for (std::size_t tau = 1; tau < half; ++tau) {
        double s = 0;
        for (std::size_t j = 0; j < half; ++j) {
            const double e = static_cast<double>(x[j]) - static_cast<double>(x[j + tau]);
            s += e * e;
        }
        running += s;
        // In silence the running sum stays 0, so each lag gets 1.0, no dip is found and hz stays
        // 0.
        d[tau] = running != 0 ? s * static_cast<double>(tau) / running : 1.0;
        // A dip is known once the curve rises again: look three lags back.
        if (tau > 4) {
            const std::size_t p = tau - 3;
            if (d[p] < YIN_THRESHOLD && d[p] < d[p + 1]) {
                period = p;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        period = 0;
        for (std::size_t tau = 1; tau < half; ++tau)
            if (d[tau] < d[period]) period = tau;
    }
    double at = static_cast<double>(period);
    if (period > 0 && period + 1 < half) {
        const double l = d[period - 1], c = d[period], r = d[period + 1];
        const double den = l - 2 * c + r;
        // Shifts towards the lower neighbour: l = 0.3, c = 0.1, r = 0.2 give den 0.3 and a shift
        // of +0.17 lags.
        if (den != 0) at += 0.5 * (l - r) / den;
    }
    yin_pitch out;
    out.confidence = 1.0 - d[period];
    out.hz = at > 0 ? static_cast<double>(rate) / at : 0;
    return out;
}

} // namespace kv
