// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/features.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <utility>
#include <type_traits>

#include "listen/detector.h"
#include "listen/yin.h"

namespace kv {

// Turns one window of captured samples into a sound_features record and carries that record to and
// from JSON. step_features takes a step that detect has already judged and keeps its onset and
// heard decision, while extract_features works from a bare window and finds the onset itself. Both
// high-pass and notch a copy of the samples and hand it with the raw window to measure, which
// settles onset and duration first, because the band, centroid, pitch and pulse helpers read only
// the samples between them. Hum is measured separately, on raw samples from a quiet stretch, since
// the filters would have removed it.
const char* pitch_trend_name(pitch_trend t) {
    switch (t) {
    case pitch_trend::none: return "none";
    case pitch_trend::steady: return "steady";
    case pitch_trend::rising: return "rising";
    case pitch_trend::falling: return "falling";
    }
    return "none";
}

namespace {

constexpr double SINE_FULL_SCALE_DB = 3.0103;
// A level frame's share of the loudest stretch: 5 frames of 10 ms.
constexpr std::size_t LEVEL_FRAMES = 5;
// Pitch: YIN's confidence for a voiced frame, the share of voiced frames that
// makes a sound tonal, and the end-to-start ratio that is a trend (two semitones).
constexpr double VOICED_CONFIDENCE = 0.85;
constexpr double TONAL_SHARE = 0.6;
// The ratio applies in both directions: 500 Hz to 560 Hz is rising, 500 Hz to 446 Hz is falling,
// and what lies between is steady.
constexpr double TREND_RATIO = 1.12;
constexpr double PITCH_MIN_HZ = 80;
// A pitch track's ends are read from frames this far over the threshold.
constexpr double END_CLEAR_DB = 6;
// Pulse trains from 15 to 250 Hz, seen in a 1 ms envelope; an
// autocorrelation peak this high is periodic.
constexpr double PULSE_MIN_HZ = 15, PULSE_MAX_HZ = 250, PULSE_PEAK = 0.5;
// Inside this unnamed namespace it hides the 500 Hz constant of the same name in detector.h:
// measure_hum sums harmonics up to 400 Hz while find_hum searches up to 500 Hz. Used unqualified
// outside this namespace, the name would be ambiguous.
constexpr double HUM_TOP_HZ = 400;
// Full-scale samples in a row before they count as clipping. This is stricter than detect, which
// counts single ones, so the two figures for a step can differ.
constexpr std::size_t CLIP_RUN = 3;

// kiss_fftr_alloc is called here without a buffer, so it takes the plan from the heap; the smart
// pointer returns it on each way out of a function.
struct fftr_free {
    void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};
using fftr_ptr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, fftr_free>;

// Mean square to dBFS with a full-scale sine at 0: 0.5 gives -3.01 + 3.01 = 0 dB, 0.005 gives -20
// dB. Zero power never reaches the logarithm, and the result is never below LEVEL_MIN_DBFS.
double to_db(double mean_square) {
    return mean_square > 0 ? std::max(LEVEL_MIN_DBFS, 10.0 * std::log10(mean_square) + SINE_FULL_SCALE_DB) : LEVEL_MIN_DBFS;
}

// Gives 1 for 0 and leaves a power of two as it is; 2000 becomes 2048. The real FFT needs an even
// length, which a power of two above 1 provides.
std::size_t pow2_at_least(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Takes its own copy because nth_element reorders it, so callers keep their time order. With an
// even count it returns the upper of the two middle values, not their mean: 3 for {1, 2, 3, 4}.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Mean power of each 10 ms frame of `x` from `from`, the last one possibly short.
std::vector<double> frame_powers(const std::vector<float>& x, std::size_t from, std::size_t L) {
    std::vector<double> p;
    for (std::size_t f = from; f < x.size(); f += L) {
        const std::size_t e = std::min(x.size(), f + L);
        double s = 0;
        for (std::size_t i = f; i < e; ++i) s += static_cast<double>(x[i]) * x[i];
        // Divides by the samples really in the frame, so a short last frame is not read as quieter
        // than it is.
        p.push_back(s / static_cast<double>(e - f));
    }
    return p;
}

// Sums the power spectrum over [first, last) and splits it into the octave bands as dB of the
// total. Only ratios are kept, so the sum needs no scaling for window, length or number of
// segments, and a sound's loudness does not change its band figures.
void measure_bands(const std::vector<float>& x, std::size_t first, std::size_t last, unsigned rate, sound_features& f) {
    const std::size_t n = pow2_at_least(rate / 24); // about 40 ms: 2048 at 48 kHz
    fftr_ptr cfg(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr));
    std::vector<float> in(n), w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
    std::vector<kiss_fft_cpx> out(n / 2 + 1);
    std::vector<double> power(n / 2 + 1, 0.0);
    // Segments overlap by half, so a sample the window fades out in one segment is near the middle
    // of the next.
    for (std::size_t start = first; start < last; start += n / 2) {
        // Positions past `last` are filled with zeros. A sound shorter than one segment still gets
        // a spectrum, and what follows the sound stays out of it.
        for (std::size_t i = 0; i < n; ++i) in[i] = start + i < last ? x[start + i] * w[i] : 0.0f;
        kiss_fftr(cfg.get(), in.data(), out.data());
        for (std::size_t b = 0; b <= n / 2; ++b)
            power[b] += static_cast<double>(out[b].r) * out[b].r + static_cast<double>(out[b].i) * out[b].i;
    }
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(n);
    std::array<double, BAND_COUNT> e{};
    double total = 0, moment = 0;
    // Each edge fades over a third of an octave, so that a tone near an edge
    // (a 1 kHz beep) does not jump between bands with a 1 % drift.
    constexpr double FADE = 1.0 / 6.0;
    // Half a band edge, on an octave scale: 0 a sixth of an octave below the edge, 0.5 on it, 1 a
    // sixth above.
    auto rise = [](double oct, double edge) { return std::clamp((oct - edge + FADE) / (2 * FADE), 0.0, 1.0); };
    // Starts at bin 1: bin 0 is DC, and its logarithm would be minus infinity.
    for (std::size_t b = 1; b <= n / 2; ++b) {
        const double hz = static_cast<double>(b) * bin_hz;
        for (std::size_t k = 0; k < BAND_COUNT; ++k) {
            const double oct = std::log2(hz);
            // The band's share is its lower edge's rise minus its upper edge's. Where one band
            // ends at the frequency the next begins, a tone on that edge gives half its power to
            // each, and the two shares sum to 1.
            const double share = rise(oct, std::log2(OCTAVE_BANDS[k].lo_hz)) - rise(oct, std::log2(OCTAVE_BANDS[k].hi_hz));
            if (share <= 0) continue;
            e[k] += share * power[b];
            total += share * power[b];
            moment += share * power[b] * hz;
        }
    }
    for (std::size_t k = 0; k < BAND_COUNT; ++k)
        f.band_db[k] = total > 0 && e[k] > 0 ? std::max(LEVEL_MIN_DBFS, 10.0 * std::log10(e[k] / total)) : LEVEL_MIN_DBFS;
    f.centroid_hz = total > 0 ? moment / total : 0;
}

// The spectral centroid on a log-frequency scale from CENTROID_LO_HZ, of the
// window before the high-pass (hum lines notched): a noise-like sound's
// spectrum is much like a power law inside the high-pass band, which a shift
// leaves alone; where its lowest content lies is what moves.
constexpr double CENTROID_LO_HZ = 25;
void measure_centroid(std::span<const std::int16_t> window, std::size_t first, std::size_t last, unsigned rate,
                      const std::vector<double>& hum_hz, sound_features& f) {
    if (last <= first) return;
    std::vector<float> x(last - first);
    double mean = 0;
    for (std::size_t i = first; i < last; ++i) mean += window[i];
    mean /= static_cast<double>(last - first);
    // The mean is taken off because notch_hum starts its filters from rest, so an offset would
    // enter as a step and put false energy in the low bins that matter here. Dividing by 32768
    // brings full scale to 1.0.
    for (std::size_t i = first; i < last; ++i) x[i - first] = static_cast<float>((window[i] - mean) / 32768.0);
    notch_hum(x, rate, hum_hz);
    const std::size_t n = pow2_at_least(rate / 12); // about 85 ms: bins of 12 Hz
    fftr_ptr cfg(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr));
    std::vector<float> in(n);
    std::vector<kiss_fft_cpx> out(n / 2 + 1);
    std::vector<double> power(n / 2 + 1, 0.0);
    for (std::size_t start = 0; start < x.size(); start += n / 2) {
        for (std::size_t i = 0; i < n; ++i)
            in[i] = start + i < x.size()
                        ? x[start + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)))
                        : 0.0f;
        kiss_fftr(cfg.get(), in.data(), out.data());
        for (std::size_t b = 0; b <= n / 2; ++b)
            power[b] += static_cast<double>(out[b].r) * out[b].r + static_cast<double>(out[b].i) * out[b].i;
    }
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(n);
    double total = 0, moment = 0;
    for (std::size_t b = 1; b <= n / 2; ++b) {
        const double hz = static_cast<double>(b) * bin_hz;
        // Leaves out the bins under CENTROID_LO_HZ, where what remains of a slow drift would pull
        // a logarithmic mean down strongly, and those above 16 kHz.
        if (hz < CENTROID_LO_HZ || hz > 16000) continue;
        total += power[b];
        moment += power[b] * std::log2(hz);
    }
    // The mean is of log2(hz), so this is a geometric centre: equal power at 100 Hz and 400 Hz
    // gives 200 Hz, where a linear mean would give 250 Hz. A shift of the whole spectrum by some
    // semitones therefore moves it by about as many.
    f.centroid_hz = total > 0 ? std::exp2(moment / total) : 0;
}

