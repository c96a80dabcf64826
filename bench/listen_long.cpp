// SPDX-License-Identifier: GPL-3.0-or-later
// What listening costs on a long run: the capture thread taking MINUTES of
// stereo audio from a source that never makes it wait (the thread's own
// work: keeping the channels, the anchors), then the analysis of the take
// (high-pass, hum search and notches, the floor, every step's window) and
// the spectrogram, linear and logarithmic.
//
//   kv_listen_bench [MINUTES]     (default 10)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

#include "listen/capture.h"
#include "listen/detector.h"
#include "listen/pcm_source.h"
#include "listen/spectrogram.h"
#include "support/fake_pcm.h"

namespace {

using namespace kv;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

} // namespace

int main(int argc, char** argv) {
    // atof gives 0 for text that is not a number, which leaves zero frames and an empty script.
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    constexpr unsigned RATE = 48000;
    // Frames, not samples: the default 10 minutes make 10 * 60 * 48000 = 28,800,000 of them, each
    // a left and a right sample.
    const std::size_t frames = static_cast<std::size_t>(minutes * 60 * RATE);

    // Noise and 50 Hz hum on both channels, a beep every 0.47 s on the right, in blocks of 10 ms.
    std::vector<test::pcm_step> script;
    std::uint32_t seed = 1;
    constexpr std::size_t BLOCK = RATE / 100;
    // Blocks are built whole, 480 frames or 960 samples each, so a length that is not a multiple
    // of 480 is rounded up to the next block.
    for (std::size_t k0 = 0; k0 < frames; k0 += BLOCK) {
        std::vector<std::int16_t> b;
        b.reserve(BLOCK * 2);
        for (std::size_t k = k0; k < k0 + BLOCK; ++k) {
            const double t = static_cast<double>(k) / RATE;
            // The unsigned 32-bit product wraps by design, and with the fixed seed each run gets
            // the same noise, so timings compare like with like.
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits scaled to 0..1 and centred: noise within ±0.001 of full scale, about
            // ±33 in 16 bits.
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.002;
            const double beep = std::fmod(t, 0.47) < 0.1 ? 0.1 * std::sin(2 * std::numbers::pi * 1000 * t) : 0.0;
            const double hum = 0.01 * std::sin(2 * std::numbers::pi * 50 * t) + 0.003 * std::sin(2 * std::numbers::pi * 150 * t);
            // Left goes first, then right, in interleaved order. The loudest sum is 0.001 + 0.013
            // + 0.1 = 0.114 of full scale, about 3735, so the narrowing cast cannot overflow.
            b.push_back(static_cast<std::int16_t>(std::lround((noise + hum) * 32767)));
            b.push_back(static_cast<std::int16_t>(std::lround((noise + hum + beep) * 32767)));
        }
        script.push_back({test::pcm_step::samples, std::move(b), 0});
    }
    auto src = std::make_unique<test::fake_pcm>(RATE, 0, std::move(script), 2);
    // Taken before the move below empties src; the source must outlive the uses of this pointer,
    // so keep `in` alive until the wait is over.
    test::fake_pcm* fake = src.get();
    std::string error;
    std::unique_ptr<audio_input> in = capture_from(std::move(src), "fake", fake->clock(), error);
    clock_type::time_point t0 = clock_type::now();
    if (in == nullptr || !in->start(0, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The clock started before start() and stops after finish(), so the capture figure includes
    // both the start and the hand-over of the take.
    fake->wait_played(std::chrono::hours(1));
    const audio_take take = in->finish();
    const double capture_s = seconds_since(t0);

    std::vector<step_mark> marks;
    // Marks step by the beep's own 0.47 s period, so each falls at the same phase, 0.06 s into a
    // beep (1.0 - 2 * 0.47). Ten minutes give 1275 marks; a run of a second or less gives none.
    for (double s = 1.0; s < minutes * 60; s += 0.47)
        marks.push_back({static_cast<std::uint64_t>(s * 1e9), true, true, '3', "Tank Fire", "pulse", 1});
    t0 = clock_type::now();
    const listen_result r = detect(take, marks, DEFAULT_MARGIN_DB);
    const double detect_s = seconds_since(t0);

    // The process id keeps runs side by side from writing the same picture.
    const std::string png = (std::filesystem::temp_directory_path() / ("kv_listen_bench_" + std::to_string(getpid()) + ".png")).string();
    t0 = clock_type::now();
    const bool linear_ok = write_spectrogram(png, take, r, marks, error);
    const double linear_s = seconds_since(t0);
    t0 = clock_type::now();
    const bool log_ok = write_spectrogram(png, take, r, marks, error, spectrogram_options{true, {}});
    const double log_s = seconds_since(t0);
    // Both pictures went to this one path; removing it before the check leaves nothing behind on
    // failure either.
    std::filesystem::remove(png);
    if (!linear_ok || !log_ok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::size_t heard = 0;
    for (const step_heard& h : r.steps) heard += h.heard ? 1 : 0;
    // Worked out again only for the printed size and strip count, outside the timed spans.
    const spectrogram_layout l = spectrogram_layout_of(take.samples.size(), RATE, r);
    std::printf("Listening, %.0f minutes of stereo at 48 kHz, %zu steps (kv_listen_bench):\n", minutes, r.steps.size());
    // The channel index counts from 0, so index 1, the right one with the beeps, prints as 2.
    std::printf("  capture thread, unpaced source   %7.2f s  (channel %u of %u kept, %zu samples)\n", capture_s, take.channel + 1,
                take.channels, take.samples.size());
    std::printf("  analysis (detect)                %7.2f s  (%zu heard, hum lines %zu)\n", detect_s, heard, r.hum_hz.size());
    std::printf("  spectrogram, linear              %7.2f s  (%u x %u px, %u strips)\n", linear_s, l.size.width, l.size.height, l.strips);
    std::printf("  spectrogram, log                 %7.2f s\n", log_s);
    return 0;
}
