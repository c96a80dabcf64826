// SPDX-License-Identifier: GPL-3.0-or-later
// Comparing a step with a good board's takes: every fault of the generated
// board sounds is named with its figure, good variants match, and the
// reference folder keeps, reloads, resamples and refuses what it should.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "listen/compare.h"
#include "listen/detector.h"
#include "listen/features.h"
#include "listen/reference.h"
#include "listen/yin.h"
#include "support/board_sounds.h"

#ifdef KV_HAVE_AUBIO
#include <aubio/aubio.h>
#endif

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::sound_fault;
using test::sound_kind;

// A take's features the way a run gets them: the detector's floor from the
// lead-in, then the step's window.
sound_features measure(const test::board_take& b) {
    // Only the first step is measured, so the take must yield at least one; front() on an empty
    // list is undefined.
    const test::detected_take d = test::detect_board_take(b);
    return step_features(d.take, d.result, d.result.steps.front());
}

// Takes of one kind that differ only by seed, 1 to `takes`. The tests measure the step under test
// from other seeds, such as 77 and 78, so a match is never a take held against itself.
std::vector<sound_features> reference_of(sound_kind k, int takes) {
    std::vector<sound_features> v;
    for (int i = 1; i <= takes; ++i) v.push_back(measure(test::make_board_take(k, sound_fault::none, static_cast<std::uint32_t>(i))));
    return v;
}

// One generated fault and the reason it must produce. The reason's text is checked in three parts,
// because the measured figure varies with the take while the words around it do not.
struct fault_case {
    sound_fault fault;
    reason_kind reason;
    const char* prefix;  // the reason's text starts so, its figure follows
    // Both ends are included.
    double lo, hi;       // the figure's range
    // Itself only a beginning: whatever follows it in the text is not checked.
    const char* rest;    // and the text goes on with this
};

// A minus sign at the end of a prefix, as for the high band, leaves a positive figure to read. "
// Hz, ref 4" lets any reference rate that starts with 4 pass, and 1e9 in the clipping row means no
// practical upper limit, just at least one sample.
const fault_case FAULT_CASES[] = {
    {sound_fault::quieter, reason_kind::quieter, "quieter by ", 9, 12, " dB"},
    {sound_fault::half_length, reason_kind::shorter, "shorter (", 0.05, 0.8, " s, ref "},
    {sound_fault::high_band_gone, reason_kind::band_missing, "missing high band (4-8 kHz, -", 10, 90, " dB)"},
    {sound_fault::pitch_stuck, reason_kind::pitch, "pitch steady at ", 1900, 2100, " Hz where the reference falls "},
    {sound_fault::pulse_rate_down, reason_kind::pulse_rate, "pulse rate ", 26, 29, " Hz, ref 4"},
    {sound_fault::clipping, reason_kind::clipped, "clipped (", 1, 1e9, " samples at full scale)"},
    {sound_fault::hum, reason_kind::hum, "hum 50 Hz +", 18, 22, " dB"},
    {sound_fault::onset_late, reason_kind::onset_late, "onset late by ", 90, 119, " ms"},
};

// `text` is `prefix`, a number in [lo, hi], then `rest`.
::testing::AssertionResult reads(const std::string& text, const char* prefix, double lo, double hi, const char* rest) {
    // rfind from position 0 can match only at the start, so this is a starts-with test.
    if (text.rfind(prefix, 0) != 0) return ::testing::AssertionFailure() << text << " does not start with " << prefix;
    const char* at = text.c_str() + std::strlen(prefix);
    char* end = nullptr;
    // strtod stops at the first character that is no part of the number, which is where `rest`
    // must begin: "quieter by 10.4 dB" gives 10.4 and leaves `end` at " dB".
    const double v = std::strtod(at, &end);
    // `end` still at `at` means no number was read; without that test the 0 strtod then returns
    // would pass any range that includes 0.
    if (end == at || v < lo || v > hi) return ::testing::AssertionFailure() << text << ": the figure is not in " << lo << "-" << hi;
    if (std::string(end).rfind(rest, 0) != 0) return ::testing::AssertionFailure() << text << ": no " << rest << " after the figure";
    return ::testing::AssertionSuccess();
}

