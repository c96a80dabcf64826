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

// A step followed at once by another has too short a window to tell sound
// from silence: not measured, and no failure of --require-sound.
TEST(Detector, AWindowShorterThanAFrameIsNotMeasured) {
    std::vector<step_mark> marks = three_steps();
    marks.insert(marks.begin() + 1, step_mark{ns(1.005), true, true, '5', "Jeep Fire", "pulse", 1});
    signal s(4);
    s.noise(-70, 0, 4).tone(1000, -20, 3.0, 3.3);
    const listen_result r = detect(s.take(), marks, DEFAULT_MARGIN_DB);
    ASSERT_EQ(r.steps.size(), 4u);
    EXPECT_FALSE(r.steps[0].measured); // 5 ms before the next step
    EXPECT_FALSE(r.steps[0].heard);
    EXPECT_TRUE(r.steps[1].measured);
    const std::string table = report_table("test", r, marks);
    EXPECT_NE(table.find("   1    3  Tank Fire           pulse           -            -         -  not measured\n"), std::string::npos) << table;
    EXPECT_NE(table.find("Not measured: step(s) 1 lasted less than one 10 ms frame before the next step.\n"), std::string::npos) << table;
    const nlohmann::json j = report_json("test", r, marks);
    EXPECT_EQ(j["steps"][0]["result"], "not measured");
    EXPECT_TRUE(j["steps"][0]["peak_dbfs"].is_null());
    EXPECT_TRUE(j["steps"][0]["above_floor_db"].is_null());
    // Only the measured silent pulse fails, named in one line.
    EXPECT_EQ(silent_required_steps(r, marks), std::vector<std::size_t>{2});
    EXPECT_EQ(required_sound_line(r, marks), "kvbench: --require-sound: no sound after the pulse or burst of step(s) 2 (5 Jeep Fire)");
    signal heard(4);
    heard.noise(-70, 0, 4).tone(1000, -20, 1.1, 1.3).tone(1000, -20, 3.0, 3.3);
    EXPECT_FALSE(required_sound_missing(detect(heard.take(), marks, DEFAULT_MARGIN_DB), marks));
    EXPECT_EQ(required_sound_line(detect(heard.take(), marks, DEFAULT_MARGIN_DB), marks), "");
}

// A long loop's notes name runs of steps, and at most twenty of them.
TEST(Report, ALongRunsStepListsAreSummarised) {
    listen_result r;
    r.rate = RATE;
    r.lead_in_s = 1;
    std::vector<step_mark> marks;
    for (std::size_t i = 0; i < 6000; ++i) {
        marks.push_back({ns(1.0 + 0.001 * static_cast<double>(i)), true, false, '3', "Tank Fire", "pulse", 1});
        step_heard h{};
        h.mark = i;
        // Every hundredth step measured, the one after it clipped too.
        h.measured = i % 100 == 0;
        h.clipped = i % 100 == 0 && i % 200 == 0 ? 5 : 0;
        r.steps.push_back(h);
    }
    r.steps[2].measured = true;
    const std::string table = report_table("test", r, marks);
    const std::size_t at = table.find("Not measured: step(s) 2, 4-100, 102-200, 202-300, ");
    ASSERT_NE(at, std::string::npos) << table.substr(0, 2000);
    const std::string line = table.substr(at, table.find('\n', at) - at);
    EXPECT_LT(line.size(), 300u) << line;
    EXPECT_NE(line.find(", 1802-1900 and 4059 more (5939 in all) lasted less than one 10 ms frame"), std::string::npos) << line;
    EXPECT_NE(table.find("Clipped at full scale in step(s) 1, 201, 401, "), std::string::npos);
}

// Steps every 0.5 s from 1 s to 9.5 s over a capture of 10 s; none sends a sound.
std::vector<step_mark> many_steps() {
    std::vector<step_mark> marks;
    for (int i = 0; i < 18; ++i) marks.push_back({ns(1.0 + 0.5 * i), true, i % 2 == 0, '3', "Tank Fire", "pulse", 1});
    return marks;
}

