// SPDX-License-Identifier: GPL-3.0-or-later
// The sound detector on generated signals, its report, and the spectrogram file.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "listen/detector.h"
#include "listen/report.h"
#include "listen/spectrogram.h"

namespace kv {
namespace {

constexpr unsigned RATE = 48000;

// A level in dBFS (full-scale sine = 0) as a sine amplitude and a noise sigma.
double sine_amp(double dbfs) { return std::pow(10.0, dbfs / 20.0); }
double noise_sigma(double dbfs) { return std::pow(10.0, (dbfs - 3.0103) / 20.0); }

// A capture built up in floats, starting at trace time 0.
struct signal {
    std::vector<double> x;
    explicit signal(double seconds) : x(static_cast<std::size_t>(seconds * RATE)) {}
    std::size_t at(double s) const { return static_cast<std::size_t>(s * RATE); }
    signal& tone(double hz, double dbfs, double from, double to) {
        for (std::size_t k = at(from); k < at(to) && k < x.size(); ++k)
            x[k] += sine_amp(dbfs) * std::sin(2 * std::numbers::pi * hz * static_cast<double>(k) / RATE);
        return *this;
    }
    signal& noise(double dbfs, double from, double to, unsigned seed = 1) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> n(0.0, noise_sigma(dbfs));
        for (std::size_t k = at(from); k < at(to) && k < x.size(); ++k) x[k] += n(gen);
        return *this;
    }
    audio_take take() const {
        audio_take t;
        t.source = "test";
        t.rate = RATE;
        t.anchors = {{0, 0}};
        for (double v : x) t.samples.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0))));
        return t;
    }
};

std::uint64_t ns(double s) { return static_cast<std::uint64_t>(std::llround(s * 1e9)); }

// Lead-in 0-1 s, then steps at 1, 2 and 3 s, the capture to 4 s.
std::vector<step_mark> three_steps() {
    return {
        {ns(1.0), true, true, '3', "Tank Fire", "pulse", 1},
        {ns(2.0), true, false, '7', "Tank Speed", "set", 15},
        {ns(3.0), true, true, '4', "Hi Explosion", "pulse", 1},
    };
}

struct detector_case {
    const char* name;
    signal sig;
    bool heard[3];
    double peak[3];  // expected peak dBFS where heard (NAN: not checked)
    double onset[3]; // expected onset ms where heard
};

TEST(Detector, GeneratedSignals) {
    const double X = NAN;
    const detector_case cases[] = {
        {"silence", signal(4), {false, false, false}, {X, X, X}, {X, X, X}},
        {"tone burst in the second window", signal(4).noise(-70, 0, 4).tone(1000, -20, 2.0, 2.3),
         {false, true, false}, {X, -20, X}, {X, 0, X}},
        {"hum only", signal(4).noise(-70, 0, 4).tone(50, -20, 0, 4), {false, false, false}, {X, X, X}, {X, X, X}},
        {"a tone over loud hum", signal(4).noise(-70, 0, 4).tone(50, -20, 0, 4).tone(800, -20, 3.1, 3.5),
         {false, false, true}, {X, X, -20}, {X, X, 100}},
        {"noise bursts at -60, -40, -20 dBFS over -70", signal(4).noise(-70, 0, 4).noise(-60, 1, 2, 2).noise(-40, 2, 3, 3).noise(-20, 3, 4, 4),
         {false, true, true}, {X, -40, -20}, {X, 0, 0}},
        {"a sound late in its window", signal(4).noise(-70, 0, 4).tone(2000, -25, 1.4, 1.9), {true, false, false},
         {-25, X, X}, {400, X, X}},
    };
    for (const detector_case& c : cases) {
        SCOPED_TRACE(c.name);
        const listen_result r = detect(c.sig.take(), three_steps(), DEFAULT_MARGIN_DB);
        ASSERT_EQ(r.steps.size(), 3u);
        EXPECT_NEAR(r.lead_in_s, 1.0, 0.011);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.steps[i].heard, c.heard[i]);
            if (!std::isnan(c.peak[i])) {
                EXPECT_NEAR(r.steps[i].peak_dbfs, c.peak[i], 1.0);
            }
            if (!std::isnan(c.onset[i])) {
                ASSERT_TRUE(r.steps[i].onset_ms.has_value());
                EXPECT_NEAR(*r.steps[i].onset_ms, c.onset[i], 10.0); // within a frame
            }
            if (!c.heard[i]) {
                EXPECT_LT(r.steps[i].above_floor_db, DEFAULT_MARGIN_DB);
            }
        }
    }
}

