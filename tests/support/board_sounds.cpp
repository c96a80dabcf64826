// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/board_sounds.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace kv::test {

// No default case, so a compiler that warns about unhandled enumerators points here when a kind is
// added; "?" is left for values outside the enumeration.
const char* kind_name(sound_kind k) {
    switch (k) {
    case sound_kind::explosion: return "explosion";
    case sound_kind::laser: return "laser";
    case sound_kind::engine: return "engine";
    case sound_kind::beep: return "beep";
    }
    return "?";
}

const char* fault_name(sound_fault f) {
    switch (f) {
    case sound_fault::none: return "none";
    case sound_fault::quieter: return "-10 dB";
    case sound_fault::half_length: return "half length";
    case sound_fault::high_band_gone: return "high band gone";
    case sound_fault::pitch_stuck: return "pitch stuck";
    case sound_fault::pulse_rate_down: return "pulse rate -30 %";
    case sound_fault::clipping: return "clipping";
    case sound_fault::hum: return "+20 dB hum";
    case sound_fault::onset_late: return "onset +100 ms";
    }
    return "?";
}

// Only three faults need a certain kind. The others change length, level, onset or background,
// which each kind has, so they fall to the default, as does `none`.
bool fault_applies(sound_kind k, sound_fault f) {
    switch (f) {
    case sound_fault::high_band_gone: return k == sound_kind::explosion;
    case sound_fault::pitch_stuck: return k == sound_kind::laser;
    case sound_fault::pulse_rate_down: return k == sound_kind::engine;
    default: return true;
    }
}

namespace {

constexpr double PI = std::numbers::pi;
// Time from the step's write to the first sample of the sound: 576 samples at 48 kHz, before the
// seed's timing factor.
constexpr double LATENCY_S = 0.012;

// Amplitude ratio, not power: 20 dB gives 10, -12 dB about 0.25.
double from_db(double db) { return std::pow(10.0, db / 20.0); }

// Fades of `ramp` seconds at both ends of a sound `dur` long, so the sound
// starts and stops without a click.
double ramps(double t, double dur, double ramp) { return std::clamp(std::min(t, dur - t) / ramp, 0.0, 1.0); }

// Removes everything from `hz` up: the noise's high band gone.
void cut_above(std::vector<float>& x, double hz, unsigned rate) {
    // kiss_fftr takes even lengths only, so an odd sound is padded with one zero, which the copy
    // back at the end leaves out.
    const std::size_t n = x.size() + (x.size() % 2);
    std::vector<float> in(n, 0.0f);
    std::copy(x.begin(), x.end(), in.begin());
    std::vector<kiss_fft_cpx> bins(n / 2 + 1);
    kiss_fftr_cfg fwd = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    kiss_fftr_cfg inv = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
    kiss_fftr(fwd, in.data(), bins.data());
    // Bin b lies at b * rate / n Hz. For 57600 samples at 48 kHz the bins are 0.83 Hz apart, so a
    // cut at 4000 Hz clears bin 4800 and all above it.
    for (std::size_t b = 0; b < bins.size(); ++b)
        if (static_cast<double>(b) * rate / static_cast<double>(n) >= hz) bins[b].r = bins[b].i = 0;
    kiss_fftri(inv, bins.data(), in.data());
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
    // kiss_fft does not scale, so forward and inverse together multiply by n; the division
    // restores the level.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = in[i] / static_cast<float>(n);
}

// The RMS of the loudest 50 ms, as the features measure a level: a sine of
// amplitude A reads A.
double loudest_level(const std::vector<float>& x, unsigned rate) {
    // 2400 samples at 48 kHz. The rate must be at least 20, or the window is empty and the
    // division below is by zero.
    const std::size_t w = rate / 20;
    double best = 0, sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A running sum of squares: each sample enters here and leaves `w` samples later, so the
        // cost does not depend on the window's length.
        sum += static_cast<double>(x[i]) * x[i];
        if (i >= w) sum -= static_cast<double>(x[i - w]) * x[i - w];
        best = std::max(best, sum);
    }
    // A sine of amplitude A has a mean square of A²/2; the factor 2 turns the root back into A.
    return std::sqrt(2.0 * best / static_cast<double>(w));
}

} // namespace

