// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/board_sounds.h"

#include <kiss_fftr.h>
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>

namespace kv::test {

// A value outside the enumerators drops through the switch to "?". generated_sound() also uses
// this text as the name of its sound.
const char* kind_name(sound_kind k) {
    switch (k) {
    case sound_kind::explosion: return "explosion";
    case sound_kind::laser: return "laser";
    case sound_kind::engine: return "engine";
    case sound_kind::beep: return "beep";
    }
    return "?";
}

// The sizes in these labels repeat numbers used in add_board_sound() and add_background(): 0.7 for
// "pulse rate -30 %", from_db(20) for the hum, 0.1 s for the late onset. Change them together.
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

// Three faults are tested for in just one kind's case of add_board_sound(); paired with another
// kind they would give an unchanged sound under a fault's name. The others act on the length, the
// level, the onset or the background, which every kind has.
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
// Seconds from the write to the start of the sound. make_step_take() adds an onset shift of -10 ms
// at the lowest, so 2 ms remain and the sound still begins after the write.
constexpr double LATENCY_S = 0.012;

// Amplitude ratio, not power: 20 dB is 10, -6 dB about 0.5.
double from_db(double db) { return std::pow(10.0, db / 20.0); }

// Fades of `ramp` seconds at both ends of a sound `dur` long, so the sound
// starts and stops without a click.
double ramps(double t, double dur, double ramp) { return std::clamp(std::min(t, dur - t) / ramp, 0.0, 1.0); }

// Removes everything from `hz` up: the noise's high band gone.
void cut_above(std::vector<float>& x, double hz, unsigned rate) {
    // The real FFT needs an even length, so an odd input gets one zero sample at its end, which
    // the copy back leaves out.
    const std::size_t n = x.size() + (x.size() % 2);
    std::vector<float> in(n, 0.0f);
    std::copy(x.begin(), x.end(), in.begin());
    std::vector<kiss_fft_cpx> bins(n / 2 + 1);
    kiss_fftr_cfg fwd = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    kiss_fftr_cfg inv = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
    kiss_fftr(fwd, in.data(), bins.data());
    // Bin b stands for b * rate / n Hz: with 48000 samples at 48000 Hz the bins are 1 Hz apart,
    // and for 4000 Hz bin 4000 and those above it are cleared.
    for (std::size_t b = 0; b < bins.size(); ++b)
        if (static_cast<double>(b) * rate / static_cast<double>(n) >= hz) bins[b].r = bins[b].i = 0;
    kiss_fftri(inv, bins.data(), in.data());
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
    // kiss_fft scales neither direction, so a forward and an inverse pass multiply the signal by
    // n.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = in[i] / static_cast<float>(n);
}

// The RMS of the loudest 50 ms, as the features measure a level: a sine of
// amplitude A reads A.
double loudest_level(const std::vector<float>& x, unsigned rate) {
    // 50 ms in samples, 2400 at 48 kHz. The sum runs along with the window: each step adds the
    // newest square and, once the window is full, takes off the one that leaves it.
    const std::size_t w = rate / 20;
    double best = 0, sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * x[i];
        if (i >= w) sum -= static_cast<double>(x[i - w]) * x[i - w];
        best = std::max(best, sum);
    }
    // A sine of amplitude A has a mean square of A * A / 2; the factor 2 makes the root come out
    // as A. A sound shorter than the window is still divided by the whole window and reads lower.
    return std::sqrt(2.0 * best / static_cast<double>(w));
}

} // namespace