// Runs YIN once per hop, keeps the confident frames as a track, and reads the median and the two
// ends from it. When it returns early the pitch fields and the trend keep their defaults, which is
// how a sound without a pitch is told.
void measure_pitch(const std::vector<float>& x, std::size_t first, std::size_t last, unsigned rate, std::size_t hop, double threshold,
                   sound_features& f) {
    // Two periods of the lowest pitch in the buffer; short enough that a
    // laser's sweep stays within a few per cent across it.
    const std::size_t buf = pow2_at_least(static_cast<std::size_t>(2.0 * rate / PITCH_MIN_HZ) / 2);
    yin track(buf);
    std::vector<double> voiced;
    std::vector<bool> clear; // the frame stands well over the threshold: an end may be read from it
    std::size_t frames = 0;
    for (std::size_t s = first; s + hop <= last; s += hop) {
        // Skipping these hops also keeps the subspan's start at or after `first`, so no frame
        // reaches into samples before the onset. At 48 kHz the buffer is 1024 samples and the hop
        // 480, so the first two hops are skipped.
        ++frames;
        // Each frame is the buffer that ends with its hop; the first hops fill it.
        if ((s - first) + hop < buf) continue;
        const std::span<const float> frame = std::span<const float>(x).subspan(s + hop - buf, buf);
        const yin_pitch p = track.estimate(frame, rate);
        // The upper limit of a quarter of the sample rate leaves at least four samples per period.
        // The lower limit also keeps the ratios taken later from dividing by zero.
        if (p.confidence < VOICED_CONFIDENCE || p.hz < PITCH_MIN_HZ || p.hz >= rate / 4.0) continue;
        voiced.push_back(p.hz);
        double e = 0;
        for (std::size_t i = buf - hop; i < buf; ++i) e += static_cast<double>(frame[i]) * frame[i];
        // Judged by the newest hop alone: the whole buffer reaches further back and would still
        // show the louder past of a decaying sound.
        clear.push_back(to_db(e / static_cast<double>(hop)) >= threshold + END_CLEAR_DB);
    }
    // Takes off the hops that only filled the buffer, so the tonal share is of frames YIN could
    // judge. At 48 kHz a 100 ms sound has 10 hops, 8 of them counted, and needs 5 voiced ones (0.6
    // * 8 = 4.8).
    const std::size_t counted = frames > buf / hop ? frames - buf / hop : 0;
    if (counted < 5 || static_cast<double>(voiced.size()) < TONAL_SHARE * static_cast<double>(counted)) return;
    // An octave jump is YIN taking twice or half the period: folded back onto
    // the track around it.
    const std::vector<double> raw = voiced;
    // Each value is compared with the median of up to nine raw values around it. `raw` is left
    // unchanged so that a folded value does not sway the next decision. Among neighbours at 440
    // Hz, 880 has a ratio of 2 and is halved, and 220 has 0.5 and is doubled.
    for (std::size_t i = 0; i < voiced.size(); ++i) {
        const std::size_t a = i >= 4 ? i - 4 : 0, b = std::min(raw.size(), i + 5);
        const double around = median({raw.begin() + static_cast<std::ptrdiff_t>(a), raw.begin() + static_cast<std::ptrdiff_t>(b)});
        const double r = voiced[i] / around;
        if (r > 1.8 && r < 2.2) voiced[i] /= 2;
        if (r > 1 / 2.2 && r < 1 / 1.8) voiced[i] *= 2;
    }
    f.pitch_median_hz = median(voiced);
    // The ends: a fifth of the voiced frames each, of those well over the
    // threshold (a last frame near the floor is no end).
    std::vector<double> ends;
    for (std::size_t i = 0; i < voiced.size(); ++i)
        if (clear[i]) ends.push_back(voiced[i]);
    // With fewer than five clear frames the ends would hang on single values, so the whole voiced
    // track is used instead.
    if (ends.size() < 5) ends = voiced;
    const std::size_t fifth = std::max<std::size_t>(1, ends.size() / 5);
    // A median over each end rather than its first or last frame, so one stray value does not make
    // a trend. With 30 frames, each end is the median of 6.
    f.pitch_start_hz = median({ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(fifth)});
    f.pitch_end_hz = median({ends.end() - static_cast<std::ptrdiff_t>(fifth), ends.end()});
    const double ratio = f.pitch_end_hz / f.pitch_start_hz;
    f.trend = ratio >= TREND_RATIO ? pitch_trend::rising : ratio <= 1.0 / TREND_RATIO ? pitch_trend::falling : pitch_trend::steady;
}