TEST(Detector, FloorIsTheLeadInsMedianAndIgnoresAClick) {
    signal s(4);
    s.noise(-65, 0, 4).tone(1000, -3, 0.5, 0.52); // a 20 ms click in the lead-in
    const listen_result r = detect(s.take(), three_steps(), DEFAULT_MARGIN_DB);
    EXPECT_NEAR(r.floor_dbfs, -65, 1.5);
}

TEST(Detector, TheFloorStartsAfterTheReset) {
    // The board's reset at 0.2 s thumps; the lead-in after it is quiet.
    std::vector<step_mark> marks = three_steps();
    marks.insert(marks.begin(), step_mark{ns(0.2), true, false, 0, "", "init", 0});
    signal s(4);
    s.noise(-70, 0, 4).tone(300, -10, 0.2, 0.35);
    const listen_result r = detect(s.take(), marks, DEFAULT_MARGIN_DB, ns(0.4));
    EXPECT_NEAR(r.floor_dbfs, -70, 1.0);
    EXPECT_NEAR(r.lead_in_s, 0.6, 0.011);
    ASSERT_EQ(r.steps.size(), 4u);
    EXPECT_TRUE(r.steps[0].heard); // the reset's own window
    EXPECT_FALSE(r.steps[1].heard);
}

TEST(Detector, ClippingIsCounted) {
    signal s(4);
    s.noise(-70, 0, 4).tone(440, 6, 2.0, 2.5); // 6 dB over full scale
    const listen_result r = detect(s.take(), three_steps(), DEFAULT_MARGIN_DB);
    EXPECT_EQ(r.steps[0].clipped, 0u);
    EXPECT_GT(r.steps[1].clipped, 1000u);
    EXPECT_TRUE(r.steps[1].heard);
    EXPECT_GT(r.steps[1].peak_dbfs, -1.0);
    EXPECT_NE(report_table("test", r, three_steps()).find("Clipped at full scale in step(s) 2"), std::string::npos);
}

TEST(Detector, AWaitBelongsToTheStepBeforeIt) {
    // The sound decays into the pause after the step: it is the step's own.
    std::vector<step_mark> marks = three_steps();
    marks.insert(marks.begin() + 1, step_mark{ns(1.1), false, false, 0, "", "wait", 0});
    signal s(4);
    s.noise(-70, 0, 4).tone(1000, -20, 1.5, 1.8);
    const listen_result r = detect(s.take(), marks, DEFAULT_MARGIN_DB);
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[0].mark, 0u);
    EXPECT_EQ(r.steps[0].last, s.at(2.0));
    EXPECT_TRUE(r.steps[0].heard);
    EXPECT_NEAR(*r.steps[0].onset_ms, 500, 10);
}

TEST(Detector, TheMarginDecides) {
    signal s(4);
    s.noise(-70, 0, 4).tone(1000, -50, 2.0, 2.5); // 20 dB above the floor
    EXPECT_TRUE(detect(s.take(), three_steps(), 15).steps[1].heard);
    EXPECT_FALSE(detect(s.take(), three_steps(), 25).steps[1].heard);
}

TEST(Detector, WindowsFollowTheAnchors) {
    // A device clock 1% fast: the anchors, not the nominal rate, place the steps.
    signal s(4);
    s.noise(-70, 0, 4).tone(1000, -20, 2.02, 2.3);
    audio_take t = s.take();
    t.anchors = {{0, 0}, {t.samples.size(), ns(4.0 * 1.01)}};
    const listen_result r = detect(t, three_steps(), DEFAULT_MARGIN_DB);
    EXPECT_EQ(r.steps[1].first, static_cast<std::size_t>(std::ceil(2.0 / 1.01 * RATE)));
    EXPECT_FALSE(r.steps[0].heard);
    EXPECT_TRUE(r.steps[1].heard);
}