// Builds the sound in a buffer of its own, scales it to its target level, then mixes it into `out`
// a latency after `at`. The four variation draws come before anything that depends on the fault,
// so one seed gives the same timing, level, pitch and drift with and without a fault.
void add_board_sound(std::vector<float>& out, std::size_t at, sound_kind k, sound_fault f, std::uint32_t seed, unsigned rate) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Up to 3 % in timing, 1 dB in level, 1.5 % in pitch and 0.5 % in drift, either way. The order
    // of the draws matters: swapping two changes the sound that each seed gives.
    const double timing = 1.0 + 0.03 * u(rng);
    const double level_db = 1.0 * u(rng);
    const double pitch = 1.0 + 0.015 * u(rng);
    const double drift = 0.005 * u(rng);
    // Scales the duration and the explosion's decay times. The latency further down takes `timing`
    // alone, so a sound of half length still starts at its usual moment.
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
            // The cutoff falls from 6000 Hz towards 300 Hz; after 0.3 s (at ts 1) it is 300 + 5700
            // / e, about 2400 Hz. Two one-pole low-passes in a row follow it, their coefficient
            // worked out anew for each sample.
            const double fc = 300 + 5700 * std::exp(-t / (0.3 * ts));
            const double a = std::exp(-2 * PI * fc / r);
            y1 = (1 - a) * noise(rng) + a * y1;
            y2 = (1 - a) * y1 + a * y2;
            s[i] = static_cast<float>(y2 * std::exp(-t / (0.25 * ts)) * ramps(t, dur, 0.002));
        }
        // Done before the gain is worked out, so the level is measured on what is left and brought
        // back to the target: the fault shows in the spectrum, not as a quieter sound.
        if (f == sound_fault::high_band_gone) cut_above(s, 4000, rate);
        break;
    }
    case sound_kind::laser: {
        const double dur = 0.35 * ts, f0 = 2000 * pitch, f1 = 300 * pitch;
        s.resize(static_cast<std::size_t>(dur * r));
        double phase = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / r;
            // A sweep by equal ratios: halfway from 2000 to 300 Hz it is at their geometric mean,
            // about 775 Hz. The stuck pitch stays at f0 and leaves out the drift as well.
            const double hz = f == sound_fault::pitch_stuck ? f0 : f0 * std::pow(f1 / f0, t / dur) * (1 + drift * t / dur);
            // The phase is summed up sample by sample because the frequency changes; computing it
            // as frequency times time would give a wrong pitch during the sweep.
            phase += 2 * PI * hz / r;
            s[i] = static_cast<float>((std::sin(phase) + 0.2 * std::sin(3 * phase)) * (1 - 0.6 * t / dur) * ramps(t, dur, 0.003));
        }
        target_db = -14;
        break;
    }
    case sound_kind::engine: {
        const double dur = 0.8 * ts;
        // 40 pulses a second, or 28 with the fault, before the pitch variation.
        const double hz = 40 * pitch * (f == sound_fault::pulse_rate_down ? 0.7 : 1.0);
        s.resize(static_cast<std::size_t>(dur * r));
        const double a = std::exp(-2 * PI * 1500 / r);
        double y = 0, phase = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / r;
            phase += hz * (1 + drift * t / dur) / r;
            // Here the phase counts periods, not radians. High for a quarter of the period at 1
            // and low for the rest at -1/3, the wave averages 0.25 - 0.75 / 3 = 0 and so carries
            // no DC offset.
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

    // Dividing by the measured level makes the loudest 50 ms land on the target: -12 dB with a
    // variation of +0.5 dB gives a level of about 0.27. The floor of 1e-9 keeps a silent buffer
    // from dividing by zero.
    double gain = from_db(target_db + level_db) / std::max(1e-9, loudest_level(s, rate));
    if (f == sound_fault::quieter) gain *= from_db(-10);
    if (f == sound_fault::clipping) {
        double peak = 0;
        for (float v : s) peak = std::max(peak, static_cast<double>(std::fabs(v)));
        // Replaces the gain instead of adding to it, so target and level variation no longer
        // count. The samples here really reach 2.0; the flattening happens in to_pcm16(), after
        // the background is added.
        gain = 2.0 / peak; // the peaks 6 dB past full scale
    }
    const double latency = LATENCY_S * timing + (f == sound_fault::onset_late ? 0.1 : 0.0);
    const std::size_t from = at + static_cast<std::size_t>(latency * r);
    // `out` grows with silence when the sound runs past its end and never shrinks. Samples are
    // added to what is there, so sounds may overlap.
    if (out.size() < from + s.size()) out.resize(from + s.size(), 0.0f);
    for (std::size_t i = 0; i < s.size(); ++i) out[from + i] += static_cast<float>(s[i] * gain);
}

