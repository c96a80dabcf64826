// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <type_traits>

#include <kiss_fftr.h>

namespace kv {

namespace {

// A full-scale sine has a mean square of 1/2: +3.01 dB puts it at 0 dBFS.
constexpr double SINE_FULL_SCALE_DB = 3.0103;

// One biquad section run over `x` (transposed direct form II), from the
// state z1, z2 (0, 0: from rest).
void biquad(std::vector<float>& x, double b0, double b1, double b2, double a1, double a2, double z1 = 0,
            double z2 = 0) {
    for (float& v : x) {
        const double in = v;
        const double out = b0 * in + z1;
        z1 = b1 * in - a1 * out + z2;
        z2 = b2 * in - a2 * out;
        v = static_cast<float>(out);
    }
}

std::size_t frame_len(unsigned rate) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(rate * FRAME_S)));
}

} // namespace

const char* quiet_place_words(quiet_place p) {
    switch (p) {
    case quiet_place::after_sound: return "after the sound";
    case quiet_place::before_step: return "in the gap before the step";
    case quiet_place::lead_in: return "in the lead-in";
    case quiet_place::none: break;
    }
    return "nowhere";
}

const char* quiet_place_name(quiet_place p) {
    switch (p) {
    case quiet_place::after_sound: return "after";
    case quiet_place::before_step: return "before";
    case quiet_place::lead_in: return "lead-in";
    case quiet_place::none: break;
    }
    return "none";
}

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
        const double z2 = b2 * x0;
        biquad(y, b0, b1, b2, a1, a2, b1 * x0 + z2, z2);
    }
    return y;
}

namespace {

struct fftr_free {
    void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};

// The power spectrum of `x` averaged over up to 64 Hann-windowed segments of
// `n` samples spread over the whole capture, so hum that starts late is in it.
std::vector<double> average_spectrum(const std::vector<float>& x, std::size_t n) {
    constexpr std::size_t MAX_SEGMENTS = 64;
    const std::size_t segments = std::min(MAX_SEGMENTS, x.size() / n);
    std::vector<double> power(n / 2 + 1, 0.0);
    if (segments == 0) return power;
    const std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, fftr_free> cfg(
        kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr));
    std::vector<float> in(n);
    std::vector<kiss_fft_cpx> out(n / 2 + 1);
    const std::size_t stride = segments > 1 ? (x.size() - n) / (segments - 1) : 0;
    for (std::size_t s = 0; s < segments; ++s) {
        for (std::size_t i = 0; i < n; ++i)
            in[i] = x[s * stride + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
        kiss_fftr(cfg.get(), in.data(), out.data());
        for (std::size_t b = 0; b < out.size(); ++b)
            power[b] += static_cast<double>(out[b].r) * out[b].r + static_cast<double>(out[b].i) * out[b].i;
    }
    return power;
}

// A line this far above the spectrum beside it is hum.
constexpr double HUM_LINE_DB = 10.0;

// How far the strongest bin near `f` stands above the median of the bins 5
// to 20 Hz beside it, in dB, and its frequency.
double line_excess(const std::vector<double>& p, double bin_hz, double f, double& at) {
    // Mains drifts by a few tenths of a hertz, its harmonics by as many times that.
    const double reach = 0.6 + f * 0.004;
    const auto bin = [&](double hz) { return static_cast<long>(std::lround(hz / bin_hz)); };
    const long top = static_cast<long>(p.size()) - 1;
    long best = -1;
    for (long b = std::max(1L, bin(f - reach)); b <= std::min(top - 1, bin(f + reach)); ++b)
        if (best < 0 || p[static_cast<std::size_t>(b)] > p[static_cast<std::size_t>(best)]) best = b;
    std::vector<double> beside;
    for (long b = std::max(1L, bin(f - 20)); b <= std::min(top, bin(f + 20)); ++b)
        if (std::abs(static_cast<double>(b) * bin_hz - f) >= 5) beside.push_back(p[static_cast<std::size_t>(b)]);
    if (best < 0 || beside.empty()) return 0;
    std::nth_element(beside.begin(), beside.begin() + static_cast<std::ptrdiff_t>(beside.size() / 2), beside.end());
    const double median = beside[beside.size() / 2];
    const double peak = p[static_cast<std::size_t>(best)];
    if (median <= 0 || peak <= 0) return peak > 0 ? 100 : 0;
    // The peak between bins, from the parabola through the bin and its neighbours.
    const double l = std::log(p[static_cast<std::size_t>(best) - 1] + 1e-30), c = std::log(peak),
                 r = std::log(p[static_cast<std::size_t>(best) + 1] + 1e-30);
    const double d = l - 2 * c + r;
    at = (static_cast<double>(best) + (d < 0 ? 0.5 * (l - r) / d : 0.0)) * bin_hz;
    return 10.0 * std::log10(peak / median);
}

} // namespace