// Builds the sound at whatever level its synthesis gives, measures it, scales it to the target
// level and mixes it into `out`. What `out` already holds is added to, not replaced.
void add_board_sound(std::vector<float>& out, std::size_t at, sound_kind k, sound_fault f, std::uint32_t seed, unsigned rate) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // These four draws come first and are made for every kind and fault, so one seed gives a
    // faulty sound the same timing, level, pitch and drift as its sound one.
    const double timing = 1.0 + 0.03 * u(rng);
    const double level_db = 1.0 * u(rng);
    const double pitch = 1.0 + 0.015 * u(rng);
    const double drift = 0.005 * u(rng);
    // Scales the decay constants as well as the duration, so a half-length sound is the whole
    // shape compressed, not one cut off in the middle.
    const double ts = timing * (f == sound_fault::half_length ? 0.5 : 1.0);
    const double r = rate;

    std::vector<float> s;
    double target_db = -12;
    switch (k) {
    case sound_kind::explosion: {
        const double dur = 1.2 * ts;
        s.resize(static_cast<std::size_t>(dur * r));
        std::normal_distribution<double> noise(0.0, 1.0);
        double y1 = 0, y2 = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / r;
            // The cutoff starts at 6000 Hz and falls towards 300 Hz; after 0.3 s (at ts = 1) it is
            // near 2400 Hz. The filter coefficient is worked out anew for each sample because of
            // it.
            const double fc = 300 + 5700 * std::exp(-t / (0.3 * ts));
            const double a = std::exp(-2 * PI * fc / r);
            y1 = (1 - a) * noise(rng) + a * y1;
            // The second pole in series with the first, for a steeper slope than one alone gives.
            y2 = (1 - a) * y1 + a * y2;
            s[i] = static_cast<float>(y2 * std::exp(-t / (0.25 * ts)) * ramps(t, dur, 0.002));
        }
        if (f == sound_fault::high_band_gone) cut_above(s, 4000, rate);
        break;
    }
    case sound_kind::laser: {
        const double dur = 0.35 * ts, f0 = 2000 * pitch, f1 = 300 * pitch;
        s.resize(static_cast<std::size_t>(dur * r));
        double phase = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / r;
            // The sweep is geometric: halfway through it is at sqrt(2000 * 300), about 775 Hz,
            // before pitch and drift. Stuck, it stays at f0 with no drift either.
            const double hz = f == sound_fault::pitch_stuck ? f0 : f0 * std::pow(f1 / f0, t / dur) * (1 + drift * t / dur);
            // The phase is summed step by step because the frequency changes; computing sin(2 * PI
            // * hz * t) directly would give a wrong pitch.
            phase += 2 * PI * hz / r;
            s[i] = static_cast<float>((std::sin(phase) + 0.2 * std::sin(3 * phase)) * (1 - 0.6 * t / dur) * ramps(t, dur, 0.003));
        }
        target_db = -14;
        break;
    }
    case sound_kind::engine: {
        const double dur = 0.8 * ts;
        const double hz = 40 * pitch * (f == sound_fault::pulse_rate_down ? 0.7 : 1.0);
        s.resize(static_cast<std::size_t>(dur * r));
        const double a = std::exp(-2 * PI * 1500 / r);
        double y = 0, phase = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / r;
            // Counted in cycles, not radians, so the fractional part is the place within the
            // pulse.
            phase += hz * (1 + drift * t / dur) / r;
            // High for a quarter of the cycle and -1/3 for the rest: 0.25 * 1 - 0.75 / 3 = 0, so
            // the train has no DC offset.
            const double pulse = phase - std::floor(phase) < 0.25 ? 1.0 : -1.0 / 3.0;
            y = (1 - a) * pulse + a * y;
            s[i] = static_cast<float>(y * ramps(t, dur, 0.005));
        }
        target_db = -14;
        break;
    }
    case sound_kind::beep: {
        const double dur = 0.25 * ts;
        s.resize(static_cast<std::size_t>(dur * r));
        double phase = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / r;
            phase += 2 * PI * 1000 * pitch * (1 + drift * t / dur) / r;
            s[i] = static_cast<float>(std::sin(phase) * ramps(t, dur, 0.005));
        }
        break;
    }
    }

    // The level is measured after the band cut, so that fault changes the spectrum and not the
    // loudness. The 1e-9 keeps a silent sound from dividing by zero.
    double gain = from_db(target_db + level_db) / std::max(1e-9, loudest_level(s, rate));
    // Has to follow the scaling to the target, which would otherwise cancel it.
    if (f == sound_fault::quieter) gain *= from_db(-10);
    if (f == sound_fault::clipping) {
        double peak = 0;
        for (float v : s) peak = std::max(peak, static_cast<double>(std::fabs(v)));
        // Replaces the target level altogether. The peaks only reach 2.0 here; the flattening
        // happens in to_pcm16.
        gain = 2.0 / peak; // the peaks 6 dB past full scale
    }
    const double latency = LATENCY_S * timing + (f == sound_fault::onset_late ? 0.1 : 0.0);
    const std::size_t from = at + static_cast<std::size_t>(latency * r);
    if (out.size() < from + s.size()) out.resize(from + s.size(), 0.0f);
    for (std::size_t i = 0; i < s.size(); ++i) out[from + i] += static_cast<float>(s[i] * gain);
}

