// SPDX-License-Identifier: GPL-3.0-or-later
// --save-reference and --compare end to end: sweeps on the simulated port
// listening to WAVs of board-like sounds; two runs of a good board saved,
// then a run with faults compared, the table, the step log and the exit
// status --require-match gives.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "listen/capture.h"
#include "log_lines.h"
#include "pty_session.h"
#include "support/board_sounds.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kv::test::sound_fault;
using kv::test::sound_kind;

constexpr unsigned RATE = 48000;
constexpr double LEAD_IN = 1.0, DWELL = 0.3, PAUSE = 0.7, UNIT = 31400.0 / 1193182.0;
const char* const SWEEP = "--sim --fast --sweep 0 --dwell 300ms --pause 700ms --listen wav:";

// When board 0's sweep sends each sound's first step, in seconds from the
// capture's start, which is the lead-in's (the board's reset is done): three
// toggles (on, dwell, off, pause), then four pulses.
double sweep0_start(int sound) {
    double t = LEAD_IN;
    for (int i = 0; i < sound; ++i) t += i < 3 ? DWELL + PAUSE : UNIT + PAUSE;
    return t;
}

// Tank Enable beeps, Tank Fire is a laser, Hi Explosion an explosion and Lo
// Explosion an engine; the rest stay silent (Jeep Fire's window holds the
// explosion's tail).
std::string make_board(const std::string& name, std::uint32_t seed, sound_fault laser = sound_fault::none,
                       sound_fault explosion = sound_fault::none) {
    std::vector<float> x(static_cast<std::size_t>(12.0 * RATE), 0.0f);
    // Each sound starts a little after its step's write, as a board's does.
    auto at = [](int sound) { return static_cast<std::size_t>((sweep0_start(sound) + 0.03) * RATE); };
    kv::test::add_board_sound(x, at(0), sound_kind::beep, sound_fault::none, seed);
    kv::test::add_board_sound(x, at(3), sound_kind::laser, laser, seed + 1);
    kv::test::add_board_sound(x, at(4), sound_kind::explosion, explosion, seed + 2);
    kv::test::add_board_sound(x, at(6), sound_kind::engine, sound_fault::none, seed + 3);
    kv::test::add_background(x, seed, false);
    kv::audio_take t;
    t.rate = RATE;
    t.samples = kv::test::to_pcm16(x);
    const std::string path = scratch_dir() + "/" + name;
    std::string error;
    EXPECT_TRUE(kv::write_wav(path, t, error)) << error;
    return path;
}

unsigned png_height(const std::string& path) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&img, path.c_str()) == 0) return 0;
    png_image_free(&img);
    return img.height;
}

const nlohmann::json* step_of(const nlohmann::json& report, const std::string& sound, const std::string& action) {
    for (const nlohmann::json& s : report["steps"])
        if (s["sound"] == sound && s["action"] == action) return &s;
    return nullptr;
}

