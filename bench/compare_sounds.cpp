// SPDX-License-Identifier: GPL-3.0-or-later
// How well a step is compared with a good board's takes: for each sound kind,
// variants without a fault (each "differs" is a false alarm) and with each
// fault (found when "differs" names the fault's reason), and the time to
// measure and compare one step. Then real effects (a Debian game's, fetched
// into the build tree) and the generated sounds with a bench's natural
// variation, against five takes, beside two plain checks one might use
// instead: window RMS with sox's rough frequency, and a 1/3-octave spectrum
// correlation.
//
//   kv_compare_bench [VARIANTS] [TAKES] [RUNS] [THREADS]
//       (default 100 variants, 5 takes; 30 runs on 4 threads)
#include <kiss_fftr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "listen/compare.h"
#include "listen/detector.h"
#include "listen/features.h"
#include "listen/reference.h"
#include "support/board_sounds.h"

namespace {

using namespace kv;
using namespace kv::test;

using clock_type = std::chrono::steady_clock;

// Time spent measuring a step's features and comparing them, apart from
// the detector's pass over the whole capture.
struct timing {
    // Sums in seconds over the timed steps. main divides both by `steps`, so one step must add to
    // each of them exactly once.
    double features_s = 0, compare_s = 0;
    long steps = 0;
};

// The step's features as a run gets them: the detector's floor from the
// lead-in and the step's window, then the measures.
sound_features measure(const board_take& b, timing* t = nullptr) {
    // Done before the clock starts, so the detector's pass stays out of features_s.
    const detected_take d = detect_board_take(b);
    const auto t0 = clock_type::now();
    // Only the first step is measured, and front() needs the detector to have returned at least
    // one.
    sound_features f = step_features(d.take, d.result, d.result.steps.front());
    // Reference takes are measured with a null `t`, so they add no time that `steps` would not
    // account for.
    if (t != nullptr) t->features_s += std::chrono::duration<double>(clock_type::now() - t0).count();
    return f;
}

// Measures and compares one variant, each part under its own clock. This is the one place where
// `steps` goes up, which keeps it the right divisor for both sums.
comparison timed_compare(const board_take& b, const std::vector<sound_features>& takes, timing& t) {
    const sound_features f = measure(b, &t);
    const auto t0 = clock_type::now();
    comparison c = compare_features(f, takes);
    t.compare_s += std::chrono::duration<double>(clock_type::now() - t0).count();
    ++t.steps;
    return c;
}

// Maps each injected fault to the single reason that counts as finding it. A `differs` for another
// reason is a miss in main's table.
reason_kind expected(sound_fault f) {
    switch (f) {
    case sound_fault::quieter: return reason_kind::quieter;
    case sound_fault::half_length: return reason_kind::shorter;
    case sound_fault::high_band_gone: return reason_kind::band_missing;
    case sound_fault::pitch_stuck: return reason_kind::pitch;
    case sound_fault::pulse_rate_down: return reason_kind::pulse_rate;
    case sound_fault::clipping: return reason_kind::clipped;
    case sound_fault::hum: return reason_kind::hum;
    case sound_fault::onset_late: return reason_kind::onset_late;
    case sound_fault::none: break;
    }
    // Reached for `none` alone among the listed faults. The switch has no default, so a compiler
    // that warns on unhandled enumerators can point out a new fault without a reason.
    return reason_kind::silent;
}

// An empty list gives 0 rather than a division by zero.
double mean(const std::vector<double>& v) { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }
// Sample deviation, dividing by n - 1: for 1, 2, 3 the mean is 2, the squares sum to 2 and the
// result is 1. Fewer than two values have no spread and give 0, which leaves the baselines' floors
// to decide.
double sigma(const std::vector<double>& v) {
    if (v.size() < 2) return 0;
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size() - 1));
}


// ---- Natural variation, real and generated sounds, and the baselines -----