void add_background(std::vector<float>& out, std::uint32_t seed, bool more_hum, unsigned rate) {
    std::mt19937 rng(seed ^ 0x9e3779b9u);
    // Noise of RMS s reads s * sqrt(2) on a scale where a sine reads its amplitude; the 3.01 dB
    // takes that factor off.
    std::normal_distribution<double> noise(0.0, from_db(-75 - 3.01)); // -75 dBFS on the sine scale
    std::uniform_real_distribution<double> phase(0, 2 * PI);
    const double hum = more_hum ? from_db(20) : 1.0;
    const double p1 = phase(rng), p2 = phase(rng), p3 = phase(rng);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double h = from_db(-60) * std::sin(2 * PI * 50 * t + p1) + from_db(-68) * std::sin(2 * PI * 100 * t + p2) +
                         from_db(-74) * std::sin(2 * PI * 150 * t + p3);
        out[i] += static_cast<float>(noise(rng) + hum * h);
    }
}

std::vector<std::int16_t> to_pcm16(const std::vector<float>& x) {
    std::vector<std::int16_t> y(x.size());
    // Full scale is uneven: 1.0 becomes 32768 and is clamped to 32767, while -1.0 fits as -32768.
    // Without the clamp, louder samples would not fit the 16-bit type.
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = static_cast<std::int16_t>(std::lround(std::clamp(static_cast<double>(x[i]) * 32768.0, -32768.0, 32767.0)));
    return y;
}

board_take make_board_take(sound_kind k, sound_fault f, std::uint32_t seed, unsigned rate) {
    board_take t;
    t.rate = rate;
    t.step_at = rate; // 1 s of lead-in
    // The longest sound (an explosion, 1.24 s) with its onset late, and a tail.
    std::vector<float> x(t.step_at + static_cast<std::size_t>(2.0 * rate), 0.0f);
    // The sound goes in before the background: it may lengthen `x`, and the background covers only
    // the length it finds.
    add_board_sound(x, t.step_at, k, f, seed, rate);
    add_background(x, seed, f == sound_fault::hum, rate);
    t.samples = to_pcm16(x);
    return t;
}

detected_take detect_board_take(const board_take& b) {
    detected_take d;
    d.take.rate = b.rate;
    d.take.samples = b.samples;
    d.take.anchors = {{0, 0}};
    step_mark m;
    // Multiplied before dividing, in 64 bits, to keep the precision: sample 48000 at 48 kHz gives
    // 1'000'000'000 ns.
    m.t_ns = static_cast<std::uint64_t>(b.step_at) * 1'000'000'000ull / b.rate;
    m.action = "pulse";
    d.result = detect(d.take, {m}, DEFAULT_MARGIN_DB);
    return d;
}

} // namespace kv::test