// Covers `out` at its present length, so it has to come after the sounds that may lengthen it.
// More hum means ten times the hum's amplitude with the noise floor unchanged.
void add_background(std::vector<float>& out, std::uint32_t seed, bool more_hum, unsigned rate) {
    // make_board_take() passes the seed it gave to add_board_sound(); the XOR keeps this generator
    // from repeating that one's sequence.
    std::mt19937 rng(seed ^ 0x9e3779b9u);
    // The deviation of the noise is its RMS, while the sine scale reads RMS times the square root
    // of 2, which is 3.01 dB more; hence the subtraction.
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

// Full scale is 32768, so +1.0 would not fit and becomes 32767, while -1.0 is exactly -32768.
// Clamping before the cast makes loud samples clip instead of wrapping round.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& x) {
    std::vector<std::int16_t> y(x.size());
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
    // The sound goes in first, then the background over the whole three seconds, lead-in included.
    // With a late onset the longest sound ends about 1.35 s after the step, inside the 2 s kept
    // for it.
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
    // Samples to nanoseconds, multiplied before dividing so that no fraction is lost: step_at
    // equals the rate in a take from make_board_take(), which gives 1'000'000'000.
    m.t_ns = static_cast<std::uint64_t>(b.step_at) * 1'000'000'000ull / b.rate;
    m.action = "pulse";
    d.result = detect(d.take, {m}, DEFAULT_MARGIN_DB);
    return d;
}

} // namespace kv::test

// ---- Real recordings with a bench's natural variation --------------------

namespace kv::test {

namespace {

// Lets a unique_ptr own the handle, so each file is closed at the end of its turn in the loading
// loop.
struct sndfile_close {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// The toggled ones among the effects, and when they are switched off.
struct real_file {
    const char* name;
    // Seconds from switching on to switching off; 0 marks a sound that is pulsed and plays to its
    // end.
    double cut_s;
};
// load_real_sounds() needs every file listed here, and cuts four characters off each name to drop
// the extension.
constexpr real_file REAL_FILES[] = {
    {"boom.wav", 0},     {"exploBig.wav", 0},   {"exploPop.wav", 0},     {"exploStd.wav", 0},     {"life_add.wav", 0},
    {"life_lose.wav", 0}, {"power.wav", 0},     {"music_game.wav", 2.5}, {"music_menu.wav", 2.0},
};

std::vector<float> resample_float(const std::vector<float>& x, unsigned from, unsigned to) {
    if (from == to || x.empty()) return x;
    const double ratio = static_cast<double>(to) / from;
    // Rounded up with 16 frames to spare, since the converter's count may differ a little from the
    // exact ratio; the buffer is then trimmed to the frames it produced. A failed conversion
    // returns an empty sound.
    std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(x.size()) * ratio)) + 16);
    SRC_DATA d{};
    d.data_in = x.data();
    d.input_frames = static_cast<long>(x.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = ratio;
    if (src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1) != 0) return {};
    out.resize(static_cast<std::size_t>(d.output_frames_gen));
    return out;
}