namespace natural {

// A reference take as a run saves it: its features at its own rate, its
// audio from the onset.
struct saved_take {
    // `f` holds only for takes at `rate`. For a new take at another rate the features are measured
    // again from `wav`, which is why the audio is kept as well.
    sound_features f;
    std::vector<std::int16_t> wav;
    unsigned rate;
};

// One step seen three ways over the same window: the features kvbench compares, and the numbers
// the two baselines use.
struct measured_step {
    sound_features f;
    double rms_db = 0, rough_hz = 0;      // sox's stat on the window
    std::vector<double> third_octave_db;  // the window's 1/3-octave spectrum
};

// sox's stat: the window's RMS, and its rough frequency from the RMS of the
// difference over the RMS of the signal.
void plain_stat(std::span<const std::int16_t> w, unsigned rate, measured_step& m) {
    // s2 sums the squared signal and d2 the squared sample-to-sample difference. The difference
    // starts at the second sample, as the first has no predecessor.
    double s2 = 0, d2 = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double v = w[i] / 32768.0;
        s2 += v * v;
        if (i > 0) {
            const double d = v - w[i - 1] / 32768.0;
            d2 += d * d;
        }
    }
    // A silent or empty window has no logarithm, so it is set to -120 dB. The same test keeps the
    // division by s2 below from running on zero.
    m.rms_db = s2 > 0 ? 10 * std::log10(s2 / static_cast<double>(w.size())) : -120;
    // For a sine of f Hz the difference's RMS is 2 sin(pi f / rate) times the signal's, close to 2
    // pi f / rate at low f, so dividing that out gives f back. A 1 kHz tone at 48 kHz comes out at
    // about 999.3 Hz, and the estimate falls further short as f nears half the rate.
    m.rough_hz = s2 > 0 ? std::sqrt(d2 / s2) * rate / (2 * std::numbers::pi) : 0;
}

// Band energies over the window in 1/3 octaves from 100 Hz to 10 kHz, dB,
// from Hann-windowed 2048-sample FFTs.
void third_octaves(std::span<const std::int16_t> w, unsigned rate, measured_step& m) {
    // At 48 kHz a bin is 48000 / 2048 = 23.4 Hz wide, just fine enough for the lowest band (89.1
    // to 112.2 Hz) to hold one bin, the one at 93.75 Hz.
    constexpr std::size_t N = 2048;
    // With no buffer passed in, kiss_fftr allocates the state itself, so it has to be released
    // below. A real transform of N samples fills N / 2 + 1 bins.
    kiss_fftr_cfg cfg = kiss_fftr_alloc(N, 0, nullptr, nullptr);
    std::vector<float> in(N);
    std::vector<kiss_fft_cpx> out(N / 2 + 1);
    std::vector<double> p(N / 2 + 1, 0.0);
    // Frames overlap by half, so sound that the Hann window fades at one frame's edge is weighted
    // fully in the next. 4096 samples give three frames, at 0, 1024 and 2048. A tail too short for
    // a frame is dropped, and a window under 2048 samples adds none at all.
    for (std::size_t s = 0; s + N <= w.size(); s += N / 2) {
        for (std::size_t i = 0; i < N; ++i)
            in[i] = static_cast<float>(w[s + i] / 32768.0 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / N)));
        kiss_fftr(cfg, in.data(), out.data());
        // Power is summed over the frames and not averaged. A longer window only raises all bands
        // by about the same number of dB, which pearson() takes out with the mean.
        for (std::size_t b = 0; b <= N / 2; ++b) p[b] += static_cast<double>(out[b].r) * out[b].r + static_cast<double>(out[b].i) * out[b].i;
    }
    kiss_fftr_free(cfg);
    m.third_octave_db.clear();
    // 21 bands, centred at 100 * 2^(k/3): k = 3 is 200 Hz and k = 20 about 10159 Hz. The edges lie
    // a sixth of an octave either side, so one band ends where the next begins.
    for (int k = 0; k <= 20; ++k) {
        const double c = 100 * std::pow(2.0, k / 3.0), lo = c / std::pow(2.0, 1 / 6.0), hi = c * std::pow(2.0, 1 / 6.0);
        // Keeps the logarithm finite: a band without energy comes out at -200 dB.
        double e = 1e-20;
        // Starts at bin 1 to leave out the DC offset.
        for (std::size_t b = 1; b <= N / 2; ++b) {
            const double hz = static_cast<double>(b) * rate / N;
            if (hz >= lo && hz < hi) e += p[b];
        }
        m.third_octave_db.push_back(10 * std::log10(e));
    }
}