// Mains hum and a floor that moves are no sound: hum with its harmonics that
// starts mid-run, noise that rises slowly, both after the lead-in.
TEST(Detector, HumAndASlowlyRisingFloorAreNotSound) {
    signal hum(10);
    hum.noise(-70, 0, 10);
    for (int h = 1; h <= 8; ++h) hum.tone(50.0 * h, -30 - 2 * h, 4.1, 10); // a buzz: 50 Hz and its harmonics to 400 Hz
    signal hum60(10);
    hum60.noise(-70, 0, 10).tone(60, -25, 3.0, 10).tone(120, -30, 3.0, 10).tone(180, -35, 3.0, 10).tone(240, -38, 3.0, 10);
    signal rising(10);
    // 20 dB in 8 s, in steps of 1 dB every 0.4 s.
    for (int i = 0; i < 20; ++i) rising.noise(-70 + i, 2.0 + 0.4 * i, i == 19 ? 10 : 2.4 + 0.4 * i, 10 + i);
    rising.noise(-70, 0, 2.0);
    const struct {
        const char* name;
        const signal& sig;
        double mains;
    } cases[] = {{"50 Hz buzz from 4.1 s", hum, 50}, {"60 Hz hum from 3 s", hum60, 60}, {"noise rising 20 dB", rising, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<step_mark> marks = many_steps();
        const listen_result r = detect(c.sig.take(), marks, DEFAULT_MARGIN_DB);
        EXPECT_NEAR(r.floor_dbfs, -70, 1.0);
        EXPECT_EQ(r.mains_hz, c.mains);
        for (const step_heard& h : r.steps) {
            SCOPED_TRACE(h.mark);
            // The step in whose window the hum begins may hear its start: the
            // notches take up to 0.2 s to settle on a line that starts loud.
            if (h.mark == 4 || h.mark == 6) continue;
            EXPECT_FALSE(h.heard) << h.peak_dbfs << " over " << h.floor_dbfs;
        }
    }
    // The floor's rise is told; the lines notched are said.
    const listen_result r = detect(rising.take(), many_steps(), DEFAULT_MARGIN_DB);
    const std::string table = report_table("test", r, many_steps());
    EXPECT_NE(table.find("The floor rose from -70.0 to -"), std::string::npos) << table;
    EXPECT_NE(table.find(" dBFS by step 18: each step is measured against the floor before it"), std::string::npos) << table;
    const listen_result h = detect(hum.take(), many_steps(), DEFAULT_MARGIN_DB);
    ASSERT_EQ(h.hum_hz.size(), 8u);
    EXPECT_NE(report_table("test", h, many_steps()).find("Mains hum (50, 100, 150, 200, 250, 300, 350, 400 Hz) is left out of the levels.\n"),
              std::string::npos) << report_table("test", h, many_steps());
}

// A sound over a risen floor is still heard; a sound that lasts longer than
// the floor's memory does not become the floor of the steps after its pause.
TEST(Detector, TheTrackedFloorStillHearsSounds) {
    signal s(10);
    s.noise(-70, 0, 10).noise(-58, 4, 10, 2).tone(1000, -25, 1.0, 4.95).tone(2000, -30, 6.0, 6.3);
    const listen_result r = detect(s.take(), many_steps(), DEFAULT_MARGIN_DB);
    ASSERT_EQ(r.steps.size(), 18u);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(r.steps[i].heard) << i; // 1 s to 5 s: the tone; the floor rises slowly
    EXPECT_FALSE(r.steps[8].heard); // 5 s: the pause after it, over the -58 dBFS noise
    EXPECT_NEAR(r.steps[17].floor_dbfs, -58, 1.5); // the louder noise, reached at 2 dB/s
    EXPECT_TRUE(r.steps[10].heard); // 6 s
    EXPECT_FALSE(r.steps[12].heard);
}

TEST(Report, AFloorThatNoSoundCanClearIsTold) {
    signal s(4);
    s.noise(-8, 0, 4);
    const listen_result r = detect(s.take(), many_steps(), DEFAULT_MARGIN_DB);
    const std::string table = report_table("test", r, many_steps());
    EXPECT_NE(table.find("no sound can clear the 15 dB margin above it"), std::string::npos) << table;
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

// The PNG at `path` as RGB rows, removed once read.
struct picture {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> px;
    int brightness(std::size_t x, std::size_t y) const {
        const std::uint8_t* p = &px[(y * width + x) * 3];
        return p[0] + p[1] + p[2];
    }
};
picture read_png(const std::string& path) {
    picture pic;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_file(&img, path.c_str()), 0) << img.message;
    img.format = PNG_FORMAT_RGB;
    pic.width = img.width;
    pic.height = img.height;
    pic.px.resize(PNG_IMAGE_SIZE(img));
    EXPECT_NE(png_image_finish_read(&img, nullptr, pic.px.data(), 0, nullptr), 0) << img.message;
    std::filesystem::remove(path);
    return pic;
}
std::string png_path(const char* name) {
    return (std::filesystem::temp_directory_path() / ("kv_spectrogram_" + std::string(name) + std::to_string(getpid()) + ".png")).string();
}

// Layout: 56 px of frequency labels, 20 of title; a strip is 240 px of
// spectrum, then the time axis and the labels.
constexpr std::size_t PLOT_LEFT = 56, PLOT_TOP = 20;

TEST(Spectrogram, AValidPngOfTheExpectedSizeShowingTheTone) {
    signal s(4);
    s.noise(-70, 0, 4).tone(3000, -20, 2.0, 2.5);
    const audio_take t = s.take();
    const std::vector<step_mark> marks = three_steps();
    const listen_result r = detect(t, marks, DEFAULT_MARGIN_DB);
    const std::string path = png_path("tone");
    std::string error;
    ASSERT_TRUE(write_spectrogram(path, t, r, marks, error)) << error;
    const spectrogram_layout want = spectrogram_layout_of(t.samples.size(), RATE, r);
    const picture pic = read_png(path);
    EXPECT_EQ(pic.width, want.size.width);
    EXPECT_EQ(pic.height, want.size.height);
    EXPECT_EQ(want.strips, 1u);
    EXPECT_EQ(want.hop, 480u); // 10 ms columns: 400 of them, the picture at its narrowest
    EXPECT_EQ(want.size.width, SPECTROGRAM_MIN_WIDTH);

    // The 3 kHz row (12 kHz over 240 rows, 0 Hz at the bottom) is bright
    // inside the tone and dark in the lead-in.
    const std::size_t row = PLOT_TOP + 239 - 60;
    EXPECT_GT(pic.brightness(PLOT_LEFT + 225, row), 500);
    EXPECT_LT(pic.brightness(PLOT_LEFT + 50, row), 200);
}

// On the logarithmic axis a 100 Hz tone and a 1 kHz one are far apart, each
// on its own row.
TEST(Spectrogram, ALogarithmicFrequencyAxis) {
    signal s(4);
    s.noise(-70, 0, 4).tone(150, -20, 1.2, 1.8).tone(1000, -20, 2.2, 2.8);
    const audio_take t = s.take();
    const listen_result r = detect(t, three_steps(), DEFAULT_MARGIN_DB);
    const std::string path = png_path("log");
    std::string error;
    ASSERT_TRUE(write_spectrogram(path, t, r, three_steps(), error, spectrogram_options{true, {}})) << error;
    const picture pic = read_png(path);
    const auto row_of = [](double hz) { return PLOT_TOP + 239 - static_cast<std::size_t>(std::lround(std::log(hz / 50) / std::log(12000.0 / 50) * 239)); };
    EXPECT_GT(pic.brightness(PLOT_LEFT + 150, row_of(150)), 500);
    EXPECT_LT(pic.brightness(PLOT_LEFT + 250, row_of(150)), 200);
    EXPECT_GT(pic.brightness(PLOT_LEFT + 250, row_of(1000)), 500);
    EXPECT_LT(pic.brightness(PLOT_LEFT + 150, row_of(1000)), 200);
    EXPECT_LT(pic.brightness(PLOT_LEFT + 150, row_of(400)), 200); // the rows between stay dark
}

// A long run: the scale keeps the median step a label apart, the width is
// cut into strips of at most SPECTROGRAM_STRIP_COLUMNS, and past
// SPECTROGRAM_MAX_STRIPS the scale shrinks instead.
TEST(Spectrogram, LongRunsAreStripsOfABoundedWidth) {
    const struct {
        double seconds, step_s;
        unsigned strips;
        std::size_t hop;
    } cases[] = {
        {10, 0.5, 1, 480},    // 10 ms columns, the finest
        {60, 0.05, 4, 480},   // steps 5 px apart at the finest: labels thinned
        {600, 0.47, 8, 2256}, // 1,277 steps in 10 minutes: a step every 10 px, 21 px a second
        {3600, 0.5, 12, 9000}, // an hour: 12 strips, 5.3 px a second
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        listen_result r;
        for (double t = 1; t < c.seconds; t += c.step_s) {
            step_heard h{};
            h.first = static_cast<std::size_t>(t * RATE);
            r.steps.push_back(h);
        }
        const spectrogram_layout l = spectrogram_layout_of(static_cast<std::size_t>(c.seconds * RATE), RATE, r);
        EXPECT_EQ(l.strips, c.strips);
        EXPECT_NEAR(static_cast<double>(l.hop), static_cast<double>(c.hop), static_cast<double>(c.hop) * 0.01);
        EXPECT_LE(l.strip_columns, SPECTROGRAM_STRIP_COLUMNS);
        EXPECT_LE(l.size.width, SPECTROGRAM_STRIP_COLUMNS + 72);
        EXPECT_GE(l.size.width, SPECTROGRAM_MIN_WIDTH);
    }
}

// A take drawn under its step, in the lane below the labels.
TEST(Spectrogram, ATakeUnderItsStep) {
    signal s(4), ref(1);
    s.noise(-70, 0, 4).tone(3000, -20, 2.0, 2.5);
    ref.tone(6000, -20, 0.1, 0.4);
    const audio_take t = s.take(), rt = ref.take();
    const listen_result r = detect(t, three_steps(), DEFAULT_MARGIN_DB);
    const spectrogram_options o{false, {{1, &rt, "reference"}}};
    const spectrogram_layout l = spectrogram_layout_of(t.samples.size(), RATE, r, o);
    EXPECT_TRUE(l.reference_lane);
    const std::string path = png_path("ref");
    std::string error;
    ASSERT_TRUE(write_spectrogram(path, t, r, three_steps(), error, o)) << error;
    const picture pic = read_png(path);
    EXPECT_EQ(pic.height, l.size.height);
    // The lane starts under the labels; its spectrum at half height, 10 px down.
    const std::size_t lane = PLOT_TOP + 240 + 22 + 8 + 24 * 6;
    const std::size_t row = lane + 10 + (239 - 120) / 2; // 6 kHz
    EXPECT_GT(pic.brightness(PLOT_LEFT + 200 + 25, row), 500); // step 2 at 2 s, the take's tone 0.1-0.4 s in
    EXPECT_LT(pic.brightness(PLOT_LEFT + 100 + 25, row), 100);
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