// `speed` times as fast with the pitch kept (WSOLA): grains of 40 ms at half
// overlap, each taken within 10 ms of its place where it best continues
// the grain before it, so tones keep their phase and level.
std::vector<float> stretch(const std::vector<float>& x, unsigned rate, double speed) {
    // Rounded down to an even count so that two hops make exactly one grain, which the windows
    // need to add up: at 48 kHz a grain of 1920 samples and a hop of 960.
    const std::size_t grain = static_cast<std::size_t>(0.04 * rate) / 2 * 2, hop = grain / 2;
    const long seek = static_cast<long>(0.01 * rate);
    const std::size_t n = static_cast<std::size_t>(static_cast<double>(x.size()) / speed);
    std::vector<double> out(n + grain, 0.0);
    // Reads silence outside the sound, because the search can reach before its first sample and
    // grains can run past its last.
    const auto at = [&](long i) { return i >= 0 && i < static_cast<long>(x.size()) ? static_cast<double>(x[static_cast<std::size_t>(i)]) : 0.0; };
    long prev = 0;
    for (std::size_t o = 0; o < n; o += hop) {
        const long nominal = static_cast<long>(static_cast<double>(o) * speed);
        long from = nominal;
        if (o > 0) {
            // Where the last grain would have gone on, matched over half a grain.
            const long natural = prev + static_cast<long>(hop);
            double best = -1e300;
            // Steps of two in both the offset and the sum cut the work to about a quarter. The
            // offset with the largest product wins; on a tie, as in silence, the lowest one stays.
            for (long d = -seek; d <= seek; d += 2) {
                double c = 0;
                for (long k = 0; k < static_cast<long>(hop); k += 2) c += at(nominal + d + k) * at(natural + k);
                if (c > best) best = c, from = nominal + d;
            }
        }
        for (std::size_t k = 0; k < grain && o + k < out.size(); ++k) {
            // A Hann window: at half overlap the weights of two neighbouring grains add up to 1,
            // so the level stays even where they cross.
            const double w = 0.5 - 0.5 * std::cos(2 * PI * static_cast<double>(k) / static_cast<double>(grain));
            out[o + k] += w * at(from + static_cast<long>(k));
        }
        // The place really taken, not the nominal one: the next grain has to continue what was
        // written.
        prev = from;
    }
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Linear interpolation at `ratio` times the pace: `ratio` times the pitch.
std::vector<float> replay_at(const std::vector<float>& x, double ratio) {
    // A ratio of 2 halves the length and raises the pitch an octave. At a ratio of 1.5, output
    // sample 1 lies at position 1.5 and is the mean of x[1] and x[2]; the last input sample has no
    // neighbour and is used as it is.
    std::vector<float> y(static_cast<std::size_t>(static_cast<double>(x.size()) / ratio));
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double pos = static_cast<double>(i) * ratio;
        const auto k = static_cast<std::size_t>(pos);
        const double f = pos - static_cast<double>(k);
        y[i] = static_cast<float>(k + 1 < x.size() ? x[k] * (1 - f) + x[k + 1] * f : (k < x.size() ? x[k] : 0.0f));
    }
    return y;
}