// Correlation of two dB spectra, which ignores a constant offset and so a plain change of gain.
// `b` must be at least as long as `a`. If either is flat there is nothing to correlate and 1.0, a
// full match, is returned.
double pearson(const std::vector<double>& a, const std::vector<double>& b) {
    const double ma = mean(a), mb = mean(b);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sab += (a[i] - ma) * (b[i] - mb), saa += (a[i] - ma) * (a[i] - ma), sbb += (b[i] - mb) * (b[i] - mb);
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 1.0;
}

// Each sending step of a take, measured as a run measures it; `shift_ns`
// moves the step marks as a run's scheduling would.
std::vector<measured_step> measure_steps(const step_take& t, std::int64_t shift_ns = 0) {
    // A copy, so that the same take can be measured again with another shift.
    std::vector<step_mark> marks = t.marks;
    // The sum is done in signed arithmetic because the shift may be negative. A mark must lie
    // further from zero than such a shift, as the result goes back to unsigned.
    for (step_mark& m : marks) m.t_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.t_ns) + shift_ns);
    const listen_result r = detect(t.take, marks, DEFAULT_MARGIN_DB);
    std::vector<measured_step> out;
    for (const step_heard& h : r.steps) {
        measured_step m;
        m.f = step_features(t.take, r, h);
        // The samples from h.first up to but not including h.last. Both baselines get this same
        // window, so they are judged on what step_features was pointed at.
        const std::span<const std::int16_t> w = std::span<const std::int16_t>(t.take.samples).subspan(h.first, h.last - h.first);
        plain_stat(w, t.take.rate, m);
        third_octaves(w, t.take.rate, m);
        out.push_back(std::move(m));
    }
    return out;
}

// Cuts the audio that goes with a measured step. The detector runs again on the unmoved marks, so
// `m` must come from measure_steps with no shift, and `step` is its index there.
saved_take save(const step_take& t, const measured_step& m, std::size_t step) {
    const listen_result r = detect(t.take, t.marks, DEFAULT_MARGIN_DB);
    const step_heard& h = r.steps[step];
    // The onset is turned from ms into samples after the window's start: 12 ms at 48 kHz is 576.
    // It is held at h.last so the range copied below cannot run backwards. A step not heard has no
    // onset and keeps its whole window.
    const std::size_t onset =
        m.f.heard ? std::min(h.last, h.first + static_cast<std::size_t>(std::lround(m.f.onset_ms * t.take.rate / 1000.0))) : h.first;
    return {m.f, {t.take.samples.begin() + static_cast<std::ptrdiff_t>(onset), t.take.samples.begin() + static_cast<std::ptrdiff_t>(h.last)},
            t.take.rate};
}

