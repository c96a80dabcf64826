// SPDX-License-Identifier: GPL-3.0-or-later
// The ALSA capture thread over a scripted source: overruns and a device lost
// mid-way, which no device on a build machine can be made to do. The
// source's clock counts its frames, so every time is exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "listen/capture.h"
#include "listen/detector.h"
#include "listen/pcm_source.h"
#include "listen/report.h"
#include "support/fake_pcm.h"

namespace kv {
namespace {

using test::fake_pcm;
using test::pcm_step;

// 8 kHz: a frame is 125 us, a whole number of ns.
constexpr unsigned RATE = 8000;
constexpr std::uint64_t FRAME_NS = 1'000'000'000ull / RATE;
constexpr std::uint64_t START_NS = 10'000'000'000ull; // the source's clock at the start
constexpr std::uint64_t ORIGIN_NS = START_NS - 2'000'000'000ull;

// Never 0, so silence in the take is only ever the capture's.
std::vector<std::int16_t> ramp(std::size_t n, int first) {
    std::vector<std::int16_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::int16_t>(1 + (first + static_cast<int>(i)) % 20000));
    return v;
}
pcm_step block(std::size_t n, int first) { return {pcm_step::samples, ramp(n, first), 0}; }
pcm_step overrun(std::size_t lost) { return {pcm_step::overrun, {}, lost}; }
pcm_step lost() { return {pcm_step::lost, {}, 0}; }

// Plays `script` through the capture thread to its end.
audio_take capture(const std::vector<pcm_step>& script, std::size_t* reads_after_loss = nullptr) {
    auto src = std::make_unique<fake_pcm>(RATE, START_NS, script);
    fake_pcm* fake = src.get();
    std::string error;
    std::unique_ptr<audio_input> in = capture_from(std::move(src), "fake", fake->clock(), error);
    if (in == nullptr) {
        ADD_FAILURE() << error;
        return {};
    }
    EXPECT_TRUE(in->start(ORIGIN_NS, error)) << error;
    EXPECT_TRUE(fake->wait_played(std::chrono::seconds(30))) << "the capture stopped reading";
    audio_take t = in->finish();
    if (reads_after_loss != nullptr) *reads_after_loss = fake->reads_after_loss();
    return t;
}

struct capture_case {
    const char* name;
    std::vector<pcm_step> script;
};

// What the device had: every frame at the index its time gives, the lost
// ones silent; nothing after the loss of the device.
TEST(AlsaCapture, LostSamplesAreSilenceAndTheRestKeepTheirTimes) {
    const capture_case cases[] = {
        {"an overrun between two blocks", {block(2000, 0), overrun(1000), block(2000, 5000)}},
        {"an overrun after an anchor from the device's time stamp",
         {block(4800, 0), block(1600, 7000), overrun(2400), block(800, 9000)}},
        {"two overruns in a row", {block(1000, 0), overrun(500), overrun(700), block(1000, 3000)}},
        {"an overrun before the first sample", {overrun(800), block(1000, 0)}},
        {"a block longer than a read", {block(10000, 0), overrun(3000), block(100, 12000)}},
        {"the device lost after an overrun", {block(1000, 0), overrun(500), block(1000, 2000), lost()}},
        {"the device lost at once", {lost()}},
    };
    for (const capture_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> want;
        std::uint64_t overruns = 0;
        bool gone = false;
        for (const pcm_step& s : c.script) {
            if (s.what == pcm_step::samples) want.insert(want.end(), s.block.begin(), s.block.end());
            if (s.what == pcm_step::overrun) {
                want.insert(want.end(), s.frames_lost, 0);
                ++overruns;
            }
            gone = s.what == pcm_step::lost;
        }
        std::size_t reads_after_loss = 0;
        const audio_take t = capture(c.script, &reads_after_loss);
        EXPECT_EQ(t.source, "fake");
        EXPECT_EQ(t.rate, RATE);
        EXPECT_FALSE(t.out_of_memory);
        EXPECT_EQ(t.overruns, overruns);
        ASSERT_EQ(t.samples.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k)
            if (t.samples[k] != want[k]) {
                ADD_FAILURE() << "sample " << k << " is " << t.samples[k] << ", not " << want[k];
                break;
            }
        ASSERT_FALSE(t.anchors.empty());
        EXPECT_EQ(t.anchors.front().sample, 0u);
        for (std::size_t k = 0; k <= want.size(); ++k) {
            const std::uint64_t at = START_NS - ORIGIN_NS + k * FRAME_NS;
            if (t.time_of(k) != at || t.sample_at(at) != k) {
                ADD_FAILURE() << "sample " << k << " is at " << t.time_of(k) << " ns, not " << at;
                break;
            }
        }
        // A lost device ends the capture: no read after the one that found it gone.
        if (gone) {
            EXPECT_EQ(reads_after_loss, 0u);
        }
    }
}

// A device that gives no mono: every channel is captured and the louder kept
// (a board on the right channel of a stereo input), gaps filled in each.
TEST(AlsaCapture, TheLouderOfTwoChannelsIsKept) {
    std::vector<std::int16_t> frames;
    for (std::int16_t v : ramp(3000, 0)) {
        frames.push_back(static_cast<std::int16_t>(v % 7)); // left: a little noise
        frames.push_back(v);                                // right: the board
    }
    auto src = std::make_unique<fake_pcm>(RATE, START_NS, std::vector<pcm_step>{{pcm_step::samples, frames, 0}, overrun(500),
                                                                                {pcm_step::samples, frames, 0}},
                                          2);
    fake_pcm* fake = src.get();
    std::string error;
    std::unique_ptr<audio_input> in = capture_from(std::move(src), "fake", fake->clock(), error);
    ASSERT_NE(in, nullptr) << error;
    ASSERT_TRUE(in->start(ORIGIN_NS, error)) << error;
    ASSERT_TRUE(fake->wait_played(std::chrono::seconds(30)));
    const audio_take t = in->finish();
    EXPECT_EQ(t.channels, 2u);
    EXPECT_EQ(t.channel, 1u);
    std::vector<std::int16_t> want = ramp(3000, 0);
    want.insert(want.end(), 500, 0);
    const std::vector<std::int16_t> again = ramp(3000, 0);
    want.insert(want.end(), again.begin(), again.end());
    EXPECT_EQ(t.samples, want);
    const listen_result r = detect(t, {}, DEFAULT_MARGIN_DB);
    EXPECT_NE(report_table("fake", r, {}).find("Listened on fake, channel 2 of 2 (the louder) at 8000 Hz"), std::string::npos);
}

TEST(AlsaCapture, TheOverrunsReachTheReport) {
    const audio_take t = capture({block(1000, 0), overrun(500), block(1000, 0), overrun(300), block(1000, 0)});
    ASSERT_EQ(t.overruns, 2u);
    const std::vector<step_mark> marks = {{START_NS - ORIGIN_NS + 1000 * FRAME_NS, true, true, '3', "Tank Fire", "pulse", 1}};
    const listen_result r = detect(t, marks, DEFAULT_MARGIN_DB);
    EXPECT_EQ(r.overruns, 2u);
    const std::string table = report_table("fake", r, marks);
    EXPECT_NE(table.find(" dB, 2 overrun(s)\n"), std::string::npos) << table;
    // The step log's line.
    EXPECT_EQ(report_json("fake", r, marks)["overruns"], 2);
}

} // namespace
} // namespace kv
