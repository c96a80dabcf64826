// SPDX-License-Identifier: GPL-3.0-or-later
// What the listening report as a served sweep runs costs: each time a
// sending step's window closes, the capture so far is copied out of the
// capture thread and analysed whole (high-pass, hum search and notches, the
// floor, every window) into the report's rows. Board 4's sweep, the longest,
// at 48 kHz stereo, with the page's longest dwell and pause by default.
//
//   kv_listen_steps_bench [DWELL_S PAUSE_S]     (default 5 5)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "listen/capture.h"
#include "listen/detector.h"
#include "listen/pcm_source.h"
#include "listen/report.h"
#include "support/fake_pcm.h"
#include "time/units.h"

namespace {

using namespace kv;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) { return std::chrono::duration<double, std::milli>(clock_type::now() - t).count(); }

// The longest sweep of the catalog in seconds of sending (lead-in and tail aside).
std::size_t longest_board(double dwell, double pause) {
    std::size_t best = 0;
    double longest = 0;
    for (std::size_t b = 0; b < boards.size(); ++b) {
        double t = 0;
        for (std::uint16_t i = 0; i < boards[b].count; ++i)
            t += (i > 0 ? pause : 0) + (boards[b].sounds[i].kind == ACT_TOGGLE || boards[b].sounds[i].kind == ACT_SET ? dwell : 0);
        if (t > longest) {
            longest = t;
            best = b;
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const double dwell = argc > 2 ? std::atof(argv[1]) : 5.0, pause = argc > 2 ? std::atof(argv[2]) : 5.0;
    constexpr unsigned RATE = 48000;
    constexpr double LEAD_IN = 1.0, TAIL = 1.0;
    const std::size_t board = longest_board(dwell, pause);
    const board_rec& b = boards[board];

    // The sweep's sending steps as the sweep sends them: the board's reset,
    // the lead-in, then each sound alone (a toggle or value on, the dwell,
    // off), a pause between.
    std::vector<step_mark> marks{{0, true, false, 0, "", "init", 0}};
    double t = LEAD_IN;
    for (std::uint16_t i = 0; i < b.count; ++i) {
        const sound_rec& s = b.sounds[i];
        if (i > 0) t += pause;
        const char key = static_cast<char>('0' + i);
        if (s.kind == ACT_PULSE || s.kind == ACT_BURST) {
            marks.push_back({static_cast<std::uint64_t>(t * 1e9), true, true, key, s.name, "pulse", 1});
            t += static_cast<double>(s.hold * DELAY_UNIT_NS) / 1e9;
        } else {
            marks.push_back({static_cast<std::uint64_t>(t * 1e9), true, false, key, s.name, "toggle", 1});
            t += dwell;
            marks.push_back({static_cast<std::uint64_t>(t * 1e9), true, false, key, s.name, "toggle", 0});
        }
    }
    const double seconds = t + TAIL;
    const std::size_t frames = static_cast<std::size_t>(seconds * RATE);

    // Noise and 50 Hz hum on both channels, a 1 kHz tone after each step on the right.
    std::vector<test::pcm_step> script;
    std::uint32_t seed = 1;
    constexpr std::size_t BLOCK = RATE / 100;
    std::size_t next = 0;
    for (std::size_t k0 = 0; k0 < frames; k0 += BLOCK) {
        std::vector<std::int16_t> blk;
        blk.reserve(BLOCK * 2);
        for (std::size_t k = k0; k < k0 + BLOCK; ++k) {
            const double s = static_cast<double>(k) / RATE;
            while (next + 1 < marks.size() && static_cast<double>(marks[next + 1].t_ns) / 1e9 <= s) ++next;
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.002;
            const double since = s - static_cast<double>(marks[next].t_ns) / 1e9;
            const double tone = next > 0 && since >= 0.05 && since < 0.25 ? 0.1 * std::sin(2 * std::numbers::pi * 1000 * s) : 0.0;
            const double hum = 0.01 * std::sin(2 * std::numbers::pi * 50 * s);
            blk.push_back(static_cast<std::int16_t>(std::lround((noise + hum) * 32767)));
            blk.push_back(static_cast<std::int16_t>(std::lround((noise + hum + tone) * 32767)));
        }
        script.push_back({test::pcm_step::samples, std::move(blk), 0});
    }
    auto src = std::make_unique<test::fake_pcm>(RATE, 0, std::move(script), 2);
    test::fake_pcm* fake = src.get();
    std::string error;
    std::unique_ptr<audio_input> in = capture_from(std::move(src), "fake", fake->clock(), error);
    if (in == nullptr || !in->start(0, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    fake->wait_played(std::chrono::hours(1));

    // Each window's close: the capture up to the next step's write, analysed
    // with the marks up to it, as the served sweep's thread does.
    const audio_take whole = in->so_far();
    std::vector<double> copy_ms, analysis_ms;
    const clock_type::time_point c0 = clock_type::now();
    const audio_take again = in->so_far();
    const double copy_whole_ms = ms_since(c0);
    std::size_t heard = 0;
    for (std::size_t open = 1; open < marks.size(); ++open) {
        audio_take so_far = whole;
        so_far.samples.resize(std::min(whole.samples.size(), whole.sample_at(marks[open].t_ns) + BLOCK));
        const std::vector<step_mark> passed(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(open) + 1);
        const clock_type::time_point a0 = clock_type::now();
        listen_result r = detect(so_far, passed, DEFAULT_MARGIN_DB, 0);
        r.steps.resize(open);
        const std::string rows = report_json("fake", r, passed).dump();
        analysis_ms.push_back(ms_since(a0));
        heard = static_cast<std::size_t>(std::count_if(r.steps.begin(), r.steps.end(), [](const step_heard& h) { return h.heard; }));
        (void)rows;
    }
    in->finish();
    std::vector<double> sorted = analysis_ms;
    std::sort(sorted.begin(), sorted.end());
    double total = 0;
    for (double v : analysis_ms) total += v;
    std::printf("Listening report as the sweep runs, board %zu (%s), dwell %g s, pause %g s: %.0f s of stereo at 48 kHz, "
                "%zu windows (kv_listen_steps_bench):\n",
                board, b.name, dwell, pause, seconds, analysis_ms.size());
    std::printf("  copy of the whole capture so far (%zu frames x %u channels)  %7.1f ms\n", again.samples.size(), again.channels,
                copy_whole_ms);
    std::printf("  analysis at a window's close: median %.1f ms, last (longest) %.1f ms, all %zu windows %.0f ms\n",
                sorted[sorted.size() / 2], analysis_ms.back(), analysis_ms.size(), total);
    std::printf("  (%zu of %zu closed windows heard at the last close)\n", heard, analysis_ms.size());
    return 0;
}