std::vector<double> find_hum(const std::vector<float>& x, unsigned rate, double& mains_hz) {
    mains_hz = 0;
    std::size_t n = 1;
    while (n < rate) n *= 2; // bins of at most 1 Hz
    if (rate == 0 || x.size() < n) return {};
    const std::vector<double> p = average_spectrum(x, n);
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(n);
    std::vector<double> best_lines;
    double best_score = 0;
    for (const double mains : {50.0, 60.0}) {
        std::vector<double> lines;
        double score = 0;
        bool low_line = false; // at the mains frequency or twice it: a tone of the board's is neither
        for (int h = 1; h * mains <= HUM_TOP_HZ && h * mains < rate / 2.0 - 25; ++h) {
            double at = h * mains;
            const double excess = line_excess(p, bin_hz, h * mains, at);
            if (excess < HUM_LINE_DB) continue;
            lines.push_back(at);
            if (h <= 2) low_line = true;
            if (h * static_cast<int>(mains) % 300 != 0) score += excess; // 300 Hz is of both
        }
        if (low_line && score > best_score) {
            best_score = score;
            best_lines = std::move(lines);
            mains_hz = mains;
        }
    }
    return best_lines;
}

void notch_hum(std::vector<float>& x, unsigned rate, const std::vector<double>& lines) {
    for (const double f : lines) {
        const double w0 = 2.0 * std::numbers::pi * f / rate;
        const double alpha = std::sin(w0) / (2.0 * (f / HUM_NOTCH_HZ));
        const double a0 = 1.0 + alpha, c = std::cos(w0);
        biquad(x, 1.0 / a0, -2.0 * c / a0, 1.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0);
    }
}