TEST(Report, TableJsonAndRequiredSound) {
    signal s(4);
    s.noise(-70, 0, 4).tone(1000, -20, 2.0, 2.3);
    const std::vector<step_mark> marks = three_steps();
    const listen_result r = detect(s.take(), marks, DEFAULT_MARGIN_DB);
    const std::string table = report_table("wav:x.wav", r, marks);
    EXPECT_NE(table.find("Listened on wav:x.wav at 48000 Hz: floor -70."), std::string::npos) << table;
    EXPECT_NE(table.find("margin 15 dB, 0 overrun(s)"), std::string::npos) << table;
    // The margin as given (the parser takes 1.5), not rounded to another one.
    const std::string finer = report_table("wav:x.wav", detect(s.take(), marks, 1.5), marks);
    EXPECT_NE(finer.find(", margin 1.5 dB,"), std::string::npos) << finer;
    const std::string far = "wav:/" + std::string(200, 'd') + "/take.wav";
    const std::string long_path = report_table(far, r, marks);
    EXPECT_EQ(long_path.rfind("Listened on " + far + " at 48000 Hz: floor -70.", 0), 0u) << long_path;
    EXPECT_NE(long_path.find(" overrun(s)\nstep  key  sound"), std::string::npos) << long_path;
    EXPECT_NE(table.find("   1    3  Tank Fire           pulse"), std::string::npos) << table;
    EXPECT_NE(table.find("Tank Speed          set         -20.0"), std::string::npos) << table;
    EXPECT_NE(table.find("        0  heard\n"), std::string::npos) << table;
    const nlohmann::json j = report_json("wav:x.wav", r, marks);
    EXPECT_EQ(j["listen"], "wav:x.wav");
    EXPECT_EQ(j["steps"].size(), 3u);
    EXPECT_EQ(j["steps"][0]["result"], "silent");
    EXPECT_EQ(j["steps"][1]["result"], "heard");
    EXPECT_EQ(j["steps"][1]["onset_ms"], 0);
    EXPECT_TRUE(j["steps"][0]["onset_ms"].is_null());
    EXPECT_EQ(j["steps"][1]["key"], "7");
    // Pulses silent: the run fails --require-sound; a silent set does not.
    EXPECT_TRUE(required_sound_missing(r, marks));
    signal both(4);
    both.noise(-70, 0, 4).tone(1000, -20, 1.0, 1.3).tone(1000, -20, 3.0, 3.3);
    EXPECT_FALSE(required_sound_missing(detect(both.take(), marks, DEFAULT_MARGIN_DB), marks));
}

TEST(Spectrogram, AValidPngOfTheExpectedSizeShowingTheTone) {
    signal s(4);
    s.noise(-70, 0, 4).tone(3000, -20, 2.0, 2.5);
    const audio_take t = s.take();
    const std::vector<step_mark> marks = three_steps();
    const listen_result r = detect(t, marks, DEFAULT_MARGIN_DB);
    const std::string path = (std::filesystem::temp_directory_path() / ("kv_spectrogram_" + std::to_string(getpid()) + ".png")).string();
    std::string error;
    ASSERT_TRUE(write_spectrogram(path, t, r, marks, error)) << error;

    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&img, path.c_str()), 0) << img.message;
    const image_size want = spectrogram_size(t.samples.size(), RATE);
    EXPECT_EQ(img.width, want.width);
    EXPECT_EQ(img.height, want.height);
    EXPECT_EQ(want.width, 40u + 400u + 16u); // 4 s in 10 ms columns, plus the margins
    img.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_NE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr), 0) << img.message;
    std::filesystem::remove(path);

    // The 3 kHz row (12 kHz over 240 rows, 0 Hz at the bottom) is bright
    // inside the tone and dark in the lead-in.
    const std::size_t row = 20 + 239 - 60;
    auto brightness = [&](std::size_t x) {
        const std::uint8_t* p = &px[(row * img.width + x) * 3];
        return p[0] + p[1] + p[2];
    };
    EXPECT_GT(brightness(40 + 225), 500);
    EXPECT_LT(brightness(40 + 50), 200);
}

TEST(Spectrogram, UnwritablePathIsOneLine) {
    signal s(2);
    const audio_take t = s.take();
    std::string error;
    EXPECT_FALSE(write_spectrogram("/nonexistent/dir/x.png", t, detect(t, {}, 15), {}, error));
    EXPECT_NE(error.find("kvbench: cannot write /nonexistent/dir/x.png"), std::string::npos) << error;
}

} // namespace
} // namespace kv