// The baselines' verdicts: off by more than 3 sigma of the takes, never under a floor.
struct baseline_refs {
    // One entry per saved take in each of the three, for one step.
    std::vector<double> rms, hz;
    std::vector<std::vector<double>> spectra;
};
// Smallest deviations that count, each in its own unit: dB, a fraction of the mean frequency (5
// %), and a shortfall from a correlation of 1. They stop takes that happen to agree closely from
// setting an absurdly tight limit.
constexpr double RMS_FLOOR_DB = 1.5, HZ_FLOOR = 0.05, CORR_FLOOR = 0.01;
bool rms_freq_differs(const baseline_refs& b, const measured_step& m) {
    // With a spread of 0.4 dB, 3 sigma is 1.2 and the 1.5 dB floor holds; with 0.8 dB the limit is
    // 2.4. The frequency's sigma is divided by its mean, as its floor is relative.
    const double rt = std::max(RMS_FLOOR_DB, 3 * sigma(b.rms)), ht = std::max(HZ_FLOOR, 3 * sigma(b.hz) / mean(b.hz));
    return std::fabs(m.rms_db - mean(b.rms)) > rt || std::fabs(m.rough_hz / mean(b.hz) - 1) > ht;
}
// Sets the limit from the takes themselves. Each is matched with its best partner among the
// others, and the worst of those matches shows how far good takes drift apart. A new take may fall
// short by twice that: with a worst of 0.98 the limit is 0.04, so a best match of 0.95 differs. At
// 0.998 the 0.01 floor applies.
bool third_octave_differs(const baseline_refs& b, const measured_step& m) {
    double worst = 1;
    for (std::size_t i = 0; i < b.spectra.size(); ++i) {
        double best = -1;
        for (std::size_t j = 0; j < b.spectra.size(); ++j)
            if (i != j) best = std::max(best, pearson(b.spectra[i], b.spectra[j]));
        worst = std::min(worst, best);
    }
    // The nearest take decides, not the average, so a new take need only resemble one of them.
    double best = -1;
    for (const std::vector<double>& s : b.spectra) best = std::max(best, pearson(s, m.third_octave_db));
    return 1 - best > std::max(CORR_FLOOR, 2 * (1 - worst));
}

// The reason that names the fault (a faster sound is also a shorter one).
bool right_reason(real_fault f, const comparison& c) {
    switch (f) {
    case real_fault::quieter: return c.has(reason_kind::quieter);
    case real_fault::shorter: return c.has(reason_kind::shorter);
    case real_fault::pitch: return c.has(reason_kind::pitch) || c.has(reason_kind::pulse_rate); // an engine's pitch is its rate
    case real_fault::low_pass: return c.has(reason_kind::band_missing);
    case real_fault::tempo: return c.has(reason_kind::tempo) || c.has(reason_kind::shorter);
    case real_fault::hum: return c.has(reason_kind::hum);
    case real_fault::onset_late: return c.has(reason_kind::onset_late);
    case real_fault::none: break;
    }
    return false;
}

// A low-pass changes a sound only where the sound has something above it:
// at least a hundredth of its energy (a 1 kHz beep has nothing at 2 kHz).
bool low_pass_applies(const source_sound& s, double hz) {
    // The filter works in place, so it gets a copy and the source stays whole for the energy sums.
    std::vector<float> cut = s.x;
    cut_above_hz(cut, hz, s.rate);
    double all = 0, kept = 0;
    for (std::size_t i = 0; i < s.x.size(); ++i) all += static_cast<double>(s.x[i]) * s.x[i], kept += static_cast<double>(cut[i]) * cut[i];
    // The energy lost to the cut is the difference of the two sums. A silent sound has none to
    // lose and returns false.
    return all > 0 && (all - kept) >= 0.01 * all;
}

