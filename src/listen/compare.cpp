// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>

namespace kv {

// Turns the measured features of one step and of the reference takes into a verdict with worded
// reasons. compare_features sorts the takes into heard and silent ones, settles whether the step
// should sound at all, and passes a sounding step to compare_heard, which checks one measure after
// another. Each check draws its tolerance from the small statistics helpers and appends to the
// same reasons list, so the order of the checks is the order in the printed text. The verdict is
// set last, from whether that list is empty.
const char* verdict_name(verdict v) {
    switch (v) {
    case verdict::matches: return "matches";
    case verdict::differs: return "differs";
    case verdict::no_reference: return "no reference";
    }
    // Reached only for a value outside the enumerators, so that the function still returns a
    // string.
    return "no reference";
}

bool comparison::has(reason_kind k) const {
    return std::any_of(reasons.begin(), reasons.end(), [&](const difference& d) { return d.kind == k; });
}

std::string comparison::text() const {
    // Only a differing result has reasons to list; the other two are their name alone.
    if (result != verdict::differs) return verdict_name(result);
    std::string s = "differs: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) s += (i != 0 ? ", " : "") + reasons[i].text;
    return s;
}

namespace {

// The arguments go through C varargs, so each must match its conversion exactly and a std::string
// has to be passed as c_str(). Text beyond 159 characters is cut off, still terminated.
template <class... A>
std::string format(const char* f, A... a) {
    char buf[160];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
}

double mean_of(const std::vector<double>& v) {
    // An empty list gives 0 instead of a division by zero.
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double sigma_of(const std::vector<double>& v) {
    // One value has no spread, and the division by n - 1 below would be by zero.
    if (v.size() < 2) return 0;
    const double m = mean_of(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    // Divides by n - 1 because the takes are a sample: 10, 12 and 14 have squares summing to 8, so
    // 8 / 2 = 4 and sigma is 2.
    return std::sqrt(s / static_cast<double>(v.size() - 1));
}

// The tolerance for a measure whose takes read `v`, in the measure's units.
double tol_of(const tolerance& t, const std::vector<double>& v) {
    // Level takes of -20, -22 and -24 dB have a sigma of 2, so the tolerance is 3 * 2 = 6 dB,
    // above the floor of 3. Identical takes would fall back to that floor.
    return v.size() == 1 ? t.one_take : std::max(t.floor, SPREAD_SIGMAS * sigma_of(v));
}

// The same for a measure compared as a share of its mean.
double share_tol_of(const tolerance& t, const std::vector<double>& v) {
    const double m = mean_of(v);
    // A zero mean cannot be divided by and takes the single-take default. Pulse rates of 100, 105
    // and 110 Hz have sigma 5 and mean 105, so the share is 15 / 105, about 0.14.
    return v.size() == 1 || m == 0 ? t.one_take : std::max(t.floor, SPREAD_SIGMAS * sigma_of(v) / m);
}

// The root of the mean square: the spread of figures that should be 0.
double rms_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    return v.empty() ? 0 : std::sqrt(s / static_cast<double>(v.size()));
}

// Keeps the order of `takes`, one value for each, so the size of the result tells the tolerance
// helpers how many takes there were.
std::vector<double> each(const std::vector<const sound_features*>& takes, const std::function<double(const sound_features&)>& get) {
    std::vector<double> v;
    for (const sound_features* t : takes) v.push_back(get(*t));
    return v;
}

double env_max(const sound_features& f) {
    return f.envelope_db.empty() ? LEVEL_MIN_DBFS : *std::max_element(f.envelope_db.begin(), f.envelope_db.end());
}

// Frames from the onset to the last within `depth` dB of the loudest.
std::size_t frames_within(const sound_features& f, double depth) {
    const double at = env_max(f) - depth;
    // Searches from the end, so quiet gaps inside the sound still count. With -20, -15, -30, -50
    // dB and a depth of 20 the threshold is -35 and the result is 3.
    for (std::size_t k = f.envelope_db.size(); k > 0; --k)
        if (f.envelope_db[k - 1] >= at) return k;
    // An empty envelope ends here; otherwise a depth of 0 or more always finds at least the
    // loudest frame.
    return 0;
}

// The envelope smoothed over 50 ms (five frames' mean power), so that a
// pulse train's single frames are not shape, and cut at `cut` dB.
std::vector<double> smoothed(const sound_features& f, double cut, std::size_t frames) {
    // Frames past the end of the envelope keep the value `cut`.
    std::vector<double> out(frames, cut);
    const std::size_t n = std::min(frames, f.envelope_db.size());
    for (std::size_t k = 0; k < n; ++k) {
        double p = 0;
        std::size_t m = 0;
        // The window is k - 2 to k + 2, clipped at both ends, and `m` counts the frames really
        // summed: frame 0 averages at most three. The test on k keeps the unsigned subtraction
        // from wrapping. The sum is of power, not dB, so a loud frame outweighs the quiet ones
        // beside it.
        for (std::size_t j = k >= 2 ? k - 2 : 0; j <= k + 2 && j < n; ++j, ++m) p += std::pow(10.0, f.envelope_db[j] / 10.0);
        out[k] = std::max(cut, 10.0 * std::log10(p / static_cast<double>(m)));
    }
    return out;
}

// The envelopes' correlation over the frames both last (how long is a
// measure of its own), each cut at its loudest minus `depth` so that neither
// the level nor the floor moves it. Two shapes flatter than FLAT_DB are the same.
constexpr double FLAT_DB = 1.5;
double correlation(const sound_features& a, const sound_features& b, double depth) {
    const std::size_t frames = std::min(frames_within(a, depth), frames_within(b, depth));
    // Fewer than three shared frames are too few to have a shape, so they count as the same.
    if (frames < 3) return 1.0;
    const std::vector<double> x = smoothed(a, env_max(a) - depth, frames), y = smoothed(b, env_max(b) - depth, frames);
    const double mx = mean_of(x), my = mean_of(y);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t k = 0; k < frames; ++k) sxy += (x[k] - mx) * (y[k] - my), sxx += (x[k] - mx) * (x[k] - mx), syy += (y[k] - my) * (y[k] - my);
    // The sums are not divided by the frame count, so the limit is multiplied by it: 20 frames
    // give 2.25 * 20 = 45.
    const double flat = FLAT_DB * FLAT_DB * static_cast<double>(frames);
    if (sxx <= flat && syy <= flat) return 1.0;
    // One envelope is constant while the other moves: no correlation is defined, and the division
    // below would be by zero.
    if (sxx <= 0 || syy <= 0) return 0.0;
    return sxy / std::sqrt(sxx * syy);
}

// How many times as fast `b`'s envelope runs as `a`'s: the time scale
// that brings them closest (mean square of the dB difference, each from its
// loudest frame, cut at `depth` under it), from 0.6 to 1.6 in steps of 0.5 %.
double time_scale(const sound_features& a, const sound_features& b, double depth) {
    const std::size_t na = frames_within(a, depth), nb = frames_within(b, depth);
    const std::vector<double> x = smoothed(a, env_max(a) - depth, na), y = smoothed(b, env_max(b) - depth, nb);
    const double xa = env_max(a), yb = env_max(b);
    const auto x_at = [&](double k) {
        if (k >= static_cast<double>(na) - 1) return -depth;
        const auto i = static_cast<std::size_t>(k);
        const double f = k - static_cast<double>(i);
        return (x[i] * (1 - f) + x[i + 1] * f) - xa;
    };
    double best_q = 1, best = -1;
    for (int step = 0; step <= 200; ++step) {
        const double q = 0.6 + 0.005 * step;
        // Over the frames both have: a switched-off sound ends where its
        // switch-off came, however fast it ran.
        const std::size_t n = std::min(nb, static_cast<std::size_t>(static_cast<double>(na) / q));
        if (n < 3) continue;
        double e = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double d = (y[k] - yb) - x_at(static_cast<double>(k) * q);
            e += d * d;
        }
        e /= static_cast<double>(n);
        if (best < 0 || e < best) best = e, best_q = q;
    }
    return best_q;
}

std::string band_range(const octave_band& b) {
    // The upper edge picks the unit: 250 to 500 reads "250-500 Hz", 500 to 1000 reads "0.5-1 kHz".
    if (b.hi_hz <= 500) return format("%.0f-%.0f Hz", b.lo_hz, b.hi_hz);
    return format("%g-%g kHz", b.lo_hz / 1000, b.hi_hz / 1000);
}

// Goes by the lower edge alone, so a band starting at exactly 500 Hz is "mid" and one at 2000 Hz
// is "high".
const char* band_word(const octave_band& b) { return b.lo_hz < 500 ? "low" : b.lo_hz < 2000 ? "mid" : "high"; }

// `reference` picks the verb form, so that two calls join into one sentence: "pitch steady at 440
// Hz where the reference rises 400-800 Hz". Only a steady pitch uses the median; sweeps use the
// two ends.
std::string pitch_words(pitch_trend t, double start, double end, double median, bool reference) {
    switch (t) {
    case pitch_trend::steady: return format(reference ? "is steady at %.0f Hz" : "steady at %.0f Hz", median);
    case pitch_trend::rising: return format(reference ? "rises %.0f-%.0f Hz" : "rising %.0f-%.0f Hz", start, end);
    case pitch_trend::falling: return format(reference ? "falls %.0f-%.0f Hz" : "falling %.0f-%.0f Hz", start, end);
    case pitch_trend::none: break;
    }
    return reference ? "has no pitch" : "no pitch";
}

void compare_heard(const sound_features& s, const std::vector<const sound_features*>& takes, comparison& c) {
    auto add = [&](reason_kind k, std::string text) { c.reasons.push_back({k, std::move(text)}); };

    // A tail: a brief sound already going when the window began (what is
    // left of a sound switched off at the window's start, and the room's
    // echo of it). How loud it is and its spectrum are where the sound
    // stopped, not the board's; only how long it lasts is compared.
    const double ref_s = mean_of(each(takes, [](const sound_features& f) { return f.duration_s; }));
    const bool brief = ref_s < SHORT_SOUND_S;
    const bool going = std::all_of(takes.begin(), takes.end(), [](const sound_features* t) { return t->onset_ms < 1.0; });
    const bool tail = brief && going;

    // Level: the loudest 50 ms.
    if (!tail) {
        const std::vector<double> v = each(takes, [](const sound_features& f) { return f.level_dbfs; });
        const double d = s.level_dbfs - mean_of(v);
        // The loudest 50 ms of a sound shorter than that is as much its length as its level.
        if (std::fabs(d) > std::max(tol_of(LEVEL_TOL, v), brief ? SHORT_LEVEL_DB : 0.0))
            add(d < 0 ? reason_kind::quieter : reason_kind::louder,
                format(d < 0 ? "quieter by %.0f dB" : "louder by %.0f dB", std::fabs(d)));
    }

    // Duration and envelope, all at one depth below each loudest frame: the
    // shallowest any of them has above its floor and margin.
    double depth = env_max(s) - (s.floor_dbfs + s.margin_db);
    for (const sound_features* t : takes) depth = std::min(depth, env_max(*t) - (t->floor_dbfs + t->margin_db));
    depth = std::max(depth, 1.0);
    {
        const std::vector<double> v = each(takes, [&](const sound_features& f) { return static_cast<double>(frames_within(f, depth)) / 100.0; });
        // Never under DURATION_MIN_S: a frame or two of a short tail is no length of its own.
        const double m = mean_of(v), tol = std::max(m * share_tol_of(DURATION_TOL, v), DURATION_MIN_S);
        const double d = static_cast<double>(frames_within(s, depth)) / 100.0;
        if (d < m - tol) add(reason_kind::shorter, format("shorter (%.2f s, ref %.2f s)", d, m));
        if (d > m + tol) add(reason_kind::longer, format("longer (%.2f s, ref %.2f s)", d, m));
    }
    {
        const std::vector<double> v = each(takes, [](const sound_features& f) { return f.attack_ms; });
        const double d = s.attack_ms - mean_of(v), tol = tol_of(ONSET_TOL, v);
        if (d > tol) add(reason_kind::onset_late, format("onset late by %.0f ms", d));
        if (d < -tol) add(reason_kind::onset_early, format("onset early by %.0f ms", -d));
    }
    {
        auto corr = [&](const sound_features& a, const sound_features& b) { return correlation(a, b, depth); };
        double best = -1;
        for (const sound_features* t : takes) best = std::max(best, corr(s, *t));
        double tol = ENVELOPE_TOL.one_take, worst_take = 1;
        if (takes.size() > 1) {
            for (std::size_t i = 0; i < takes.size(); ++i) {
                double b = -1;
                for (std::size_t j = 0; j < takes.size(); ++j)
                    if (i != j) b = std::max(b, corr(*takes[i], *takes[j]));
                worst_take = std::min(worst_take, b);
            }
            tol = std::max(ENVELOPE_TOL.floor, 2 * (1 - worst_take));
        }
        if (1 - best > tol)
            add(reason_kind::envelope, takes.size() > 1 ? format("envelope differs (correlation %.2f, ref %.2f)", best, worst_take)
                                                        : format("envelope differs (correlation %.2f)", best));
    }

    // Bands below every rate's Nyquist, within BAND_RANGE_DB of the strongest.
    if (!tail) {
        unsigned rate = s.rate;
        for (const sound_features* t : takes) rate = std::min(rate, t->rate);
        std::array<double, BAND_COUNT> ref{};
        std::array<double, BAND_COUNT> tol{};
        for (std::size_t k = 0; k < BAND_COUNT; ++k) {
            const std::vector<double> v = each(takes, [&](const sound_features& f) { return f.band_db[k]; });
            ref[k] = mean_of(v);
            tol[k] = tol_of(BAND_TOL, v);
        }
        const double strongest = *std::max_element(ref.begin(), ref.end());
        const double strongest_now = *std::max_element(s.band_db.begin(), s.band_db.end());
        for (std::size_t k = 0; k < BAND_COUNT; ++k) {
            const octave_band& b = OCTAVE_BANDS[k];
            if (b.hi_hz > rate / 2.0) continue;
            const double d = s.band_db[k] - ref[k];
            if (d < -tol[k] && ref[k] >= strongest - BAND_RANGE_DB)
                add(reason_kind::band_missing, format("missing %s band (%s, %.0f dB)", band_word(b), band_range(b).c_str(), d));
            else if (d > tol[k] && s.band_db[k] >= strongest_now - BAND_RANGE_DB)
                add(reason_kind::band_extra, format("extra %s band (%s, +%.0f dB)", band_word(b), band_range(b).c_str(), d));
        }
    }

    // Pitch, when every take agrees the sound is tonal and which way it goes.
    const pitch_trend ref_trend = takes.front()->trend;
    if (ref_trend != pitch_trend::none &&
        std::all_of(takes.begin(), takes.end(), [&](const sound_features* t) { return t->trend == ref_trend; })) {
        const std::vector<double> starts = each(takes, [](const sound_features& f) { return f.pitch_start_hz; });
        const std::vector<double> ends = each(takes, [](const sound_features& f) { return f.pitch_end_hz; });
        const double start = mean_of(starts), end = mean_of(ends);
        const std::vector<double> med = each(takes, [](const sound_features& f) { return f.pitch_median_hz; });
        const std::string ref_words = pitch_words(ref_trend, start, end, mean_of(med), true);
        // A sweep's ends are less certain than a steady pitch: each end
        // from its own takes' spread, never under one and a half floors.
        const tolerance ends_tol{1.5 * PITCH_TOL.floor, 2 * PITCH_TOL.one_take};
        const bool ends_hold = std::fabs(s.pitch_start_hz / start - 1) <= share_tol_of(ends_tol, starts) &&
                               std::fabs(s.pitch_end_hz / end - 1) <= share_tol_of(ends_tol, ends);
        // Another trend is a difference only when the ends moved too: a tone
        // that falls just under two semitones is "steady" one take and
        // "falling" the next.
        if (s.trend != ref_trend) {
            if (s.trend == pitch_trend::none || !ends_hold)
                add(reason_kind::pitch, "pitch " + pitch_words(s.trend, s.pitch_start_hz, s.pitch_end_hz, s.pitch_median_hz, false) +
                                            " where the reference " + ref_words);
        } else if (ref_trend == pitch_trend::steady) {
            if (std::fabs(s.pitch_median_hz / mean_of(med) - 1) > share_tol_of(PITCH_TOL, med))
                add(reason_kind::pitch, format("pitch %.0f Hz, ref %.0f Hz", s.pitch_median_hz, mean_of(med)));
        } else if (!ends_hold) {
            add(reason_kind::pitch, format("pitch %.0f-%.0f Hz, ref %.0f-%.0f Hz", s.pitch_start_hz, s.pitch_end_hz, start, end));
        }
    }

    // Where the frequencies lie, for any sound whose pitch did not tell: the
    // spectral centroid's move in semitones, against the takes' spread (a
    // room's short tail has no frequencies of the board's own).
    if (!c.has(reason_kind::pitch) && !tail) {
        const std::vector<double> v = each(takes, [](const sound_features& f) { return 12 * std::log2(std::max(f.centroid_hz, 1.0)); });
        const double shift = 12 * std::log2(std::max(s.centroid_hz, 1.0)) - mean_of(v);
        const double tol = tol_of(SHIFT_TOL, v);
        if (std::fabs(shift) > tol)
            add(reason_kind::pitch, format(shift > 0 ? "higher by about %.0f semitone%s" : "lower by about %.0f semitone%s",
                                           std::fabs(shift), std::fabs(shift) >= 1.5 ? "s" : ""));
    }

    // The envelope's pace, for sounds long enough to have one and whole in
    // their window (one already going began elsewhere): how much faster or
    // slower the step runs than each take, against the takes' paces with
    // each other.
    if (!going && static_cast<double>(frames_within(s, depth)) * 0.01 >= TEMPO_MIN_S &&
        std::all_of(takes.begin(), takes.end(), [&](const sound_features* t) { return static_cast<double>(frames_within(*t, depth)) * 0.01 >= TEMPO_MIN_S; })) {
        std::vector<double> paces, spread;
        for (const sound_features* t : takes) paces.push_back(std::log(time_scale(*t, s, depth)));
        for (std::size_t i = 0; i < takes.size(); ++i)
            for (std::size_t j = 0; j < takes.size(); ++j)
                if (i != j) spread.push_back(std::log(time_scale(*takes[j], *takes[i], depth)));
        const double pace = std::exp(mean_of(paces));
        const double tol = takes.size() == 1 ? TEMPO_TOL.one_take : std::max(TEMPO_TOL.floor, SPREAD_SIGMAS * rms_of(spread));
        if (std::fabs(std::log(pace)) > std::log1p(tol))
            add(reason_kind::tempo, format(pace > 1 ? "faster by about %.0f %%" : "slower by about %.0f %%", (std::max(pace, 1 / pace) - 1) * 100));
    }

    // Pulse rate, when every take pulses.
    if (std::all_of(takes.begin(), takes.end(), [](const sound_features* t) { return t->pulse_rate_hz > 0; })) {
        const std::vector<double> v = each(takes, [](const sound_features& f) { return f.pulse_rate_hz; });
        const double m = mean_of(v);
        if (s.pulse_rate_hz <= 0)
            add(reason_kind::pulse_rate, format("no pulse rate where the reference pulses at %.0f Hz", m));
        else if (std::fabs(s.pulse_rate_hz / m - 1) > share_tol_of(PULSE_TOL, v))
            add(reason_kind::pulse_rate, format("pulse rate %.0f Hz, ref %.0f Hz", s.pulse_rate_hz, m));
    }
}

} // namespace

