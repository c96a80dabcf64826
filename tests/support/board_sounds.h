// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Board-like sounds for the comparison's tests and benchmark: an explosion
// (noise through a falling low-pass, decaying), a laser (a falling sweep), an
// engine (a pulse train with harmonics) and a beep, each with the variation
// of a real board between takes, and faults of stated sizes.
//
// Variation per seed: the noise, timing x0.97-1.03, level +-1 dB, pitch
// x0.985-1.015 and a drift of up to +-0.5 % across the sound.
// Faults: quieter by 10 dB; half length; the noise's band above 4 kHz gone;
// the pitch stuck at its start; the pulse rate 30 % lower; driven 6 dB past
// full scale (clipped); mains hum 20 dB louder; the onset 100 ms late.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "listen/capture.h"
#include "listen/detector.h"

namespace kv::test {

enum class sound_kind { explosion, laser, engine, beep };
inline constexpr std::array<sound_kind, 4> SOUND_KINDS{sound_kind::explosion, sound_kind::laser, sound_kind::engine,
                                                        sound_kind::beep};

enum class sound_fault { none, quieter, half_length, high_band_gone, pitch_stuck, pulse_rate_down, clipping, hum, onset_late };
inline constexpr std::array<sound_fault, 8> SOUND_FAULTS{sound_fault::quieter,         sound_fault::half_length,
                                                          sound_fault::high_band_gone,  sound_fault::pitch_stuck,
                                                          sound_fault::pulse_rate_down, sound_fault::clipping,
                                                          sound_fault::hum,             sound_fault::onset_late};

const char* kind_name(sound_kind k);
const char* fault_name(sound_fault f);
// A fault the kind can have: a band gone needs a noise component, a stuck
// pitch a sweep, a rate a pulse train.
bool fault_applies(sound_kind k, sound_fault f);

inline constexpr unsigned SOUND_RATE = 48000;

// Adds the board's sound for a step whose write is at sample `at` of `out`
// (the board answers about 12 ms later), growing `out` as needed.
void add_board_sound(std::vector<float>& out, std::size_t at, sound_kind k, sound_fault f, std::uint32_t seed,
                     unsigned rate = SOUND_RATE);

// The bench's background over all of `out`: white noise at -75 dBFS and
// 50 Hz mains hum at -60 dBFS with its harmonics at -68 and -74 dBFS
// (20 dB louder with `more_hum`).
void add_background(std::vector<float>& out, std::uint32_t seed, bool more_hum, unsigned rate = SOUND_RATE);

// Full scale 1.0 as 16-bit samples, clipped at full scale.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& x);

// One step as a capture: a quiet 1 s lead-in, then the step's write and its
// sound with a tail.
struct board_take {
    std::vector<std::int16_t> samples;
    std::size_t step_at = 0; // the step's write
    unsigned rate = SOUND_RATE;
};
board_take make_board_take(sound_kind k, sound_fault f, std::uint32_t seed, unsigned rate = SOUND_RATE);

// The take as a run captures it, and what the detector makes of its one
// pulse step: the floor from the lead-in, then the step's window.
struct detected_take {
    audio_take take;
    listen_result result;
};
detected_take detect_board_take(const board_take& b);

// ---- Real recordings with a bench's natural variation --------------------

// A sound as its source holds it: mono floats at its own rate. A toggled
// sound (a loop, music) is switched off `cut_s` after it is switched on.
struct source_sound {
    std::string name;
    std::vector<float> x;
    unsigned rate = SOUND_RATE;
    double cut_s = 0; // 0: a one-shot, played to its end
};

// The effects fetched by tests/support/real_sounds into `dir`; empty with
// `why` when they are not there.
std::vector<source_sound> load_real_sounds(const std::string& dir, std::string& why);
// The generated kinds as sources (without a background: the variation adds one).
source_sound generated_sound(sound_kind k, std::uint32_t seed);

// What changes from one good take to the next on a bench.
struct variation {
    double gain_db = 0;       // +-1.5 dB
    double floor_dbfs = -65;  // -70..-60 dBFS of white noise
    double hum_dbfs = -66;    // the bench's mains hum at 50 Hz, -67..-65 dBFS, harmonics under it
    double onset_ms = 0;      // +-10 ms on the board's 12 ms
    unsigned rate = 48000;    // 44.1 or 48 kHz
    bool stereo = false;      // captured in stereo, the louder channel kept
    double reverb_s = 0.1;    // a little room: RT60 0.06..0.15 s
    double wet_db = -18;      // its level under the sound, -22..-14 dB
};
variation natural_variation(std::uint32_t seed);

// The faults of a board a real run met, each at a larger and a smaller size.
enum class real_fault { none, quieter, shorter, pitch, low_pass, tempo, hum, onset_late };
inline constexpr std::array<real_fault, 7> REAL_FAULTS{real_fault::quieter, real_fault::shorter, real_fault::pitch,
                                                        real_fault::low_pass, real_fault::tempo, real_fault::hum,
                                                        real_fault::onset_late};
// "-12 dB", "70 %", ...: the fault at its size.
std::string real_fault_name(real_fault f, bool large);
// The fault's size: -12/-6 dB, 40/70 % of the length kept, +-700/+-200 cents
// (the sign from `sign`), low-pass at 2/4 kHz, tempo x1.4/x1.12 (faster, same
// pitch), the bench's 50 Hz hum 20/10 dB louder, onset +100/+30 ms.
struct fault_size {
    real_fault kind = real_fault::none;
    bool large = true;
    int sign = 1;
};

// One take of a sound as a run captures it: a 1 s quiet lead-in from the
// board's reset, the step's write at 1 s (and its switch-off, for a toggled
// sound), the sound, and 1 s after its end.
struct step_take {
    audio_take take;
    std::vector<step_mark> marks;
};
// Removes everything from `hz` up.
void cut_above_hz(std::vector<float>& x, double hz, unsigned rate);

step_take make_step_take(const source_sound& s, const variation& v, const fault_size& f, std::uint32_t seed);

} // namespace kv::test