// Finds the repetition rate of the sound's envelope, not of its waveform: rectified 1 ms averages,
// freed of slow decay, then autocorrelated. The rate keeps its default when the sound is too
// short, flat or not periodic enough.
void measure_pulse_rate(const std::vector<float>& x, std::size_t first, std::size_t last, unsigned rate, sound_features& f) {
    const std::size_t ms = std::max<std::size_t>(1, rate / 1000);
    std::vector<double> env;
    for (std::size_t s = first; s + ms <= last; s += ms) {
        double a = 0;
        for (std::size_t i = 0; i < ms; ++i) a += std::fabs(x[s + i]);
        env.push_back(a / static_cast<double>(ms));
    }
    const std::size_t max_lag = static_cast<std::size_t>(1000.0 / PULSE_MIN_HZ);
    const std::size_t min_lag = static_cast<std::size_t>(1000.0 / PULSE_MAX_HZ);
    // Requires three of the slowest periods. The longest lag is 66 envelope samples, so sounds
    // under about 0.2 s have no pulse rate.
    if (env.size() < 3 * max_lag) return;
    // Without the decay: minus a moving average one slowest period long.
    std::vector<double> prefix(env.size() + 1, 0.0);
    std::partial_sum(env.begin(), env.end(), prefix.begin() + 1);
    std::vector<double> d(env.size());
    for (std::size_t i = 0; i < env.size(); ++i) {
        // The average is centred and cut short at both ends, where it divides by the samples it
        // really has. The prefix sums give each average by one subtraction.
        const std::size_t a = i >= max_lag / 2 ? i - max_lag / 2 : 0, b = std::min(env.size(), i + max_lag / 2 + 1);
        d[i] = env[i] - (prefix[b] - prefix[a]) / static_cast<double>(b - a);
    }
    auto r = [&](std::size_t lag) {
        double s = 0;
        for (std::size_t i = 0; i + lag < d.size(); ++i) s += d[i] * d[i + lag];
        return s;
    };
    const double r0 = r(0);
    if (r0 <= 0) return;
    std::vector<double> rn(max_lag + 2, 0.0);
    // The table runs one lag beyond the range on each side because the peak tests below read both
    // neighbours; hence its size of max_lag + 2.
    for (std::size_t l = min_lag - 1; l <= max_lag + 1; ++l) rn[l] = r(l) / r0;
    double best = 0;
    // Only local maxima count. Without this the smallest lags would win on a smooth envelope,
    // whose autocorrelation is high near lag 0 without any repetition.
    for (std::size_t l = min_lag; l <= max_lag; ++l)
        if (rn[l] > rn[l - 1] && rn[l] >= rn[l + 1]) best = std::max(best, rn[l]);
    if (best < PULSE_PEAK) return;
    // The shortest lag near the best peak: a train also peaks at twice its period.
    for (std::size_t l = min_lag; l <= max_lag; ++l) {
        // With peaks of 0.80 at lag 20 and 0.85 at lag 40 the limit is 0.85 * 0.85 = 0.72, so lag
        // 20 is taken: 50 Hz, not 25.
        if (rn[l] > rn[l - 1] && rn[l] >= rn[l + 1] && rn[l] >= 0.85 * best) {
            const double den = rn[l - 1] - 2 * rn[l] + rn[l + 1];
            // Places the peak between whole lags with a parabola through three points; short lags
            // need it, as 4 and 5 are already 250 and 200 Hz. Values 0.6, 0.8, 0.7 around lag 20
            // give an offset of +0.17, so 49.6 Hz instead of 50.
            const double off = den != 0 ? 0.5 * (rn[l - 1] - rn[l + 1]) / den : 0;
            // Uses the true length of an envelope sample: at 44100 Hz it holds 44 samples,
            // slightly less than a millisecond.
            f.pulse_rate_hz = static_cast<double>(rate) / (static_cast<double>(ms) * (static_cast<double>(l) + off));
            return;
        }
    }
}