listen_result detect(const audio_take& take, const std::vector<step_mark>& marks, double margin_db,
                     std::uint64_t floor_from_ns) {
    listen_result r;
    r.margin_db = margin_db;
    r.rate = take.rate;
    r.channels = take.channels;
    r.channel = take.channel;
    r.overruns = take.overruns;
    r.out_of_memory = take.out_of_memory;
    if (take.rate == 0) return r;
    std::vector<float> x = high_pass(take.samples, take.rate);
    r.hum_hz = find_hum(x, take.rate, r.mains_hz);
    notch_hum(x, take.rate, r.hum_hz);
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

    // After the lead-in the floor follows the quiet stretches: the quietest
    // 50 ms in the seconds before each step, which a sound of some seconds
    // leaves alone as long as there is a pause in them. Frames of digital
    // silence (an overrun's gap) are no floor unless the lead-in was one.
    constexpr std::size_t SMOOTH = 5;
    std::vector<double> power; // per frame from lead_from, mean square
    for (std::size_t f = lead_from; f + L <= take.samples.size(); f += L) {
        double sum = 0;
        for (std::size_t k = f; k < f + L; ++k) sum += static_cast<double>(x[k]) * x[k];
        power.push_back(sum / static_cast<double>(L));
    }
    constexpr double NOT_QUIET = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> quiet(power.size(), NOT_QUIET); // dB of frames [k, k + SMOOTH)
    for (std::size_t k = 0; k + SMOOTH <= power.size(); ++k) {
        double sum = 0;
        bool digital_silence = false;
        for (std::size_t j = k; j < k + SMOOTH; ++j) {
            sum += power[j];
            digital_silence = digital_silence || power[j] == 0;
        }
        if (digital_silence && r.floor_dbfs > LEVEL_MIN_DBFS) continue;
        quiet[k] = sum > 0 ? 10.0 * std::log10(sum / SMOOTH) + SINE_FULL_SCALE_DB : LEVEL_MIN_DBFS;
    }
    const std::size_t track = static_cast<std::size_t>(FLOOR_TRACK_S * take.rate) / L;
    // The quietest 50 ms of the frames [from, to).
    const auto quietest = [&](std::size_t from, std::size_t to) {
        std::optional<double> q;
        for (std::size_t k = from; k + SMOOTH <= to && k < quiet.size(); ++k)
            if (!std::isnan(quiet[k]) && (!q || quiet[k] < *q)) q = quiet[k];
        return q;
    };
    const std::optional<double> lead_quietest = quietest(0, lead.size());
    const double bias = lead_quietest ? r.floor_dbfs - *lead_quietest : 0;
    // It rises no faster than FLOOR_RISE_DB_PER_S: a slow rise is noise, a
    // fast one a sound; it falls at once. Asked for the steps in run order.
    double floor = r.floor_dbfs;
    std::size_t floor_at = lead_end;
    const auto floor_before = [&](std::size_t sample) {
        if (lead.empty() || sample <= lead_end) return r.floor_dbfs;
        const std::size_t to = (sample - lead_from) / L;
        const std::optional<double> q = quietest(to > track ? to - track : 0, to);
        if (!q || sample < floor_at) return floor;
        const double most = floor + FLOOR_RISE_DB_PER_S * static_cast<double>(sample - floor_at) / take.rate;
        floor = std::max(LEVEL_MIN_DBFS, std::min(*q + bias, most));
        floor_at = sample;
        return floor;
    };

    // Hum is measured where the board is quiet: the longest stretch of the
    // window under floor + margin, else the last one before the step, else
    // the lead-in. Frames of the grid from the lead-in's start.
    const std::size_t hop = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(take.rate * ONSET_HOP_S)));
    const std::size_t quiet_min = static_cast<std::size_t>(std::ceil(QUIET_MIN_S / FRAME_S));
    const std::size_t quiet_max = static_cast<std::size_t>(QUIET_MAX_S / FRAME_S);
    const auto frame_db = [&](std::size_t k) {
        return power[k] > 0 ? 10.0 * std::log10(power[k]) + SINE_FULL_SCALE_DB : LEVEL_MIN_DBFS;
    };
    const auto find_quiet = [&](step_heard& h, double threshold) {
        if (power.empty() || h.first < lead_from) return;
        const std::size_t kf = std::min(power.size(), (h.first - lead_from + L - 1) / L);
        const std::size_t kl = std::min(power.size(), (h.last - lead_from) / L);
        // The longest run in [kf, kl).
        std::size_t best = 0, best_len = 0;
        for (std::size_t k = kf; k < kl;) {
            if (frame_db(k) >= threshold) {
                ++k;
                continue;
            }
            std::size_t j = k;
            while (j < kl && frame_db(j) < threshold) ++j;
            if (j - k > best_len) best = k, best_len = j - k;
            k = j;
        }
        quiet_place where = quiet_place::after_sound;
        if (best_len < quiet_min) {
            // The nearest run before the window, its last QUIET_MAX_S.
            best_len = 0;
            std::size_t end = kf;
            while (end > 0) {
                while (end > 0 && frame_db(end - 1) >= threshold) --end;
                std::size_t start = end;
                while (start > 0 && frame_db(start - 1) < threshold) --start;
                if (end - start >= quiet_min) {
                    best_len = std::min(end - start, quiet_max);
                    best = end - best_len;
                    break;
                }
                end = start;
            }
            if (best_len == 0) return;
            const std::size_t lead_frames = (lead_end - lead_from) / L;
            where = best + best_len <= lead_frames ? quiet_place::lead_in : quiet_place::before_step;
        }
        best_len = std::min(best_len, quiet_max);
        h.quiet_first = lead_from + best * L;
        h.quiet_last = h.quiet_first + best_len * L;
        h.quiet = where;
    };

    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!marks[i].sends) continue;
        std::size_t next = i + 1;
        while (next < marks.size() && !marks[next].sends) ++next;
        step_heard h;
        h.mark = i;
        h.first = take.sample_at(marks[i].t_ns);
        h.last = next < marks.size() ? take.sample_at(marks[next].t_ns) : take.samples.size();
        h.last = std::max(h.first, h.last);
        h.captured = h.first < take.samples.size();
        // Less than one frame is too little to tell sound from silence.
        h.measured = h.captured && h.last - h.first >= L;
        h.floor_dbfs = floor_before(h.first);
        for (std::size_t k = h.first; k < h.last; ++k)
            if (take.samples[k] >= 32767 || take.samples[k] <= -32767) ++h.clipped;
        if (h.measured) {
            // Frames of 10 ms from the step's own write, one every millisecond:
            // the onset and the peak then follow the sound, not the write's moment.
            std::vector<double> sum(h.last - h.first + 1, 0.0);
            for (std::size_t k = h.first; k < h.last; ++k) sum[k - h.first + 1] = sum[k - h.first] + static_cast<double>(x[k]) * x[k];
            for (std::size_t f = 0; f + L <= h.last - h.first; f += hop) {
                const double ms = (sum[f + L] - sum[f]) / static_cast<double>(L);
                const double db = ms > 0 ? std::max(LEVEL_MIN_DBFS, 10.0 * std::log10(ms) + SINE_FULL_SCALE_DB) : LEVEL_MIN_DBFS;
                h.peak_dbfs = std::max(h.peak_dbfs, db);
                if (!h.onset_ms && db >= h.floor_dbfs + margin_db) {
                    h.onset_ms = static_cast<double>(f) * 1000.0 / take.rate;
                    h.onset_sample = h.first + f;
                }
            }
            h.above_floor_db = h.peak_dbfs - h.floor_dbfs;
            h.heard = h.above_floor_db >= margin_db;
            find_quiet(h, h.floor_dbfs + margin_db);
        }
        r.steps.push_back(h);
    }
    return r;
}

} // namespace kv