// Counts out of `n` comparisons: `flagged` and `right` are kvbench's, with `right` a subset of
// `flagged`; `rms` and `third` are the two baselines' `differs`.
struct cell {
    int n = 0, flagged = 0, right = 0, rms = 0, third = 0;
};
// The results of one sound, or of all after add(). The map's key is the fault and whether it was
// the large size.
struct tally {
    cell good_on, good_off;   // good takes: the sounding step, the switch-off window
    int jitter_n = 0, jitter_changed = 0; // the same WAV with the marks moved
    std::map<std::pair<real_fault, bool>, cell> faults;
    int not_applied = 0; // faults the sound cannot show (a low-pass above all it holds)
    std::vector<std::string> examples; // the first false differs, for KV_BENCH_VERBOSE
    void add(const tally& o) {
        // Every counter of a cell is listed here, so a new one has to be added or it is lost in
        // the totals.
        auto sum = [](cell& a, const cell& b) { a.n += b.n, a.flagged += b.flagged, a.right += b.right, a.rms += b.rms, a.third += b.third; };
        sum(good_on, o.good_on);
        sum(good_off, o.good_off);
        jitter_n += o.jitter_n;
        jitter_changed += o.jitter_changed;
        // The index creates a zeroed cell when this tally has not met the fault and size yet.
        for (const auto& [k, c] : o.faults) sum(faults[k], c);
        not_applied += o.not_applied;
        for (const std::string& e : o.examples) if (examples.size() < 200) examples.push_back(e);
    }
};

// Boils the comparisons down to verdicts and reason kinds, in order. The measured values in text()
// are left out, so a number that moves slightly with the step marks does not count as a changed
// verdict.
std::string verdicts(const std::vector<comparison>& cs) {
    std::string s;
    for (const comparison& c : cs) {
        s += verdict_name(c.result);
        for (const difference& d : c.reasons) s += "|" + std::to_string(static_cast<int>(d.kind));
        s += ";";
    }
    return s;
}