// Mains hum in the quietest stretch: the fundamental and its harmonics up to
// HUM_TOP_HZ, each the largest bin near it, summed as sines.
void measure_hum(std::span<const std::int16_t> w, std::size_t first, std::size_t n, unsigned rate, sound_features& f) {
    if (n < 2) return;
    // Padded with zeros to at least one second, so bins are at most 1 Hz apart and a line's top is
    // not missed between them. The padding does not sharpen the lines: their width still follows
    // from n.
    std::vector<float> in(pow2_at_least(std::max<std::size_t>(n, rate)), 0.0f);
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += w[first + i];
    mean /= static_cast<double>(n);
    double wsum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double h = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        wsum += h;
        in[i] = static_cast<float>((w[first + i] - mean) / 32768.0 * h);
    }
    const std::size_t N = in.size();
    fftr_ptr cfg(kiss_fftr_alloc(static_cast<int>(N), 0, nullptr, nullptr));
    std::vector<kiss_fft_cpx> out(N / 2 + 1);
    kiss_fftr(cfg.get(), in.data(), out.data());
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(N);
    // The search reaches as far as the stretch's own resolution: 6 Hz for 0.1 s, 0.6 Hz for 1 s.
    // Below, it is capped at a third of the mains frequency so that neighbouring harmonics' ranges
    // do not overlap.
    const double near_hz = 0.6 * rate / static_cast<double>(n);
    for (const double f0 : {50.0, 60.0}) {
        double sum = 0;
        for (double h = f0; h <= HUM_TOP_HZ && h < rate / 2.0; h += f0) {
            const auto lo = static_cast<std::size_t>(std::max(0.0, std::floor((h - std::min(near_hz, f0 / 3)) / bin_hz)));
            const auto hi = std::min(N / 2, static_cast<std::size_t>(std::ceil((h + std::min(near_hz, f0 / 3)) / bin_hz)));
            double best = 0;
            for (std::size_t b = lo; b <= hi; ++b)
                best = std::max(best, std::hypot(static_cast<double>(out[b].r), static_cast<double>(out[b].i)));
            // Dividing by the window's sum undoes its loss, so a sine of amplitude A reads A. The
            // squares then add as power: one line of 0.001 is -60 dBFS, two such lines are -57.
            const double a = 2.0 * best / wsum;
            sum += a * a;
        }
        (f0 == 50.0 ? f.hum50_dbfs : f.hum60_dbfs) = sum > 0 ? std::max(LEVEL_MIN_DBFS, 10.0 * std::log10(sum)) : LEVEL_MIN_DBFS;
    }
}

} // namespace

