// SPDX-License-Identifier: GPL-3.0-or-later
// How well a step is compared with a good board's takes: for each sound kind,
// variants without a fault (each "differs" is a false alarm) and with each
// fault (found when "differs" names the fault's reason), and the time to
// measure and compare one step.
//
//   kv_compare_bench [VARIANTS] [TAKES]     (default 100 variants, 5 takes)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "listen/compare.h"
#include "listen/detector.h"
#include "listen/features.h"
#include "support/board_sounds.h"

namespace {

using namespace kv;
using namespace kv::test;

using clock_type = std::chrono::steady_clock;

// Time spent measuring a step's features and comparing them, apart from
// the detector's pass over the whole capture.
struct timing {
    double features_s = 0, compare_s = 0;
    long steps = 0;
};

// The step's features as a run gets them: the detector's floor from the
// lead-in and the step's window, then the measures.
sound_features measure(const board_take& b, timing* t = nullptr) {
    const detected_take d = detect_board_take(b);
    const auto t0 = clock_type::now();
    sound_features f = step_features(d.take, d.result, d.result.steps.front());
    if (t != nullptr) t->features_s += std::chrono::duration<double>(clock_type::now() - t0).count();
    return f;
}

comparison timed_compare(const board_take& b, const std::vector<sound_features>& takes, timing& t) {
    const sound_features f = measure(b, &t);
    const auto t0 = clock_type::now();
    comparison c = compare_features(f, takes);
    t.compare_s += std::chrono::duration<double>(clock_type::now() - t0).count();
    ++t.steps;
    return c;
}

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
    return reason_kind::silent;
}

} // namespace

int main(int argc, char** argv) {
    const int variants = argc > 1 ? std::atoi(argv[1]) : 100;
    const int ntakes = argc > 2 ? std::atoi(argv[2]) : 5;
    const bool verbose = std::getenv("KV_BENCH_VERBOSE") != nullptr;
    std::printf("%d variants per cell, reference of %d take(s); false differs (goal 0) and faults found with the right reason (goal >= 95)\n\n",
                variants, ntakes);
    std::printf("%-10s %14s", "kind", "false differs");
    for (sound_fault f : SOUND_FAULTS) std::printf(" %16s", fault_name(f));
    std::printf("\n");
    timing t;
    for (sound_kind k : SOUND_KINDS) {
        std::vector<sound_features> takes;
        for (int i = 0; i < ntakes; ++i) takes.push_back(measure(make_board_take(k, sound_fault::none, 1 + static_cast<std::uint32_t>(i))));
        std::printf("%-10s", kind_name(k));
        std::map<std::string, int> why;
        int false_differs = 0;
        for (int v = 0; v < variants; ++v) {
            const board_take b = make_board_take(k, sound_fault::none, 1000 + static_cast<std::uint32_t>(v));
            const comparison c = timed_compare(b, takes, t);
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
                const board_take b = make_board_take(k, f, 5000 + static_cast<std::uint32_t>(v));
                const comparison c = timed_compare(b, takes, t);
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
    return 0;
}