TEST(CompareSounds, AGoodVariantMatchesAndEachFaultIsNamedWithItsFigure) {
    for (const sound_kind k : test::SOUND_KINDS) {
        // A single take and several are both tried, since a run may have either to compare with.
        for (const int takes : {1, 3}) {
            SCOPED_TRACE(std::string(test::kind_name(k)) + ", takes " + std::to_string(takes));
            const std::vector<sound_features> ref = reference_of(k, takes);
            const comparison good = compare_features(measure(test::make_board_take(k, sound_fault::none, 77)), ref);
            EXPECT_EQ(good.result, verdict::matches) << good.text();
            // Every take given must be counted, so a good match cannot come from a reference that
            // was partly dropped.
            EXPECT_EQ(good.takes, ref.size());
            for (const fault_case& c : FAULT_CASES) {
                // Some faults have no meaning for some kinds of sound; those pairs are skipped,
                // not expected to match.
                if (!test::fault_applies(k, c.fault)) continue;
                SCOPED_TRACE(test::fault_name(c.fault));
                const comparison bad = compare_features(measure(test::make_board_take(k, c.fault, 78)), ref);
                ASSERT_EQ(bad.result, verdict::differs);
                // One fault may give several reasons, so the expected one is searched for by kind
                // and its place in the list does not matter.
                const auto it = std::find_if(bad.reasons.begin(), bad.reasons.end(),
                                             [&](const difference& d) { return d.kind == c.reason; });
                // This must be an ASSERT, because `it` is dereferenced next. It ends the whole
                // test, so the kinds and faults after it are not tried.
                ASSERT_NE(it, bad.reasons.end()) << bad.text();
                EXPECT_TRUE(reads(it->text, c.prefix, c.lo, c.hi, c.rest));
                EXPECT_EQ(bad.text().rfind("differs: ", 0), 0u);
            }
        }
    }
}

// Effects recorded by others (a Debian game's data, fetched into the build
// tree by the test's set-up), with a bench's natural variation between
// takes: five good takes saved, then a good take matches on every step
// (a switch-off's room tail too), each fault at its larger size is named,
// and the same capture marked a few ms later gets the same verdicts.
TEST(CompareSounds, RealEffectsWithNaturalVariation) {
    const std::string dir = KV_REAL_SOUNDS_DIR;
    if (std::system((std::string(KV_REAL_SOUNDS_FETCH) + " " + dir).c_str()) != 0)
        GTEST_SKIP() << "no real effects: tests/support/real_sounds could not fetch them (no package index or network)";
    std::string why;
    const std::vector<test::source_sound> all = test::load_real_sounds(dir, why);
    ASSERT_FALSE(all.empty()) << why;
    struct fault_reason {
        test::real_fault fault;
        std::vector<reason_kind> right; // any of them names it
    };
    const fault_reason faults[] = {
        {test::real_fault::quieter, {reason_kind::quieter}},   {test::real_fault::shorter, {reason_kind::shorter}},
        {test::real_fault::pitch, {reason_kind::pitch}},       {test::real_fault::low_pass, {reason_kind::band_missing}},
        {test::real_fault::tempo, {reason_kind::tempo, reason_kind::shorter}},
        {test::real_fault::hum, {reason_kind::hum}},           {test::real_fault::onset_late, {reason_kind::onset_late}},
    };
    // Each step's features and comparison as a run makes them.
    const auto compared = [](const test::step_take& t, const std::vector<std::vector<sound_features>>& ref, std::int64_t shift_ns) {
        std::vector<step_mark> marks = t.marks;
        for (step_mark& m : marks) m.t_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.t_ns) + shift_ns);
        const listen_result r = detect(t.take, marks, DEFAULT_MARGIN_DB);
        std::vector<comparison> out;
        for (std::size_t i = 0; i < r.steps.size(); ++i) {
            const sound_features f = step_features(t.take, r, r.steps[i]);
            // One decision: the features hear what the detector heard, from its onset.
            EXPECT_EQ(f.heard, r.steps[i].heard);
            if (f.heard) {
                EXPECT_NEAR(f.onset_ms, *r.steps[i].onset_ms, 0.5);
            }
            out.push_back(compare_features(f, ref[i]));
        }
        return out;
    };
    for (const char* name : {"exploStd", "life_lose", "music_menu"}) {
        SCOPED_TRACE(name);
        const auto it = std::find_if(all.begin(), all.end(), [&](const test::source_sound& s) { return s.name == name; });
        ASSERT_NE(it, all.end());
        // The takes at the capture's rate, as --compare measures them.
        std::vector<std::vector<sound_features>> ref;
        for (std::uint32_t k = 1; k <= 5; ++k) {
            const test::variation v = test::natural_variation(k);
            test::variation at48 = v;
            at48.rate = 48000;
            const test::step_take t = test::make_step_take(*it, at48, {}, k);
            const listen_result r = detect(t.take, t.marks, DEFAULT_MARGIN_DB);
            ref.resize(r.steps.size());
            for (std::size_t i = 0; i < r.steps.size(); ++i) ref[i].push_back(step_features(t.take, r, r.steps[i]));
        }
        test::variation good_v = test::natural_variation(11);
        good_v.rate = 48000;
        const test::step_take good = test::make_step_take(*it, good_v, {}, 11);
        const std::vector<comparison> gc = compared(good, ref, 0);
        ASSERT_EQ(gc.size(), ref.size());
        for (const comparison& c : gc) EXPECT_EQ(c.result, verdict::matches) << c.text();
        const std::vector<comparison> later = compared(good, ref, 3'000'000);
        for (std::size_t i = 0; i < gc.size(); ++i) EXPECT_EQ(later[i].text(), gc[i].text()) << "step " << i + 1;
        for (const fault_reason& f : faults) {
            SCOPED_TRACE(test::real_fault_name(f.fault, true));
            test::variation v = test::natural_variation(20 + static_cast<std::uint32_t>(f.fault));
            v.rate = 48000;
            const comparison c = compared(test::make_step_take(*it, v, {f.fault, true, 1}, 20), ref, 0).front();
            if (f.fault == test::real_fault::low_pass && c.result == verdict::matches) continue; // nothing above the cut
            EXPECT_TRUE(std::any_of(f.right.begin(), f.right.end(), [&](reason_kind k) { return c.has(k); })) << c.text();
        }
    }
}