// A small room: four combs and two all-passes (Schroeder), its tail
// appended, at `wet_db` under the sound.
std::vector<float> room(const std::vector<float>& x, unsigned rate, double rt60_s, double wet_db) {
    const std::size_t n = x.size() + static_cast<std::size_t>(rt60_s * 1.2 * rate);
    std::vector<double> wet(n, 0.0);
    for (const double d_ms : {29.7, 37.1, 41.1, 43.7}) {
        const auto d = static_cast<std::size_t>(d_ms * rate / 1000);
        // The feedback that takes the echoes down 60 dB in rt60_s: with a delay of 29.7 ms and 0.1
        // s, g is 10^-0.891, about 0.13 for each trip.
        const double g = std::pow(10.0, -3.0 * d_ms / 1000 / rt60_s);
        std::vector<double> y(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) y[i] = (i < x.size() ? x[i] : 0.0) + (i >= d ? g * y[i - d] : 0.0);
        // Taken from behind the delay, so the wet part starts with the first echo and does not
        // double the direct sound. The quarter averages the four combs.
        for (std::size_t i = d; i < n; ++i) wet[i] += y[i - d] / 4;
    }
    // The all-passes run one after the other, the second on the first one's output. They thicken
    // the echoes without favouring a frequency.
    for (const double d_ms : {5.0, 1.7}) {
        const auto d = static_cast<std::size_t>(d_ms * rate / 1000);
        std::vector<double> y(n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = -0.7 * wet[i] + (i >= d ? wet[i - d] + 0.7 * y[i - d] : 0.0);
        wet = std::move(y);
    }
    std::vector<float> out(n);
    const double g = from_db(wet_db);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>((i < x.size() ? x[i] : 0.0) + g * wet[i]);
    return out;
}

// The harmonics lie 8 and 14 dB under the 50 Hz tone. Their phases are two and three times the
// given one, so another phase shifts the whole wave in time and keeps its shape.
void add_hum(std::vector<double>& x, unsigned rate, double dbfs, double phase) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] += from_db(dbfs) * std::sin(2 * PI * 50 * t + phase) + from_db(dbfs - 8) * std::sin(2 * PI * 100 * t + 2 * phase) +
                from_db(dbfs - 14) * std::sin(2 * PI * 150 * t + 3 * phase);
    }
}

} // namespace

// Gives the sounds in table order, mixed to mono, each at its file's own rate. One file that
// cannot be opened empties the result and puts the reason in `why`, so a caller never gets part of
// the set.
std::vector<source_sound> load_real_sounds(const std::string& dir, std::string& why) {
    std::vector<source_sound> out;
    for (const real_file& rf : REAL_FILES) {
        const std::string path = dir + "/" + rf.name;
        SF_INFO info{};
        const std::unique_ptr<SNDFILE, sndfile_close> f(sf_open(path.c_str(), SFM_READ, &info));
        if (f == nullptr) {
            why = path + ": " + sf_strerror(nullptr) + " (tests/support/real_sounds fetches them)";
            return {};
        }
        std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
        // The loop below goes by the frames really read, so a short read gives a shorter sound,
        // not one padded with silence.
        const sf_count_t got = sf_readf_float(f.get(), frames.data(), info.frames);
        source_sound s;
        s.name = std::string(rf.name).substr(0, std::string(rf.name).size() - 4);
        s.rate = static_cast<unsigned>(info.samplerate);
        s.cut_s = rf.cut_s;
        // Measured on the mono mix, since that is what gets scaled: channels that partly cancel
        // would otherwise leave it too quiet.
        double peak = 0;
        for (sf_count_t i = 0; i < got; ++i) {
            double m = 0;
            for (int c = 0; c < info.channels; ++c) m += frames[static_cast<std::size_t>(i * info.channels + c)];
            s.x.push_back(static_cast<float>(m / info.channels));
            peak = std::max(peak, std::fabs(m / info.channels));
        }
        // A game's files peak at full scale; a bench records with headroom: -9 dBFS.
        for (float& v : s.x) v = static_cast<float>(v * from_db(-9) / std::max(peak, 1e-6));
        out.push_back(std::move(s));
    }
    return out;
}

void cut_above_hz(std::vector<float>& x, double hz, unsigned rate) { cut_above(x, hz, rate); }

// Made at add_board_sound()'s default rate, which s.rate has to equal because make_step_take()
// resamples from it. Removing the leading zeros takes out the latency, which make_step_take() adds
// again.
source_sound generated_sound(sound_kind k, std::uint32_t seed) {
    source_sound s;
    s.name = kind_name(k);
    add_board_sound(s.x, 0, k, sound_fault::none, seed);
    // From its first sample: the variation puts the board's answer after the write.
    const auto first = std::find_if(s.x.begin(), s.x.end(), [](float v) { return v != 0.0f; });
    s.x.erase(s.x.begin(), first);
    return s;
}

