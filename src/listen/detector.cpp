// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv {

namespace {

// A full-scale sine has a mean square of 1/2: +3.01 dB puts it at 0 dBFS.
constexpr double SINE_FULL_SCALE_DB = 3.0103;

std::size_t frame_len(unsigned rate) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(rate * FRAME_S)));
}

} // namespace

double level_dbfs(const std::vector<float>& x, std::size_t first, std::size_t last) {
    last = std::min(last, x.size());
    if (first >= last) return LEVEL_MIN_DBFS;
    double sum = 0;
    for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(x[i]) * x[i];
    const double ms = sum / static_cast<double>(last - first);
    if (ms <= 0) return LEVEL_MIN_DBFS;
    return std::max(LEVEL_MIN_DBFS, 10.0 * std::log10(ms) + SINE_FULL_SCALE_DB);
}

std::vector<float> high_pass(const std::vector<std::int16_t>& samples, unsigned rate) {
    std::vector<float> y(samples.size());
    if (samples.empty() || rate == 0) return y;
    for (std::size_t i = 0; i < samples.size(); ++i) y[i] = static_cast<float>(samples[i] / 32768.0);
    // Fourth-order Butterworth as two biquads (transposed direct form II):
    // 50 Hz hum comes out 24 dB down, 60 Hz 18 dB, 200 Hz nearly untouched.
    const double w0 = 2.0 * std::numbers::pi * HIGH_PASS_HZ / rate;
    const double c = std::cos(w0);
    for (const double q : {0.54119610, 1.30656296}) {
        const double alpha = std::sin(w0) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        const double b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, b2 = b0;
        const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
        // The state of a section that has seen its first input for ever
        // (output 0), so a DC offset makes no thump at the start.
        const double x0 = y[0];
        double z2 = b2 * x0;
        double z1 = b1 * x0 + z2;
        for (float& v : y) {
            const double x = v;
            const double out = b0 * x + z1;
            z1 = b1 * x - a1 * out + z2;
            z2 = b2 * x - a2 * out;
            v = static_cast<float>(out);
        }
    }
    return y;
}

listen_result detect(const audio_take& take, const std::vector<step_mark>& marks, double margin_db,
                     std::uint64_t floor_from_ns) {
    listen_result r;
    r.margin_db = margin_db;
    r.rate = take.rate;
    r.overruns = take.overruns;
    r.out_of_memory = take.out_of_memory;
    if (take.rate == 0) return r;
    const std::vector<float> x = high_pass(take.samples, take.rate);
    const std::size_t L = frame_len(take.rate);

    // The floor: the median 10 ms frame of the lead-in, so that a click there
    // (a relay, the reset) does not raise it.
    const auto first_send = std::find_if(marks.begin(), marks.end(),
                                         [&](const step_mark& m) { return m.sends && m.t_ns >= floor_from_ns; });
    const std::size_t lead_from = take.sample_at(floor_from_ns);
    const std::size_t lead_end = first_send == marks.end() ? take.samples.size() : take.sample_at(first_send->t_ns);
    std::vector<double> lead;
    for (std::size_t f = lead_from; f + L <= lead_end; f += L) lead.push_back(level_dbfs(x, f, f + L));
    if (!lead.empty()) {
        std::nth_element(lead.begin(), lead.begin() + static_cast<std::ptrdiff_t>(lead.size() / 2), lead.end());
        r.floor_dbfs = lead[lead.size() / 2];
    }
    r.lead_in_s = static_cast<double>(lead.size() * L) / take.rate;

    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!marks[i].sends) continue;
        std::size_t next = i + 1;
        while (next < marks.size() && !marks[next].sends) ++next;
        step_heard h;
        h.mark = i;
        h.first = take.sample_at(marks[i].t_ns);
        h.last = next < marks.size() ? take.sample_at(marks[next].t_ns) : take.samples.size();
        h.last = std::max(h.first, h.last);
        for (std::size_t k = h.first; k < h.last; ++k)
            if (take.samples[k] >= 32767 || take.samples[k] <= -32767) ++h.clipped;
        // Frames from the step's own write; a window shorter than a frame is one short frame.
        for (std::size_t f = h.first; f < h.last; f += L) {
            if (f + L > h.last && f != h.first) break;
            const double db = level_dbfs(x, f, std::min(f + L, h.last));
            h.peak_dbfs = std::max(h.peak_dbfs, db);
            if (!h.onset_ms && db >= r.floor_dbfs + margin_db)
                h.onset_ms = static_cast<double>(f - h.first) * 1000.0 / take.rate;
        }
        h.above_floor_db = h.peak_dbfs - r.floor_dbfs;
        h.heard = h.first < h.last && h.above_floor_db >= margin_db;
        h.captured = h.first < take.samples.size();
        r.steps.push_back(h);
    }
    return r;
}

} // namespace kv
