// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a step's sound is made of, in measures that hold for noise-like
// sounds too (two takes of one explosion do not correlate sample by sample):
// level, duration, the onset-aligned envelope, octave bands, a pitch track
// for tonal sounds, the envelope's periodicity for pulse trains, mains hum
// and clipping. A reference take keeps these next to its audio.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "listen/detector.h"

namespace kv {

// Bumped whenever a measure changes meaning; a take with another version is
// measured again from its WAV.
inline constexpr int FEATURES_VERSION = 2;

struct octave_band {
    double lo_hz, hi_hz;
};
inline constexpr std::size_t BAND_COUNT = 7;
inline constexpr std::array<octave_band, BAND_COUNT> OCTAVE_BANDS{
    {{125, 250}, {250, 500}, {500, 1000}, {1000, 2000}, {2000, 4000}, {4000, 8000}, {8000, 16000}}};

inline constexpr double ATTACK_DEPTH_DB = 20.0;

// Envelopes longer than this are cut: board sounds last 0.1 to 3 s.
inline constexpr double ENVELOPE_MAX_S = 8.0;

enum class pitch_trend : std::uint8_t { none, steady, rising, falling }; // none: not tonal

const char* pitch_trend_name(pitch_trend t);

struct sound_features {
    unsigned rate = 0;
    double floor_dbfs = 0;   // the run's noise floor and margin the take was measured against
    double margin_db = 0;
    bool heard = false;      // a frame at floor + margin; the rest is only meaningful when heard
    double onset_ms = 0;     // from the step's first write: the first frame at floor + margin
    // The onset compared: the first 10 ms (looked for every millisecond) within
    // ATTACK_DEPTH_DB of the loudest frame, or at floor + margin when that is
    // higher, from the step's first write. Neither the floor nor the gain moves it.
    double attack_ms = 0;
    double level_dbfs = 0;   // RMS of the loudest 50 ms
    double peak_dbfs = 0;    // the largest sample
    double duration_s = 0;   // onset to the last frame at floor + margin
    // 10 ms frames from the onset to the window's end, dBFS after the hum filter.
    std::vector<double> envelope_db;
    // Each band's share of the sound's energy in dB (0 = all of it), from
    // the onset to the end of its duration.
    std::array<double, BAND_COUNT> band_db{};
    double centroid_hz = 0;
    pitch_trend trend = pitch_trend::none;
    double pitch_start_hz = 0, pitch_end_hz = 0, pitch_median_hz = 0;
    double pulse_rate_hz = 0; // 0: not a pulse train
    // Mains hum (the fundamental and harmonics up to 400 Hz) where the board
    // was quiet, dBFS; not measured (`hum_where` none) when it never was.
    double hum50_dbfs = 0, hum60_dbfs = 0;
    quiet_place hum_where = quiet_place::none;
    std::size_t clipped = 0;  // samples in runs of three or more at full scale
    std::vector<double> notched_hz; // the hum lines left out of the levels, as the floor was
};

// Measures a step's window: `window` starts at the step's first write.
// `onset`, when given, is the sample the sound starts at (a reference WAV
// starts at its onset: 0); otherwise the first 10 ms frame at floor +
// margin. `onset_ms` is then counted from the window's start. `hum_hz` are
// the lines the detector notched out of the levels: the floor was measured
// without them, so the frames compared with it are too.
sound_features extract_features(std::span<const std::int16_t> window, unsigned rate, double floor_dbfs, double margin_db,
                                const std::size_t* onset = nullptr, const std::vector<double>& hum_hz = {});

// The features of a step the detector listened to: its window, the floor
// before it, the run's margin and hum lines; heard or not and the onset as
// the detector decided; hum where it found the board quiet.
sound_features step_features(const audio_take& take, const listen_result& r, const step_heard& h);

nlohmann::ordered_json features_json(const sound_features& f);
// False with `error` naming the missing or mistyped member.
bool features_from_json(const nlohmann::json& j, sound_features& f, std::string& error);

} // namespace kv