comparison compare_features(const sound_features& s, const std::vector<sound_features>& takes) {
    comparison c;
    if (takes.empty()) return c;
    std::vector<const sound_features*> heard, silent;
    for (const sound_features& t : takes) (t.heard ? heard : silent).push_back(&t);
    auto add = [&](reason_kind k, std::string text) { c.reasons.push_back({k, std::move(text)}); };
    if (s.heard && heard.empty()) {
        c.takes = silent.size();
        add(reason_kind::sounds, format("sounds where the reference is silent (%.0f dBFS)", s.level_dbfs));
    } else if (!s.heard && silent.empty()) {
        c.takes = heard.size();
        add(reason_kind::silent, format("silent where the reference sounds (%.0f dBFS)",
                                        mean_of(each(heard, [](const sound_features& f) { return f.level_dbfs; }))));
    } else if (s.heard) {
        c.takes = heard.size();
        compare_heard(s, heard, c);
    } else {
        c.takes = silent.size();
    }

    // Hum and clipping count whether or not the step sounded.
    const std::vector<const sound_features*>& same =
        s.heard ? (heard.empty() ? silent : heard) : (silent.empty() ? heard : silent);
    {
        // The mains frequency the step hums at most, if it rose and can be
        // heard over the floor: measured where the board was quiet, against
        // the takes that were measured so too.
        std::vector<const sound_features*> measured;
        for (const sound_features* t : same)
            if (t->hum_where != quiet_place::none) measured.push_back(t);
        double worst = 0, loudest = LEVEL_MIN_DBFS;
        int worst_hz = 0;
        for (const int hz : {50, 60}) {
            if (s.hum_where == quiet_place::none || measured.empty()) break;
            auto get = [hz](const sound_features& f) { return hz == 50 ? f.hum50_dbfs : f.hum60_dbfs; };
            const std::vector<double> v = each(measured, get);
            const double d = get(s) - mean_of(v);
            if (d > tol_of(HUM_TOL, v) && get(s) >= s.floor_dbfs - HUM_AUDIBLE_DB && get(s) > loudest) worst = d, worst_hz = hz, loudest = get(s);
        }
        if (worst_hz != 0) add(reason_kind::hum, format("hum %d Hz +%.0f dB (%s)", worst_hz, worst, quiet_place_words(s.hum_where)));
    }
    if (s.clipped > 0 && std::all_of(takes.begin(), takes.end(), [](const sound_features& t) { return t.clipped == 0; }))
        add(reason_kind::clipped, format("clipped (%zu samples at full scale)", s.clipped));
    c.result = c.reasons.empty() ? verdict::matches : verdict::differs;
    return c;
}

} // namespace kv