namespace {

// The measures of a window whose high-passed, notched samples are `x`
// (window-aligned). `onset` and `heard`, when given, are the detector's
// decision: one decision, one filter.
sound_features measure(std::span<const std::int16_t> window, const std::vector<float>& x, unsigned rate, double floor_dbfs,
                       double margin_db, std::optional<std::size_t> onset, std::optional<bool> heard,
                       const std::vector<double>& hum_hz) {
    // The levels start at LEVEL_MIN_DBFS, so a record returned early, for an empty window or a
    // silent step, reads as silence.
    sound_features f;
    f.rate = rate;
    f.floor_dbfs = floor_dbfs;
    f.margin_db = margin_db;
    f.level_dbfs = f.peak_dbfs = LEVEL_MIN_DBFS;
    f.hum50_dbfs = f.hum60_dbfs = LEVEL_MIN_DBFS;
    f.band_db.fill(LEVEL_MIN_DBFS);
    f.notched_hz = hum_hz;
    if (rate == 0 || window.empty()) return f;
    const std::size_t L = std::max<std::size_t>(1, rate / 100);
    const double threshold = floor_dbfs + margin_db;

    // Clipping anywhere in the window: the input is too hot, or the board's amplifier is.
    for (std::size_t i = 0, run = 0; i <= window.size(); ++i) {
        if (i < window.size() && (window[i] >= 32767 || window[i] <= -32767)) {
            ++run;
        } else {
            if (run >= CLIP_RUN) f.clipped += run;
            run = 0;
        }
    }

    std::size_t start = 0;
    if (onset) {
        start = std::min(*onset, window.size());
        const std::vector<double> from = frame_powers(x, start, L);
        f.heard = heard.value_or(std::any_of(from.begin(), from.end(), [&](double p) { return to_db(p) >= threshold; }));
    } else {
        // The first 10 ms frame at the threshold, looked for every millisecond.
        const std::size_t hop = std::max<std::size_t>(1, rate / 1000);
        double sum = 0;
        std::size_t in = 0;
        f.heard = false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            sum += static_cast<double>(x[i]) * x[i];
            // Keeps `sum` over the latest L samples by dropping the one that just left. The first
            // full frame ends at i = L - 1 and so starts at 0; a window shorter than one frame is
            // never heard.
            if (++in > L) sum -= static_cast<double>(x[i - L]) * x[i - L], --in;
            if (in == L && (i + 1 - L) % hop == 0 && to_db(sum / static_cast<double>(L)) >= threshold) {
                f.heard = true;
                start = i + 1 - L;
                break;
            }
        }
        // A decision handed in wins over the one found here.
        if (heard) f.heard = *heard;
    }
    f.onset_ms = static_cast<double>(start) * 1000.0 / rate;
    if (!f.heard) return f;

