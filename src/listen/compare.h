// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Does a step sound like the reference's takes of it? Each measure is held
// against the takes' mean with a tolerance from their spread (never below a
// floor per measure; with one take a stated default), and every measure out
// of it is a reason a technician can act on, with its figure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "listen/features.h"

namespace kv {

enum class verdict : std::uint8_t { matches, differs, no_reference };

const char* verdict_name(verdict v);

enum class reason_kind : std::uint8_t {
    silent,       // silent where the reference sounds
    sounds,       // sounds where the reference is silent
    quieter,
    louder,
    shorter,
    longer,
    onset_late,
    onset_early,
    envelope,     // the envelope's shape
    band_missing,
    band_extra,
    pitch,
    pulse_rate,
    tempo,        // the envelope runs faster or slower
    hum,
    clipped,
};

struct difference {
    reason_kind kind;
    std::string text; // "quieter by 9 dB"
};

struct comparison {
    verdict result = verdict::no_reference;
    std::size_t takes = 0; // the takes compared with
    std::vector<difference> reasons;

    bool has(reason_kind k) const;
    // "matches", "differs: quieter by 9 dB, shorter (0.12 s, ref 0.35 s)", "no reference".
    std::string text() const;
};

// A measure's tolerance: never below `floor`; `one_take` when the reference
// has a single take. With more, SPREAD_SIGMAS standard deviations of the takes.
struct tolerance {
    double floor;
    double one_take;
};
inline constexpr double SPREAD_SIGMAS = 3.0;
inline constexpr tolerance LEVEL_TOL{3.0, 4.0};       // dB
inline constexpr tolerance DURATION_TOL{0.15, 0.25};  // share of the reference's duration
inline constexpr double DURATION_MIN_S = 0.05;        // and never less than this
// A sound shorter than this is given SHORT_LEVEL_DB for its level at least:
// its loudest 50 ms is as much its length as its level. One that was already
// going when its window began (a switch-off's tail) is compared by its length
// alone.
inline constexpr double SHORT_SOUND_S = 0.1;
inline constexpr double SHORT_LEVEL_DB = 6.0;
inline constexpr tolerance ONSET_TOL{20.0, 30.0};     // ms
inline constexpr tolerance ENVELOPE_TOL{0.15, 0.30};  // 1 - correlation; with takes, twice their worst
inline constexpr tolerance BAND_TOL{8.0, 10.0};       // dB of the band's share of the energy
inline constexpr double BAND_RANGE_DB = 30.0;         // bands this far below the strongest are not compared
inline constexpr tolerance PITCH_TOL{0.06, 0.08};     // share of the pitch
inline constexpr tolerance SHIFT_TOL{1.5, 2.0};       // semitones the spectral centroid moved, for sounds without a pitch
inline constexpr tolerance PULSE_TOL{0.08, 0.10};     // share of the rate
inline constexpr tolerance TEMPO_TOL{0.10, 0.12};     // share of the envelope's pace
inline constexpr double TEMPO_MIN_S = 0.2;            // envelopes shorter than this have no pace to compare
inline constexpr tolerance HUM_TOL{6.0, 10.0};        // dB louder
inline constexpr double HUM_AUDIBLE_DB = 10.0;        // hum further below the floor is not compared

// `takes` are the reference's takes of the step's sound, at the step's rate.
comparison compare_features(const sound_features& step, const std::vector<sound_features>& takes);

} // namespace kv