// One sound over `runs` runs: each run five good takes saved, then a good
// take and every fault at both sizes compared with them.
tally run_sound(const source_sound& s, int runs, std::uint32_t base) {
    tally t;
    for (int run = 0; run < runs; ++run) {
        // Runs are 101 seeds apart and use offsets 0 to 4 for the saved takes, 50 for the good one
        // and from 60 up for the faults, so no run reuses another's seeds.
        const std::uint32_t seed0 = base + static_cast<std::uint32_t>(run) * 101;
        std::vector<std::vector<saved_take>> saved; // per step
        std::vector<baseline_refs> plain;
        for (std::uint32_t k = 0; k < 5; ++k) {
            const step_take take = make_step_take(s, natural_variation(seed0 + k), {}, seed0 + k);
            const std::vector<measured_step> ms = measure_steps(take);
            // Sized by the steps found in this take. Entries from earlier takes stay as long as
            // the step count is the same.
            saved.resize(ms.size());
            plain.resize(ms.size());
            for (std::size_t i = 0; i < ms.size(); ++i) {
                saved[i].push_back(save(take, ms[i], i));
                plain[i].rms.push_back(ms[i].rms_db);
                plain[i].hz.push_back(ms[i].rough_hz);
                plain[i].spectra.push_back(ms[i].third_octave_db);
            }
        }
        // Compares each step of a take with the saved takes of the same step. It reads `saved` by
        // reference, so it may be called only once the loop above has filled it.
        auto compare_take = [&](const step_take& take, std::int64_t shift, std::vector<measured_step>* out_ms) {
            const std::vector<measured_step> ms = measure_steps(take, shift);
            std::vector<comparison> cs;
            for (std::size_t i = 0; i < ms.size() && i < saved.size(); ++i) {
                // The references must be at the new take's rate. A take saved at 44.1 kHz is
                // measured again at 48 kHz when the new one has that rate, and its stored features
                // serve otherwise.
                std::vector<sound_features> refs;
                for (const saved_take& st : saved[i])
                    refs.push_back(st.rate == take.take.rate ? st.f : measure_again(st.wav, st.rate, take.take.rate, st.f));
                cs.push_back(compare_features(ms[i].f, refs));
            }
            // Handed out for the baselines, which need the raw measures; the callers that want
            // only verdicts pass null.
            if (out_ms != nullptr) *out_ms = ms;
            return cs;
        };
        // Outside the saved takes' seeds, so the good take is never compared with itself.
        const std::uint32_t good_seed = seed0 + 50;
        const step_take good = make_step_take(s, natural_variation(good_seed), {}, good_seed);
        std::vector<measured_step> gm;
        const std::vector<comparison> gc = compare_take(good, 0, &gm);
        for (std::size_t i = 0; i < gc.size(); ++i) {
            // Step 0 is the sounding one; later steps are counted as switch-off windows.
            cell& c = i == 0 ? t.good_on : t.good_off;
            ++c.n;
            if (gc[i].result == verdict::differs) {
                ++c.flagged;
                // Stops at 40 so that false alarms leave room for the moved and missed examples,
                // which may fill the list to 200.
                if (t.examples.size() < 40) t.examples.push_back(s.name + " step " + std::to_string(i + 1) + ": " + gc[i].text());
            }
            c.rms += rms_freq_differs(plain[i], gm[i]);
            c.third += third_octave_differs(plain[i], gm[i]);
        }
        // The same WAV as another run's scheduling would mark it.
        const std::string base_verdicts = verdicts(gc);
        // Four shifts a run, each counted once for the whole take, however many of its steps
        // change: 30 runs make 120 per sound.
        for (const std::int64_t shift_ms : {-4, -2, 3, 5}) {
            ++t.jitter_n;
            const std::vector<comparison> jc = compare_take(good, shift_ms * 1'000'000, nullptr);
            if (verdicts(jc) == base_verdicts) continue;
            ++t.jitter_changed;
            // Picks the step to show: the second when the first reads the same as before, else the
            // first.
            const std::size_t at = gc.size() > 1 && gc[0].text() == jc[0].text() ? 1 : 0;
            if (t.examples.size() < 200)
                t.examples.push_back("moved " + s.name + " by " + std::to_string(shift_ms) + " ms, step " + std::to_string(at + 1) + ": " +
                                     gc[at].text() + " -> " + jc[at].text());
        }
        for (const real_fault f : REAL_FAULTS) {
            for (const bool large : {true, false}) {
                // Tested with the cut-off of the size at hand, 2 kHz for large and 4 kHz for
                // small, so a sound may take part in one and be left out of the other.
                if (f == real_fault::low_pass && !low_pass_applies(s, large ? 2000 : 4000)) {
                    ++t.not_applied;
                    continue;
                }
                // Two seeds per fault, one for each size, so no two bad takes of a run share their
                // natural variation.
                const std::uint32_t fs = seed0 + 60 + static_cast<std::uint32_t>(f) * 2 + (large ? 0 : 1);
                // The sign follows the seed's parity. Runs are an odd 101 apart, so it flips from
                // run to run: from a base of 1000, a seed of 1062 gives -1 and the next run's 1163
                // gives +1.
                const step_take bad = make_step_take(s, natural_variation(fs), {f, large, (fs % 2) != 0 ? 1 : -1}, fs);
                std::vector<measured_step> bm;
                const std::vector<comparison> bc = compare_take(bad, 0, &bm);
                cell& c = t.faults[{f, large}];
                ++c.n;
                // Faults are judged on the sounding step alone.
                const bool flagged = bc[0].result == verdict::differs;
                c.flagged += flagged;
                const bool right = flagged && right_reason(f, bc[0]);
                c.right += right;
                // Covers both kinds of miss: not flagged, and flagged for another reason.
                if (!right && t.examples.size() < 200)
                    t.examples.push_back("missed " + s.name + " " + real_fault_name(f, large) + ": " + bc[0].text());
                c.rms += rms_freq_differs(plain[0], bm[0]);
                c.third += third_octave_differs(plain[0], bm[0]);
            }
        }
    }
    return t;
}

// Rounded to a whole percent, with 0 for an empty cell.
int pct(int a, int n) { return n > 0 ? static_cast<int>(std::lround(100.0 * a / n)) : 0; }