TEST(CompareCli, TwoGoodRunsSavedThenAFaultyBoardIsToldWhatDiffers) {
    const std::string ref = scratch_dir() + "/ref";
    const std::string pictures = scratch_dir();
    const std::string log = scratch_dir() + "/compare.log";
    // On the files' time (--fast): however busy the machine, each step falls
    // where the board's WAV put its sound.
    for (std::uint32_t seed : {1u, 20u}) {
        const command_result good = run_kvbench(SWEEP + make_board("good" + std::to_string(seed) + ".wav", seed) + " --save-reference " +
                                                ref + " --log " + scratch_dir() + "/good.log --spectrogram " + pictures + "/good.png");
        ASSERT_EQ(good.status, 0) << good.err;
        EXPECT_NE(good.out.find("Saved 12 reference take(s) in " + ref + "."), std::string::npos) << good.out;
    }
    // A sound with no takes: Jeep Fire's are gone.
    fs::remove_all(ref + "/board-0/5-jeep-fire");
    const command_result r = run_kvbench(SWEEP + make_board("bad.wav", 40, sound_fault::pitch_stuck, sound_fault::quieter) + " --compare " +
                                         ref + " --require-match --log " + log + " --spectrogram " + pictures + "/bad.png");
    // The layout: an index, then a WAV and its features per take.
    EXPECT_TRUE(fs::exists(ref + "/kvbench-reference.json"));
    for (const char* f : {"board-0/3-tank-fire/pulse-1/take-001.wav", "board-0/3-tank-fire/pulse-1/take-002.json",
                          "board-0/0-tank-enable/toggle-1/take-002.wav", "board-0/0-tank-enable/toggle-0/take-001.json",
                          "board-0/7-tank-speed/set-15/take-001.json"})
        EXPECT_TRUE(fs::exists(ref + "/" + f)) << f;

    EXPECT_EQ(r.status, 4) << r.out << r.err;
    // The compared run's picture has a lane of reference takes under its steps.
    EXPECT_GT(png_height(pictures + "/bad.png"), png_height(pictures + "/good.png"));

    const std::vector<nlohmann::json> lines = log_lines(log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back()["exit"], 4);
    const nlohmann::json& rep = lines[lines.size() - 2];
    ASSERT_TRUE(rep.contains("steps")) << rep.dump();

    struct want {
        const char* sound;
        const char* action;
        const char* reference;
        const char* reason; // a reason that starts so, or nullptr
    };
    const want wants[] = {
        {"Tank Enable", "toggle", "matches", nullptr},    {"Beep Enable", "toggle", "matches", nullptr},
        {"Tank Fire", "pulse", "differs", "pitch steady at"}, {"Hi Explosion", "pulse", "differs", "quieter by"},
        {"Jeep Fire", "pulse", "no reference", nullptr},  {"Lo Explosion", "pulse", "matches", nullptr},
        {"Tank Speed", "set", "matches", nullptr},
    };
    for (const want& w : wants) {
        const nlohmann::json* s = step_of(rep, w.sound, w.action);
        ASSERT_NE(s, nullptr) << w.sound;
        EXPECT_EQ((*s)["reference"], w.reference) << s->dump();
        if (w.reason == nullptr) continue;
        EXPECT_EQ((*s)["reference_takes"], 2);
        bool found = false;
        for (const nlohmann::json& why : (*s)["reasons"]) found = found || why.get<std::string>().rfind(w.reason, 0) == 0;
        EXPECT_TRUE(found) << s->dump();
    }

    // The comparison's table after the listening table: each step's verdict
    // and its takes, the reasons under it.
    EXPECT_NE(r.out.find("Compared with the reference: 9 match, 2 differ, 1 with no reference.\n"
                         "step  key  sound               action  takes  reference\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  15    3  Tank Fire           pulse       2  differs\n        - "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n        - pitch steady at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  17    4  Hi Explosion        pulse       2  differs\n        - quieter by"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  19    5  Jeep Fire           pulse       0  no reference\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   3    0  Tank Enable         toggle      2  matches\n"), std::string::npos) << r.out;
    // The listening table keeps its columns.
    EXPECT_NE(r.out.find("onset ms  result\n"), std::string::npos) << r.out;
}

TEST(CompareCli, AFolderWithoutTakesIsRefusedBeforeAnythingIsSent) {
    const std::string dir = scratch_dir() + "/none";
    const command_result r = run_kvbench(SWEEP + make_board("one.wav", 1) + " --compare " + dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kvbench: --compare " + dir + ": no reference takes there (no kvbench-reference.json); save some with "
                         "--save-reference " + dir + "\n"),
              std::string::npos)
        << r.err;
    const command_result m = run_kvbench("--sim --sweep 0 --require-match");
    EXPECT_EQ(m.status, 2) << m.err;
    EXPECT_NE(m.err.find("kvbench: --require-match goes with --compare"), std::string::npos) << m.err;
}

} // namespace
} // namespace e2e