TEST(CompareSounds, SilenceAndAMissingReferenceAreVerdictsOfTheirOwn) {
    const sound_features beep = measure(test::make_board_take(sound_kind::beep, sound_fault::none, 5));
    // The beep supplies the layout, that is the rate and the place of the step; its samples are
    // replaced below by background alone.
    test::board_take quiet = test::make_board_take(sound_kind::beep, sound_fault::none, 6);
    // Same length as the beep, so the step's position still lies inside the samples.
    std::vector<float> background(quiet.samples.size(), 0.0f);
    test::add_background(background, 6, false);
    quiet.samples = test::to_pcm16(background);
    const sound_features silent = measure(quiet);
    // The verdicts below mean something only if one take is heard and the other is not, so the
    // test stops here otherwise.
    ASSERT_TRUE(beep.heard);
    ASSERT_FALSE(silent.heard);

    EXPECT_EQ(compare_features(beep, {}).result, verdict::no_reference);
    EXPECT_EQ(compare_features(beep, {}).text(), "no reference");
    // Silence is not a fault in itself: a step whose reference is silent too matches.
    EXPECT_EQ(compare_features(silent, {silent}).result, verdict::matches);
    const comparison lost = compare_features(silent, {beep});
    EXPECT_TRUE(lost.has(reason_kind::silent)) << lost.text();
    // The level is negative and its sign belongs to the figure, so the range runs from -13 up to
    // -10.
    EXPECT_TRUE(reads(lost.text(), "differs: silent where the reference sounds (", -13, -10, " dBFS)"));
    const comparison extra = compare_features(beep, {silent});
    EXPECT_TRUE(extra.has(reason_kind::sounds)) << extra.text();
    // Takes that disagree: the step is held against those of its own kind.
    EXPECT_EQ(compare_features(silent, {beep, silent}).result, verdict::matches);
}