    std::vector<double> p = frame_powers(x, start, L);
    // Caps the envelope at ENVELOPE_MAX_S, in frames of 10 ms. The duration, and with it the span
    // the spectrum and pitch are taken from, is capped too.
    p.resize(std::min(p.size(), static_cast<std::size_t>(ENVELOPE_MAX_S * 100)));
    f.envelope_db.reserve(p.size());
    std::size_t last_loud = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
        f.envelope_db.push_back(to_db(p[k]));
        if (f.envelope_db.back() >= threshold) last_loud = k;
    }
    // Counts to the last frame at the threshold, pauses included: frames 0 to 3 and frame 9 loud
    // give 0.10 s. Frame 0 counts even if none reaches it, so a heard sound is at least one frame
    // long.
    f.duration_s = static_cast<double>((last_loud + 1) * L) / rate;
    double loudest = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
        const std::size_t e = std::min(p.size(), k + LEVEL_FRAMES);
        // Divides by LEVEL_FRAMES even where fewer frames are left, so a sound shorter than 50 ms
        // reads lower: two equal frames and then silence come out 4 dB under their own level
        // (2/5).
        loudest = std::max(loudest, std::accumulate(p.begin() + static_cast<std::ptrdiff_t>(k),
                                                    p.begin() + static_cast<std::ptrdiff_t>(e), 0.0) /
                                        static_cast<double>(LEVEL_FRAMES));
    }
    f.level_dbfs = to_db(loudest);
    {
        const double loudest_frame = *std::max_element(f.envelope_db.begin(), f.envelope_db.end());
        // The attack ends at the first frame within ATTACK_DEPTH_DB of the loudest one, but never
        // below the threshold. The search starts at the onset, and attack_ms stays equal to
        // onset_ms if no frame qualifies.
        const double at = std::max(threshold, loudest_frame - ATTACK_DEPTH_DB);
        const std::size_t hop = std::max<std::size_t>(1, rate / 1000);
        double sum = 0;
        f.attack_ms = f.onset_ms;
        for (std::size_t i = start; i < x.size(); ++i) {
            sum += static_cast<double>(x[i]) * x[i];
            if (i >= start + L) sum -= static_cast<double>(x[i - L]) * x[i - L];
            if (i + 1 >= start + L && (i + 1 - L - start) % hop == 0 && to_db(sum / static_cast<double>(L)) >= at) {
                f.attack_ms = static_cast<double>(i + 1 - L) * 1000.0 / rate;
                break;
            }
        }
    }
    int peak = 0;
    // Taken from the raw samples, since filtering changes peaks. The cast to int lets -32768
    // become 32768.
    for (std::size_t i = start; i < window.size(); ++i) peak = std::max(peak, std::abs(static_cast<int>(window[i])));
    f.peak_dbfs = peak > 0 ? 20.0 * std::log10(peak / 32768.0) : LEVEL_MIN_DBFS;

    const std::size_t end = std::min(window.size(), start + (last_loud + 1) * L);
    measure_bands(x, start, end, rate, f);
    // Must follow measure_bands, which also writes centroid_hz; the log-scale value is the one
    // kept.
    measure_centroid(window, start, end, rate, hum_hz, f);
    measure_pitch(x, start, end, rate, L, threshold, f);
    measure_pulse_rate(x, start, end, rate, f);
    return f;
}

// The window's longest stretch under the threshold, QUIET_MIN_S at least:
// where a saved take is measured again for hum.
std::optional<std::pair<std::size_t, std::size_t>> quiet_stretch(const std::vector<float>& x, unsigned rate, double threshold) {
    const std::size_t L = std::max<std::size_t>(1, rate / 100);
    const std::vector<double> all = frame_powers(x, 0, L);
    std::size_t best_from = 0, best_len = 0;
    for (std::size_t i = 0; i < all.size();) {
        if (to_db(all[i]) >= threshold) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < all.size() && to_db(all[j]) < threshold) ++j;
        // The strict comparison keeps the earliest of equally long stretches.
        if (j - i > best_len) best_from = i, best_len = j - i;
        i = j;
    }
    if (static_cast<double>(best_len) * FRAME_S < QUIET_MIN_S) return std::nullopt;
    // The last frame may be short, so the length is also held to the samples that exist, and to
    // QUIET_MAX_S.
    const std::size_t n = std::min({best_len * L, x.size() - best_from * L, static_cast<std::size_t>(QUIET_MAX_S * rate)});
    return std::pair{best_from * L, best_from * L + n};
}

} // namespace

