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

} // namespace kv::test