// A falling tone whose end lands in one of two places from take to take,
// while its median holds: the end is held to the spread of the ends, so a
// good step matches; a stuck end far outside them still differs.
TEST(CompareSounds, ASweepsEndIsHeldToTheSpreadOfTheEnds) {
    const sound_features laser = measure(test::make_board_take(sound_kind::laser, sound_fault::none, 3));
    ASSERT_EQ(laser.trend, pitch_trend::falling);
    std::vector<sound_features> takes;
    for (const double end : {370.0, 520.0, 380.0, 510.0, 365.0}) {
        sound_features t = laser;
        t.pitch_start_hz = 1000, t.pitch_median_hz = 600, t.pitch_end_hz = end;
        takes.push_back(t);
    }
    sound_features good = takes.front();
    good.pitch_end_hz = 375;
    EXPECT_EQ(compare_features(good, takes).result, verdict::matches) << compare_features(good, takes).text();
    sound_features stuck = good;
    stuck.pitch_end_hz = 900;
    EXPECT_TRUE(compare_features(stuck, takes).has(reason_kind::pitch)) << compare_features(stuck, takes).text();
}

TEST(CompareSounds, FeaturesSurviveTheirJson) {
    const sound_features f = measure(test::make_board_take(sound_kind::laser, sound_fault::none, 9));
    sound_features g;
    std::string error;
    // Dumping to text and parsing again takes the features through the form they have on disk, not
    // just through a JSON object in memory.
    ASSERT_TRUE(features_from_json(nlohmann::json::parse(features_json(f).dump()), g, error)) << error;
    EXPECT_EQ(g.rate, f.rate);
    EXPECT_EQ(g.heard, f.heard);
    EXPECT_EQ(g.trend, pitch_trend::falling);
    // 0.05 leaves room for a figure written with one decimal: 12.34 saved as 12.3 is off by 0.04.
    EXPECT_NEAR(g.level_dbfs, f.level_dbfs, 0.05);
    EXPECT_NEAR(g.pitch_start_hz, f.pitch_start_hz, 0.05);
    EXPECT_EQ(g.envelope_db.size(), f.envelope_db.size());
    EXPECT_EQ(compare_features(g, {f}).result, verdict::matches);

    nlohmann::json broken = nlohmann::json::parse(features_json(f).dump());
    // "pitch" stays but lacks one member; the error names the enclosing object, not the member.
    broken["pitch"].erase("trend");
    EXPECT_FALSE(features_from_json(broken, g, error));
    EXPECT_EQ(error, "no valid \"pitch\"");
}

// Our YIN against aubio's on every generated sound: frame by frame, the same
// voiced frames and the same pitch (aubio computes in single precision).
TEST(Yin, ReadsAsAubiosYinOnTheTestSounds) {
#ifndef KV_HAVE_AUBIO
    GTEST_SKIP() << "no libaubio-dev here: nothing to hold our YIN against";
#else
    constexpr unsigned RATE = test::SOUND_RATE;
    constexpr std::size_t BUF = 1024, HOP = 480; // as the features use them at 48 kHz
    std::size_t frames = 0, voiced_differ = 0;
    double worst_cents = 0;
    for (const sound_kind k : test::SOUND_KINDS) {
        const test::board_take b = test::make_board_take(k, sound_fault::none, 3);
        std::vector<float> x(b.samples.size());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = b.samples[i] / 32768.0f;
        aubio_pitch_t* a = new_aubio_pitch("yin", BUF, HOP, RATE);
        ASSERT_NE(a, nullptr);
        aubio_pitch_set_unit(a, "Hz");
        aubio_pitch_set_silence(a, -110);
        fvec_t* in = new_fvec(HOP);
        fvec_t* out = new_fvec(1);
        yin ours(BUF);
        for (std::size_t s = 0; s + HOP <= x.size(); s += HOP) {
            for (std::size_t i = 0; i < HOP; ++i) in->data[i] = x[s + i];
            aubio_pitch_do(a, in, out);
            if (s + HOP < BUF) continue;
            const yin_pitch p = ours.estimate(std::span<const float>(x).subspan(s + HOP - BUF, BUF), RATE);
            const double theirs_conf = aubio_pitch_get_confidence(a);
            ++frames;
            const bool v1 = p.confidence >= 0.85, v2 = theirs_conf >= 0.85;
            if (v1 != v2) {
                ++voiced_differ;
                continue;
            }
            if (v1 && out->data[0] > 0) worst_cents = std::max(worst_cents, std::fabs(1200 * std::log2(p.hz / out->data[0])));
        }
        del_fvec(in);
        del_fvec(out);
        del_aubio_pitch(a);
    }
    ASSERT_GT(frames, 1000u);
    // Within a twentieth of a cent where both hear a pitch; a frame at the
    // confidence's edge may fall either way.
    EXPECT_LT(worst_cents, 0.05);
    EXPECT_LE(voiced_differ, frames / 500) << voiced_differ << " of " << frames;
#endif
}