// For a window without a detector's result, such as a saved take. A null `onset` makes measure
// search for it; whether the sound was heard is decided by the threshold in both cases. Without a
// long enough quiet stretch the hum levels stay at LEVEL_MIN_DBFS.
sound_features extract_features(std::span<const std::int16_t> window, unsigned rate, double floor_dbfs, double margin_db,
                                const std::size_t* onset, const std::vector<double>& hum_hz) {
    std::vector<float> x = high_pass(std::vector<std::int16_t>(window.begin(), window.end()), rate);
    notch_hum(x, rate, hum_hz);
    sound_features f = measure(window, x, rate, floor_dbfs, margin_db, onset != nullptr ? std::optional(*onset) : std::nullopt,
                               std::nullopt, hum_hz);
    if (const auto q = quiet_stretch(x, rate, floor_dbfs + margin_db)) {
        measure_hum(window, q->first, q->second - q->first, rate, f);
        // A stretch beginning at or after the onset lies behind the sound. An unheard window also
        // has onset 0, hence the test of `heard`.
        f.hum_where = q->first >= static_cast<std::size_t>(f.onset_ms * rate / 1000.0) && f.heard ? quiet_place::after_sound
                                                                                                   : quiet_place::before_step;
    }
    return f;
}

sound_features step_features(const audio_take& take, const listen_result& r, const step_heard& h) {
    // The window may reach past the capture or begin after its end. Clamping `last` first and then
    // `first` to it leaves an empty window then, for which measure returns its starting values.
    const std::size_t last = std::min(h.last, take.samples.size());
    const std::size_t first = std::min(h.first, last);
    // Filtered from up to a second before the window, so that the filters
    // have settled as the detector's had over the whole capture.
    const std::size_t pre = std::min<std::size_t>(first, take.rate);
    std::vector<float> x = high_pass(std::vector<std::int16_t>(take.samples.begin() + static_cast<std::ptrdiff_t>(first - pre),
                                                               take.samples.begin() + static_cast<std::ptrdiff_t>(last)),
                                     take.rate);
    notch_hum(x, take.rate, r.hum_hz);
    // Drops the run-in so that x[i] and window[i] are the same moment again, which measure relies
    // on.
    x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(pre));
    const std::span<const std::int16_t> window = std::span<const std::int16_t>(take.samples).subspan(first, last - first);
    const bool heard = h.measured && h.heard;
    // Turns the detector's index into the capture into one into the window. An unheard step gets 0
    // rather than nothing, which keeps measure from starting a search of its own.
    const std::optional<std::size_t> onset =
        heard && h.onset_ms ? std::optional(std::min(h.onset_sample, last) - first) : std::optional<std::size_t>(0);
    sound_features f = measure(window, x, take.rate, h.measured ? h.floor_dbfs : r.floor_dbfs, r.margin_db, onset, heard, r.hum_hz);
    if (!heard) f.onset_ms = 0;
    if (h.quiet != quiet_place::none && h.quiet_last <= take.samples.size()) {
        // The quiet stretch is given in capture positions and may lie before the step's window, so
        // the whole capture is passed.
        measure_hum(take.samples, h.quiet_first, h.quiet_last - h.quiet_first, take.rate, f);
        f.hum_where = h.quiet;
    }
    return f;
}

namespace {

double r1(double v) { return std::round(v * 10.0) / 10.0; }
double r3(double v) { return std::round(v * 1000.0) / 1000.0; }

} // namespace