void print_table(const char* title, const tally& t, int runs, std::size_t sounds) {
    std::printf("\n%s: %zu sounds, %d runs each, against 5 takes with natural variation (gain +-1.5 dB, floor -70..-60 dBFS, "
                "onset +-10 ms, 44.1/48 kHz, mono/stereo, a little reverb)\n",
                title, sounds, runs);
    std::printf("| fault | size | kvbench flagged | reason right | RMS + rough freq | 1/3-oct correlation |\n|---|---|---|---|---|---|\n");
    for (const real_fault f : REAL_FAULTS) {
        // The tally is const, so the map is read with at(), which throws on a missing key: both
        // sizes of each fault need a cell.
        const cell& a = t.faults.at({f, true});
        const cell& b = t.faults.at({f, false});
        // Indexed by the enum's value, so the order has to follow real_fault, with the empty name
        // standing for `none`.
        const char* names[] = {"", "quieter", "shorter", "pitch", "low-pass", "tempo", "hum 50 Hz", "onset late"};
        std::printf("| %s | %s / %s | %d / %d | %d / %d | %d / %d | %d / %d |\n", names[static_cast<int>(f)], real_fault_name(f, true).c_str(),
                    real_fault_name(f, false).c_str(), pct(a.flagged, a.n), pct(b.flagged, b.n), pct(a.right, a.n), pct(b.right, b.n),
                    pct(a.rms, a.n), pct(b.rms, b.n), pct(a.third, a.n), pct(b.third, b.n));
    }
    std::printf("| good takes, sounding step | | %d of %d false | | %d false | %d false |\n", t.good_on.flagged, t.good_on.n, t.good_on.rms,
                t.good_on.third);
    std::printf("| good takes, switch-off window | | %d of %d false | | %d false | %d false |\n", t.good_off.flagged, t.good_off.n,
                t.good_off.rms, t.good_off.third);
    std::printf("Same WAV, step marks moved by -4..+5 ms: %d of %d verdicts changed\n", t.jitter_changed, t.jitter_n);
    if (t.not_applied > 0) std::printf("Left out: %d low-pass takes of sounds with under 1 %% of their energy above the cut\n", t.not_applied);
    std::fflush(stdout);
}