// Gives each test a path of its own with nothing there. The folder is not created, since opening a
// missing one is part of what is tested.
class ReferenceDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at once apart; tests within one process
        // share the path and rely on the removal before and after each.
        dir_ = (fs::temp_directory_path() / ("kv_reference_" + std::to_string(getpid()))).string();
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Saves a take as a run would: the audio from the onset.
    static void save(const reference_dir& ref, const sound_id& id, const test::board_take& b) {
        const sound_features f = measure(b);
        // onset_ms counts from the step, so step_at is added to get an index into the whole take.
        // Adding 0.5 before the cast rounds to the nearest sample: 10 ms at 48000 Hz is 480
        // samples.
        const std::size_t onset = b.step_at + static_cast<std::size_t>(f.onset_ms * b.rate / 1000.0 + 0.5);
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(ref.add_take(id, std::span<const std::int16_t>(b.samples).subspan(onset), b.rate, f, error)) << error;
    }

    std::string dir_;
    const sound_id id_{0, "Tank Battle", '4', "Hi Explosion", "pulse", 1};
};

TEST_F(ReferenceDir, TakesAreSavedInTheLayoutAndReloaded) {
    std::string error;
    {
        // `true` allows a folder that does not exist yet. The block ends before the reload, so
        // what is read later comes from the files, not from this object.
        const std::optional<reference_dir> ref = reference_dir::open(dir_, true, "--save-reference", error);
        ASSERT_TRUE(ref) << error;
        for (std::uint32_t seed = 1; seed <= 3; ++seed) save(*ref, id_, test::make_board_take(sound_kind::explosion, sound_fault::none, seed));
    }
    EXPECT_TRUE(fs::exists(fs::path(dir_) / "kvbench-reference.json"));
    // The path is built from the id: key '4' and "Hi Explosion" become 4-hi-explosion, step
    // "pulse" and 1 become pulse-1.
    const fs::path folder = fs::path(dir_) / "board-0/4-hi-explosion/pulse-1";
    for (const char* f : {"take-001.wav", "take-001.json", "take-002.wav", "take-003.json"}) EXPECT_TRUE(fs::exists(folder / f)) << f;
    std::ifstream in(folder / "take-002.json");
    const nlohmann::json j = nlohmann::json::parse(in);
    EXPECT_EQ(j["sound"], "Hi Explosion");
    EXPECT_EQ(j["key"], "4");
    EXPECT_EQ(j["features"]["version"], FEATURES_VERSION);

    // A copy of the folder elsewhere is as good.
    const std::string copy = dir_ + "-copy";
    // The copy lies beside dir_, not in it, so TearDown does not reach it and the test removes it
    // itself.
    fs::remove_all(copy);
    fs::copy(dir_, copy, fs::copy_options::recursive);
    const std::optional<reference_dir> ref = reference_dir::open(copy, false, "--compare", error);
    ASSERT_TRUE(ref) << error;
    std::vector<std::string> errors;
    const std::vector<reference_take> takes = ref->takes(id_, 48000, false, errors);
    fs::remove_all(copy);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(takes.size(), 3u);
    std::vector<sound_features> features;
    for (const reference_take& t : takes) features.push_back(t.features);
    EXPECT_EQ(compare_features(measure(test::make_board_take(sound_kind::explosion, sound_fault::none, 40)), features).result,
              verdict::matches);
    EXPECT_TRUE(compare_features(measure(test::make_board_take(sound_kind::explosion, sound_fault::quieter, 41)), features)
                    .has(reason_kind::quieter));
    // A sound without saved takes gives an empty list.
    EXPECT_TRUE(ref->takes(sound_id{0, "Tank Battle", '5', "Jeep Fire", "pulse", 1}, 48000, false, errors).empty());
}