// The same seed gives the same bench. Each field takes the next draw, so a draw added in the
// middle changes the fields after it for every seed; a new one belongs at the end.
variation natural_variation(std::uint32_t seed) {
    std::mt19937 rng(seed * 2654435761u + 17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    variation v;
    v.gain_db = -1.5 + 3.0 * u(rng);
    v.floor_dbfs = -70 + 10 * u(rng);
    v.onset_ms = -10 + 20 * u(rng);
    v.rate = u(rng) < 0.5 ? 44100 : 48000;
    v.stereo = u(rng) < 0.5;
    v.reverb_s = 0.06 + 0.09 * u(rng);
    v.wet_db = -22 + 8 * u(rng);
    v.hum_dbfs = -67 + 2 * u(rng);
    return v;
}

// The sizes repeat the numbers in make_step_take() and have to change with them. Pitch reads "+-"
// because its direction is in the fault's `sign`, which is not passed here.
std::string real_fault_name(real_fault f, bool large) {
    switch (f) {
    case real_fault::none: return "none";
    case real_fault::quieter: return large ? "-12 dB" : "-6 dB";
    case real_fault::shorter: return large ? "40 %" : "70 %";
    case real_fault::pitch: return large ? "+-700 c" : "+-200 c";
    case real_fault::low_pass: return large ? "2 kHz" : "4 kHz";
    case real_fault::tempo: return large ? "x1.4" : "x1.12";
    case real_fault::hum: return large ? "+20 dB" : "+10 dB";
    case real_fault::onset_late: return large ? "+100 ms" : "+30 ms";
    }
    return "?";
}

// Faults of length, pitch, tempo and bandwidth change the source at its own rate. Then come
// resampling, the switch-off, the gain and the room, and last the noise and hum, so that the
// background is not altered by a fault in the sound. The quieter, late and hum faults are applied
// in those later steps.
step_take make_step_take(const source_sound& s, const variation& v, const fault_size& f, std::uint32_t seed) {
    std::vector<float> x = s.x;
    const bool big = f.large;
    switch (f.kind) {
    case real_fault::shorter: {
        const double keep = big ? 0.4 : 0.7;
        // A toggled sound is shortened from the time it would play, not from the file's length:
        // with a cut at 2.5 s, 40 % leaves 1 s. Measured on a long file, the fault could end after
        // the switch-off and go unheard.
        const double len = s.cut_s > 0 ? std::min(s.cut_s * s.rate, static_cast<double>(x.size())) : static_cast<double>(x.size());
        x.resize(static_cast<std::size_t>(keep * len));
        const std::size_t fade = std::min<std::size_t>(x.size(), s.rate / 200);
        for (std::size_t i = 0; i < fade; ++i) x[x.size() - 1 - i] *= static_cast<float>(i) / static_cast<float>(fade);
        break;
    }
    case real_fault::pitch: {
        // Stretched, then replayed faster or slower to its own length.
        const double p = std::pow(2.0, f.sign * (big ? 700 : 200) / 1200.0);
        // For +700 cents p is about 1.5: the sound is stretched to 1.5 times its length at the
        // same pitch, then replayed 1.5 times as fast, which restores the length and raises the
        // pitch. A negative sign gives about 0.67 and the reverse.
        x = replay_at(stretch(x, s.rate, 1.0 / p), p);
        break;
    }
    case real_fault::tempo: x = stretch(x, s.rate, big ? 1.4 : 1.12); break;
    case real_fault::low_pass: cut_above(x, big ? 2000 : 4000, s.rate); break;
    default: break;
    }
    x = resample_float(x, s.rate, v.rate);
    const unsigned rate = v.rate;
    // A toggled sound stops when it is switched off (a 2 ms fade: a gate, not a click).
    if (s.cut_s > 0 && x.size() > static_cast<std::size_t>(s.cut_s * rate)) {
        // The switch-off comes at a fixed time, so it is applied after the tempo and pitch changes
        // and not scaled by them. A sound already shortened to less than this skips the step.
        x.resize(static_cast<std::size_t>(s.cut_s * rate));
        const std::size_t fade = rate / 500;
        for (std::size_t i = 0; i < fade; ++i) x[x.size() - 1 - i] *= static_cast<float>(i) / static_cast<float>(fade);
    }
    // The fault adds to the natural variation: -12 dB on a bench at +1.5 dB comes to -10.5 dB.
    const double gain = from_db(v.gain_db + (f.kind == real_fault::quieter ? (big ? -12 : -6) : 0));
    for (float& e : x) e = static_cast<float>(e * gain);
    // After the cut, so that the room rings on when a toggled sound is switched off.
    x = room(x, rate, v.reverb_s, v.wet_db);

    step_take t;
    const std::size_t write = rate; // 1 s of lead-in
    const double late = f.kind == real_fault::onset_late ? (big ? 0.1 : 0.03) : 0.0;
    const auto from = write + static_cast<std::size_t>((LATENCY_S + v.onset_ms / 1000 + late) * rate);
    // A second of silence follows the room's tail. The sums are kept in double until the samples
    // are rounded at the end.
    std::vector<double> left(from + x.size() + rate, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) left[from + i] = x[i];
    std::mt19937 rng(seed ^ 0x5bd1e995u);
    std::uniform_real_distribution<double> phase(0, 2 * PI);
    std::normal_distribution<double> noise(0.0, from_db(v.floor_dbfs - 3.01));
    std::vector<double> right = left;
    const double p = phase(rng);
    // Both channels carry the same sound and the same hum phase, but noise of their own. In mono
    // the loop stops after the left one, and the right is not used.
    for (std::vector<double>* ch : {&left, &right}) {
        for (double& e : *ch) e += noise(rng);
        add_hum(*ch, rate, v.hum_dbfs + (f.kind == real_fault::hum ? (big ? 20 : 10) : 0), p);
        if (!v.stereo) break;
    }
    // Stereo: the right a little weaker or stronger, the louder one kept.
    const std::vector<double>* kept = &left;
    if (v.stereo) {
        // Up to 1 dB either way, on the right channel's sound, noise and hum alike. The channel
        // with more energy is kept.
        const double tilt = from_db(std::uniform_real_distribution<double>(-1.0, 1.0)(rng));
        double sl = 0, sr = 0;
        for (std::size_t i = 0; i < right.size(); ++i) {
            right[i] *= tilt;
            sl += left[i] * left[i];
            sr += right[i] * right[i];
        }
        if (sr > sl) kept = &right;
    }
    t.take.rate = rate;
    // Tells how many channels were recorded; `samples` holds just the one that was kept.
    t.take.channels = v.stereo ? 2 : 1;
    t.take.anchors = {{0, 0}};
    t.take.samples.resize(kept->size());
    for (std::size_t i = 0; i < kept->size(); ++i)
        t.take.samples[i] = static_cast<std::int16_t>(std::lround(std::clamp((*kept)[i] * 32768.0, -32768.0, 32767.0)));
    const auto at_ns = [&](std::size_t sample) { return static_cast<std::uint64_t>(sample) * 1'000'000'000ull / rate; };
    step_mark on;
    on.t_ns = at_ns(write);
    on.key = '3';
    on.sound = s.name;
    on.action = s.cut_s > 0 ? "toggle" : "pulse";
    on.value = 1;
    on.must_sound = s.cut_s == 0;
    t.marks.push_back(on);
    // The second mark lies cut_s after the write: for 2.5 s, at 3.5 s of the take. The sound
    // itself started a latency after the write, so it stops that much after this mark.
    if (s.cut_s > 0) {
        step_mark off = on;
        off.t_ns = at_ns(write + static_cast<std::size_t>(s.cut_s * rate));
        off.value = 0;
        t.marks.push_back(off);
    }
    return t;
}

} // namespace kv::test