void run(int runs, int threads) {
    std::string why;
    const std::string dir = KV_REAL_SOUNDS_DIR;
    std::vector<source_sound> real;
    // A fetch that fails leaves `real` empty. Its table is then skipped with the reason in `why`,
    // and the generated sounds still run.
    if (std::system((std::string(KV_REAL_SOUNDS_FETCH) + " " + dir).c_str()) == 0) real = load_real_sounds(dir, why);
    else why = "tests/support/real_sounds could not fetch them";
    std::vector<source_sound> generated;
    for (const sound_kind k : SOUND_KINDS) generated.push_back(generated_sound(k, 7));
    for (const auto& [title, sounds] : {std::pair<const char*, const std::vector<source_sound>*>{"Real effects (a Debian game's)", &real},
                                        {"Generated board sounds", &generated}}) {
        if (sounds->empty()) {
            std::printf("\n%s: skipped (%s)\n", title, why.c_str());
            continue;
        }
        // One slot per sound, made before the threads start. Each thread writes only the slots it
        // has drawn, so no lock is needed, but the vector must not be resized while they run.
        std::vector<tally> each(sounds->size());
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&] {
                // next++ hands each index to one thread, and a thread stops when it draws one past
                // the end. The seed base comes from the sound's index, not the thread, so the
                // figures do not depend on the thread count. Bases are 7919 apart, well clear of
                // the 3030 seeds that 30 runs span.
                for (std::size_t k; (k = next++) < sounds->size();) each[k] = run_sound((*sounds)[k], runs, 1000 + static_cast<std::uint32_t>(k) * 7919);
            });
        // The threads hold references to this loop's locals, and `each` is complete only after the
        // last join.
        for (std::thread& th : pool) th.join();
        tally all;
        // Added in the order of the sounds, whichever finished first, so the examples kept under
        // the cap are the same each time.
        for (const tally& t : each) all.add(t);
        print_table(title, all, runs, sounds->size());
        if (std::getenv("KV_BENCH_VERBOSE") != nullptr) {
            for (std::size_t k = 0; k < sounds->size(); ++k) {
                std::fprintf(stderr, "%s:", (*sounds)[k].name.c_str());
                for (const auto& [key, c] : each[k].faults)
                    std::fprintf(stderr, " %s %d/%d", real_fault_name(key.first, key.second).c_str(), c.right, c.n);
                std::fprintf(stderr, " | good %d/%d off %d/%d jitter %d/%d\n", each[k].good_on.flagged, each[k].good_on.n, each[k].good_off.flagged,
                             each[k].good_off.n, each[k].jitter_changed, each[k].jitter_n);
            }
            for (const std::string& e : all.examples) std::fprintf(stderr, "  false: %s\n", e.c_str());
        }
    }
}

} // namespace natural

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and 0 variants means only the natural variation
    // part runs.
    const int variants = argc > 1 ? std::atoi(argv[1]) : 100;
    const int ntakes = argc > 2 ? std::atoi(argv[2]) : 5;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 30;
    const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 4;
    if (variants == 0) {
        natural::run(runs, threads);
        return 0;
    }
    const bool verbose = std::getenv("KV_BENCH_VERBOSE") != nullptr;
    std::printf("%d variants per cell, reference of %d take(s); false differs (goal 0) and faults found with the right reason (goal >= 95)\n\n",
                variants, ntakes);
    std::printf("%-10s %14s", "kind", "false differs");
    for (sound_fault f : SOUND_FAULTS) std::printf(" %16s", fault_name(f));
    std::printf("\n");
    timing t;
    for (sound_kind k : SOUND_KINDS) {
        std::vector<sound_features> takes;
        // Seeds from 1 for the reference takes, 1000 for good variants and 5000 for faulty ones.
        // With the defaults these ranges stay apart, so no variant is a copy of a reference.
        for (int i = 0; i < ntakes; ++i) takes.push_back(measure(make_board_take(k, sound_fault::none, 1 + static_cast<std::uint32_t>(i))));
        std::printf("%-10s", kind_name(k));
        std::map<std::string, int> why;
        int false_differs = 0;
        for (int v = 0; v < variants; ++v) {
            const board_take b = make_board_take(k, sound_fault::none, 1000 + static_cast<std::uint32_t>(v));
            const comparison c = timed_compare(b, takes, t);
            // Anything but a match counts here, while a fault below needs `differs` itself.
            if (c.result != verdict::matches) {
                ++false_differs;
                if (verbose) std::fprintf(stderr, "%s none: %s\n", kind_name(k), c.text().c_str());
            }
        }
        std::printf(" %10d/%-3d", false_differs, variants);
        for (sound_fault f : SOUND_FAULTS) {
            if (!fault_applies(k, f)) {
                std::printf(" %16s", "-");
                continue;
            }
            int found = 0;
            for (int v = 0; v < variants; ++v) {
                // The same seeds serve each fault, so the columns of a row differ by the fault and
                // not by the draw.
                const board_take b = make_board_take(k, f, 5000 + static_cast<std::uint32_t>(v));
                const comparison c = timed_compare(b, takes, t);
                // Both are needed: a `differs` that gives only some other reason is not a find.
                if (c.result == verdict::differs && c.has(expected(f)))
                    ++found;
                else if (verbose)
                    std::fprintf(stderr, "%s %s: %s\n", kind_name(k), fault_name(f), c.text().c_str());
            }
            std::printf(" %12d/%-3d", found, variants);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    // The detector's pass over the capture is --listen's own cost, not the comparison's.
    std::printf("\nPer step (a 2 s window at 48 kHz; %ld steps): measuring its features %.2f ms, comparing them with "
                "the takes %.1f us\n",
                t.steps, 1000.0 * t.features_s / static_cast<double>(t.steps), 1e6 * t.compare_s / static_cast<double>(t.steps));
    if (runs > 0) natural::run(runs, threads);
    return 0;
}