TEST_F(ReferenceDir, ATakeAtAnotherRateIsResampledAndMeasuredAgain) {
    std::string error;
    const std::optional<reference_dir> ref = reference_dir::open(dir_, true, "--save-reference", error);
    ASSERT_TRUE(ref) << error;
    save(*ref, id_, test::make_board_take(sound_kind::laser, sound_fault::none, 1, 44100));
    std::vector<std::string> errors;
    const std::vector<reference_take> takes = ref->takes(id_, 48000, true, errors);
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].features.rate, 48000u);
    EXPECT_EQ(takes[0].features.trend, pitch_trend::falling);
    EXPECT_FALSE(takes[0].audio.empty());
    // Read and resampled once a run: the next step of the sound gets the
    // same take without the WAV.
    fs::remove(fs::path(dir_) / take_folder(id_) / "take-001.wav");
    std::vector<std::string> none;
    const std::vector<reference_take> again = ref->takes(id_, 48000, true, none);
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].audio, takes[0].audio);
    const comparison c = compare_features(measure(test::make_board_take(sound_kind::laser, sound_fault::none, 2)), {takes[0].features});
    EXPECT_EQ(c.result, verdict::matches) << c.text();
}

TEST_F(ReferenceDir, ErrorsNameTheFolderAndTheFix) {
    std::string error;
    EXPECT_FALSE(reference_dir::open(dir_, false, "--compare", error));
    EXPECT_EQ(error, "kvbench: --compare " + dir_ + ": no reference takes there (no kvbench-reference.json); save some with --save-reference " + dir_);

    fs::create_directories(dir_);
    std::ofstream(fs::path(dir_) / "kvbench-reference.json") << R"({"format":"kvbench reference takes","version":2})";
    EXPECT_FALSE(reference_dir::open(dir_, true, "--save-reference", error));
    EXPECT_EQ(error, "kvbench: --save-reference " + dir_ +
                         ": takes of layout version 2, this kvbench knows version 1; use the kvbench that saved them or a new folder");

    fs::remove_all(dir_);
    const std::optional<reference_dir> ref = reference_dir::open(dir_, true, "--save-reference", error);
    ASSERT_TRUE(ref) << error;
    save(*ref, id_, test::make_board_take(sound_kind::beep, sound_fault::none, 1));
    save(*ref, id_, test::make_board_take(sound_kind::beep, sound_fault::none, 2));
    const fs::path folder = fs::path(dir_) / take_folder(id_);
    std::ofstream(folder / "take-001.json") << "{\"features\":{}}";
    std::vector<std::string> errors;
    // Each look as a new run makes it: a run reads a sound's takes once.
    const auto again = [&] { return *reference_dir::open(dir_, true, "--save-reference", error); };
    EXPECT_EQ(again().takes(id_, 48000, false, errors).size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "kvbench: --save-reference " + dir_ + ": " + (folder / "take-001.json").string() +
                             ": not a take's features (no valid \"rate\"); remove it or save it again");

    // Members of the wrong type, a WAV named outside the take's folder: one
    // line, never an exception out of the run.
    std::ifstream in(folder / "take-002.json");
    nlohmann::json j = nlohmann::json::parse(in);
    in.close();
    j["features"]["version"] = "one";
    j["wav"] = 5;
    std::ofstream(folder / "take-002.json") << j.dump();
    errors.clear();
    EXPECT_EQ(again().takes(id_, 48000, false, errors).size(), 1u); // measured again from take-002.wav
    EXPECT_EQ(errors.size(), 1u);
    j["wav"] = "../../../take-002.wav";
    std::ofstream(folder / "take-002.json") << j.dump();
    fs::copy_file(folder / "take-002.wav", fs::path(dir_) / "take-002.wav");
    fs::remove(folder / "take-002.wav");
    errors.clear();
    EXPECT_TRUE(again().takes(id_, 48000, false, errors).empty());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[1].find((folder / "take-002.wav").string()), std::string::npos) << errors[1];

    // A folder named like a take: one line naming it, the other takes still read.
    fs::create_directories(folder / "take-007.json");
    save(*ref, id_, test::make_board_take(sound_kind::beep, sound_fault::none, 3));
    errors.clear();
    EXPECT_EQ(again().takes(id_, 48000, false, errors).size(), 1u);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[2], "kvbench: --save-reference " + dir_ + ": " + (folder / "take-007.json").string() +
                             ": not a file, where a take's features should be; remove it");
}

} // namespace
} // namespace kv