// Writes the names features_from_json reads back, so a renamed key must change in both. Most
// figures are rounded, so a record read back can differ slightly from the one measured. The
// version and the band edges are written but not read there.
nlohmann::ordered_json features_json(const sound_features& f) {
    nlohmann::ordered_json env = nlohmann::ordered_json::array();
    for (double v : f.envelope_db) env.push_back(r1(v));
    nlohmann::ordered_json bands = nlohmann::ordered_json::array();
    for (std::size_t k = 0; k < BAND_COUNT; ++k)
        bands.push_back({{"lo_hz", OCTAVE_BANDS[k].lo_hz}, {"hi_hz", OCTAVE_BANDS[k].hi_hz}, {"db", r1(f.band_db[k])}});
    return {
        {"version", FEATURES_VERSION},
        {"rate", f.rate},
        {"floor_dbfs", r1(f.floor_dbfs)},
        {"margin_db", f.margin_db},
        {"heard", f.heard},
        {"onset_ms", r1(f.onset_ms)},
        {"attack_ms", r1(f.attack_ms)},
        {"level_dbfs", r1(f.level_dbfs)},
        {"peak_dbfs", r1(f.peak_dbfs)},
        {"duration_s", r3(f.duration_s)},
        {"envelope_db", std::move(env)},
        {"bands", std::move(bands)},
        {"centroid_hz", std::round(f.centroid_hz)},
        {"pitch", {{"trend", pitch_trend_name(f.trend)},
                   {"start_hz", r1(f.pitch_start_hz)},
                   {"end_hz", r1(f.pitch_end_hz)},
                   {"median_hz", r1(f.pitch_median_hz)}}},
        {"pulse_rate_hz", r1(f.pulse_rate_hz)},
        {"hum_dbfs", {{"50", r1(f.hum50_dbfs)}, {"60", r1(f.hum60_dbfs)}}},
        {"hum_where", quiet_place_name(f.hum_where)},
        {"clipped_samples", f.clipped},
        {"notched_hz", f.notched_hz},
    };
}

// Returns false with the name of the member that failed, such as: no valid "pitch". Members are
// stored as they are read, so after a failure `f` holds a mixture of new and earlier values and
// must not be used.
bool features_from_json(const nlohmann::json& j, sound_features& f, std::string& error) {
    const char* at = "";
    // A member of its field's own type; `at` names it when it is missing or of another type.
    const auto member = [&](const char* name, auto& field) {
        // Set before the lookup, so the handler names the right member when at() or get() throws.
        at = name;
        field = j.at(name).get<std::remove_reference_t<decltype(field)>>();
    };
    try {
        member("rate", f.rate);
        member("floor_dbfs", f.floor_dbfs);
        member("margin_db", f.margin_db);
        member("heard", f.heard);
        member("onset_ms", f.onset_ms);
        // A take of an older version lacks it: it is measured again from its WAV.
        f.attack_ms = j.value("attack_ms", f.onset_ms);
        member("level_dbfs", f.level_dbfs);
        member("peak_dbfs", f.peak_dbfs);
        member("duration_s", f.duration_s);
        member("envelope_db", f.envelope_db);
        at = "bands";
        const nlohmann::json& b = j.at("bands");
        // Thrown so that a wrong number of bands ends in the same handler as a missing member.
        // Bands are matched by position, so the count has to agree.
        if (!b.is_array() || b.size() != BAND_COUNT) throw nlohmann::json::other_error::create(501, "bands", nullptr);
        for (std::size_t k = 0; k < BAND_COUNT; ++k) f.band_db[k] = b[k].at("db").get<double>();
        member("centroid_hz", f.centroid_hz);
        at = "pitch";
        const nlohmann::json& p = j.at("pitch");
        const std::string trend = p.at("trend").get<std::string>();
        // A trend name not in the list is no error and leaves none.
        f.trend = pitch_trend::none;
        for (pitch_trend t : {pitch_trend::steady, pitch_trend::rising, pitch_trend::falling})
            if (trend == pitch_trend_name(t)) f.trend = t;
        f.pitch_start_hz = p.at("start_hz").get<double>();
        f.pitch_end_hz = p.at("end_hz").get<double>();
        f.pitch_median_hz = p.at("median_hz").get<double>();
        member("pulse_rate_hz", f.pulse_rate_hz);
        at = "hum_dbfs";
        f.hum50_dbfs = j.at("hum_dbfs").at("50").get<double>();
        f.hum60_dbfs = j.at("hum_dbfs").at("60").get<double>();
        at = "hum_where";
        // Optional: a missing member reads as none, and so does an unknown name, but one that is
        // not a string fails.
        const std::string where = j.value("hum_where", std::string("none"));
        f.hum_where = quiet_place::none;
        for (quiet_place q : {quiet_place::after_sound, quiet_place::before_step, quiet_place::lead_in})
            if (where == quiet_place_name(q)) f.hum_where = q;
        member("clipped_samples", f.clipped);
        at = "notched_hz";
        // Optional too: without it the list is empty, meaning no lines were notched.
        f.notched_hz = j.value("notched_hz", std::vector<double>{});
    } catch (const nlohmann::json::exception&) {
        error = std::string("no valid \"") + at + "\"";
        return false;
    }
    return true;
}

} // namespace kv
