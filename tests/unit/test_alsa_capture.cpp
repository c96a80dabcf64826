// SPDX-License-Identifier: GPL-3.0-or-later
// The ALSA capture path through the real libasound: an .asoundrc under a
// temporary HOME defines capture devices made of the file plugin (reading a
// raw file) over the null plugin, and one that only offers mu-law.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sndfile.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "listen/alsa_pcm.h"
#include "listen/capture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class AlsaFilePlugin : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_alsa_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        for (std::size_t k = 0; k < 4800; ++k)
            tone_.push_back(static_cast<std::int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(k) / 48000))));
        std::ofstream(dir_ / "in.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(tone_.data()), static_cast<std::streamsize>(tone_.size() * 2));
        std::ofstream rc(dir_ / ".asoundrc");
        rc << "pcm.kvcap {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" << (dir_ / "in.raw").string()
           << "\"\n  format \"raw\"\n}\n"
           << "pcm.kvulaw {\n  type mulaw\n  slave { pcm \"null\"; format S16_LE }\n}\n"
           << "pcm.kvwrites {\n  type file\n  slave.pcm \"null\"\n  file \"" << (dir_ / "victim").string() << "\"\n  format \"raw\"\n}\n"
           << "pcm.kvinner {\n  type plug\n  slave { pcm { type file; slave.pcm \"null\"; file \"" << (dir_ / "victim").string()
           << "\" } }\n}\n";
        rc.close();
        const char* home = std::getenv("HOME");
        old_home_ = home != nullptr ? home : "";
        had_home_ = home != nullptr;
        setenv("HOME", dir_.c_str(), 1);
        snd_config_update_free_global(); // read the configuration again, with this HOME
        snd_pcm_t* probe = nullptr;
        if (snd_pcm_open(&probe, "null", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
            GTEST_SKIP() << "libasound has no configuration here (no /usr/share/alsa/alsa.conf)";
        snd_pcm_close(probe);
    }
    void TearDown() override {
        if (had_home_)
            setenv("HOME", old_home_.c_str(), 1);
        else
            unsetenv("HOME");
        snd_config_update_free_global();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::vector<std::int16_t> tone_;
    std::string old_home_;
    bool had_home_ = false;
};

TEST_F(AlsaFilePlugin, SetsUpReadsAndZeroesPastTheInput) {
    std::string error;
    std::unique_ptr<alsa_pcm> pcm = alsa_pcm::open("kvcap", error);
    ASSERT_NE(pcm, nullptr) << error;
    EXPECT_EQ(pcm->format().rate, 48000u);
    EXPECT_EQ(pcm->format().channels, 1u);
    EXPECT_STREQ(pcm->format().sample, "S16_LE");
    ASSERT_TRUE(pcm->start(error)) << error;
    std::vector<std::int16_t> got;
    std::vector<std::int16_t> buf(1000);
    for (int tries = 0; got.size() < 9600 && tries < 1000; ++tries) {
        // Stale data in the caller's buffer must not come back either.
        std::fill(buf.begin(), buf.end(), std::int16_t{0x5555});
        const long n = pcm->read(buf.data(), buf.size(), 100);
        ASSERT_GE(n, 0);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_GE(got.size(), 9600u);
    EXPECT_TRUE(std::equal(tone_.begin(), tone_.end(), got.begin()));
    // After the file's end the null slave writes nothing: silence, not the last read again.
    EXPECT_TRUE(std::all_of(got.begin() + 4800, got.begin() + 9600, [](std::int16_t v) { return v == 0; }));
    EXPECT_EQ(pcm->overruns(), 0u);
}

TEST_F(AlsaFilePlugin, TheCaptureThreadKeepsTheSamplesInOrder) {
    std::string error;
    std::unique_ptr<audio_input> in = open_audio_input("kvcap", monotonic_ns, error);
    ASSERT_NE(in, nullptr) << error;
    ASSERT_TRUE(in->start(monotonic_ns(), error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const audio_take t = in->finish();
    EXPECT_EQ(t.source, "kvcap");
    EXPECT_EQ(t.rate, 48000u);
    ASSERT_GE(t.samples.size(), tone_.size());
    EXPECT_TRUE(std::equal(tone_.begin(), tone_.end(), t.samples.begin()));
    ASSERT_FALSE(t.anchors.empty());
    EXPECT_EQ(t.anchors.front().sample, 0u);
}

// The null slave has no sample clock: read flat out it would fill memory at
// hundreds of megabytes a second. The capture keeps to the rate.
TEST_F(AlsaFilePlugin, ADeviceWithoutASampleClockIsReadAtItsRate) {
    std::string error;
    std::unique_ptr<audio_input> in = open_audio_input("kvcap", monotonic_ns, error);
    ASSERT_NE(in, nullptr) << error;
    const std::uint64_t t0 = monotonic_ns();
    ASSERT_TRUE(in->start(t0, error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const audio_take t = in->finish();
    const double seconds = static_cast<double>(monotonic_ns() - t0) / 1e9;
    EXPECT_LE(static_cast<double>(t.samples.size()), (seconds + 0.5) * 48000 + 4800);
    // Its first half second, handed out at once, keeps the rate: a step's
    // window there is not squeezed into an instant.
    ASSERT_GT(t.samples.size(), 24000u);
    for (const std::size_t k : {std::size_t{4800}, std::size_t{24000}})
        EXPECT_NEAR(static_cast<double>(t.time_of(k) - t.time_of(0)), static_cast<double>(k) * 1e9 / 48000, 1e6) << k;
}

TEST_F(AlsaFilePlugin, ErrorsAreOneLineNamingTheDeviceAndTheFix) {
    struct error_case {
        const char* device;
        const char* says;
    } cases[] = {
        {"kvnosuch", "kvbench: no capture device \"kvnosuch\" (arecord -l lists the sound cards"},
        {"hw:7,0", "kvbench: no capture device \"hw:7,0\""},
        {"kvulaw", "kvbench: capture device \"kvulaw\" refuses 16-bit, 32-bit and float samples (plughw:CARD,DEVICE converts"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.device);
        std::string error;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_audio_input(c.device, monotonic_ns, error), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // libasound's own messages are kept quiet
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// The file plugin writes what it "captures" into its file: a recording named
// there would be replaced by silence. Refused before anything is opened.
TEST_F(AlsaFilePlugin, ADeviceThatWritesAFileIsRefusedAndTheFileKept) {
    const std::string victim = (dir_ / "victim").string();
    std::ofstream(victim) << "a take";
    const std::string cases[] = {"file:" + victim, "file:'" + victim + "',raw", "kvwrites", "plug:kvwrites", "kvinner"};
    for (const std::string& device : cases) {
        SCOPED_TRACE(device);
        std::string error;
        EXPECT_EQ(open_audio_input(device, monotonic_ns, error), nullptr);
        EXPECT_EQ(error, "kvbench: capture device \"" + device + "\" writes into " + victim +
                             " instead of reading it: to play a recording back use --listen wav:" + victim);
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a take");
    }
    // Writing to /dev/null writes no file.
    std::string error;
    EXPECT_NE(open_audio_input("kvcap", monotonic_ns, error), nullptr) << error;
}

TEST(AlsaErrors, BusyAndPermissionSayWhatToDo) {
    EXPECT_EQ(alsa_open_error("hw:1,0", -EBUSY),
              "kvbench: capture device \"hw:1,0\" is busy: another program records from it (fuser -v /dev/snd/* shows which)");
    EXPECT_EQ(alsa_open_error("hw:1,0", -EACCES),
              "kvbench: no permission to open capture device \"hw:1,0\" (add yourself to group audio, then log in again)");
}

TEST(WavInput, MissingFileIsOneLine) {
    std::string error;
    EXPECT_EQ(open_audio_input("wav:/nonexistent/take.wav", monotonic_ns, error), nullptr);
    EXPECT_EQ(error.rfind("kvbench: --listen wav:/nonexistent/take.wav: ", 0), 0u) << error;
}

// Writes `frames` frames of `channels` channels at 8 kHz in libsndfile's
// `format`: channel c holds a 500 Hz sine at `dbfs[c]` (a full-scale sine is 0).
fs::path write_test_wav(const std::string& name, int format, const std::vector<double>& dbfs, std::size_t frames) {
    const fs::path path = fs::temp_directory_path() / ("kv_" + name + "_" + std::to_string(getpid()) + ".wav");
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = static_cast<int>(dbfs.size());
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (f == nullptr) return path;
    std::vector<double> x;
    for (std::size_t k = 0; k < frames; ++k)
        for (double db : dbfs)
            x.push_back(db <= -200 ? 0.0 : std::pow(10.0, db / 20.0) * std::sin(2 * std::numbers::pi * 500.0 * static_cast<double>(k) / 8000));
    sf_writef_double(f, x.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    return path;
}

// The run's clock as a test sets it: a replay's samples are placed on it.
struct test_clock {
    std::atomic<std::uint64_t> t{5'000'000'000};
    std::function<std::uint64_t()> fn() {
        return [this] { return t.load(); };
    }
};

// Plays each file (100 ms) through to its end on a clock moved on 1 s, removing them.
std::vector<audio_take> play_whole(const std::vector<fs::path>& paths) {
    test_clock clock;
    std::vector<std::unique_ptr<audio_input>> ins;
    for (const fs::path& path : paths) {
        std::string error;
        ins.push_back(open_audio_input("wav:" + path.string(), clock.fn(), error));
        EXPECT_NE(ins.back(), nullptr) << error;
        if (ins.back() == nullptr) continue;
        EXPECT_TRUE(ins.back()->from_file());
        EXPECT_TRUE(ins.back()->start(0, error));
    }
    clock.t += 1'000'000'000;
    std::vector<audio_take> takes;
    for (auto& in : ins) takes.push_back(in != nullptr ? in->finish() : audio_take{});
    for (const fs::path& path : paths) fs::remove(path);
    return takes;
}

double rms_dbfs(const std::vector<std::int16_t>& v) {
    double sq = 0;
    for (std::int16_t s : v) sq += (s / 32768.0) * (s / 32768.0);
    return 10 * std::log10(sq / static_cast<double>(v.size())) + 3.0103;
}

// Every sample format at its true level: floats are not raw integers.
TEST(WavInput, EveryFormatAtItsTrueLevel) {
    const struct {
        const char* name;
        int format;
    } cases[] = {
        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT}, {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {"u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},   {"s16", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"s24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},  {"s32", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
    };
    std::vector<fs::path> paths;
    for (const auto& c : cases) paths.push_back(write_test_wav(c.name, c.format, {-6.0}, 800));
    // A float file over full scale clips at it rather than wrapping round.
    paths.push_back(write_test_wav("hot", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {6.0}, 800));
    const std::vector<audio_take> takes = play_whole(paths);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const audio_take& t = takes[i];
        ASSERT_EQ(t.samples.size(), 800u);
        EXPECT_NEAR(rms_dbfs(t.samples), -6.0, 0.1);
        EXPECT_EQ(t.channels, 1u);
    }
    const audio_take& t = takes.back();
    ASSERT_EQ(t.samples.size(), 800u);
    EXPECT_EQ(*std::max_element(t.samples.begin(), t.samples.end()), 32767);
    EXPECT_EQ(*std::min_element(t.samples.begin(), t.samples.end()), -32768);
}

// A board wired to the right channel is heard: the louder channel is kept, and said.
TEST(WavInput, TheLouderChannelIsKept) {
    const struct {
        std::vector<double> dbfs;
        unsigned channel;
    } cases[] = {{{-200, -10}, 1}, {{-10, -40}, 0}, {{-60, -50, -20, -70}, 2}};
    std::vector<fs::path> paths;
    for (const auto& c : cases) paths.push_back(write_test_wav("ch" + std::to_string(paths.size()), SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.dbfs, 800));
    const std::vector<audio_take> takes = play_whole(paths);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const audio_take& t = takes[i];
        SCOPED_TRACE(c.channel);
        EXPECT_EQ(t.channels, c.dbfs.size());
        EXPECT_EQ(t.channel, c.channel);
        ASSERT_EQ(t.samples.size(), 800u);
        EXPECT_NEAR(rms_dbfs(t.samples), c.dbfs[c.channel], 0.1);
    }
}

// While the capture runs, a copy of it can be had from another thread: each
// the start of the finished take (the louder channel, the same times), as
// long as the run's clock says; after the end, none.
TEST(WavInput, WhatIsCapturedSoFarIsTheStartOfTheTake) {
    const fs::path path = write_test_wav("sofar", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {-40, -10}, 2400);
    test_clock clock;
    std::string error;
    std::unique_ptr<audio_input> in = open_audio_input("wav:" + path.string(), clock.fn(), error);
    ASSERT_NE(in, nullptr) << error;
    ASSERT_TRUE(in->start(0, error)) << error;
    std::vector<audio_take> copies;
    // 300 ms of file, 3 ms a copy, read from another thread.
    std::thread reader([&] {
        for (int i = 0; i < 120; ++i) {
            copies.push_back(in->so_far());
            clock.t += 3'000'000;
        }
    });
    reader.join();
    const audio_take t = in->finish();
    fs::remove(path);
    ASSERT_EQ(t.samples.size(), 2400u);
    EXPECT_TRUE(in->so_far().samples.empty());
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const audio_take& c = copies[i];
        SCOPED_TRACE("copy " + std::to_string(i) + ", " + std::to_string(c.samples.size()) + " samples");
        EXPECT_EQ(c.samples.size(), std::min<std::size_t>(2400, i * 24)); // 3 ms at 8 kHz
        EXPECT_EQ(c.rate, 8000u);
        EXPECT_EQ(c.channels, 2u);
        EXPECT_EQ(c.source, t.source);
        if (c.samples.empty()) continue;
        EXPECT_EQ(c.channel, 1u);
        EXPECT_TRUE(std::equal(c.samples.begin(), c.samples.end(), t.samples.begin()));
        for (const std::size_t k : {std::size_t{0}, c.samples.size() - 1, c.samples.size()}) EXPECT_EQ(c.time_of(k), t.time_of(k)) << k;
    }
}

TEST(WavInput, AnEmptyFileIsRefusedAtOnce) {
    const fs::path path = write_test_wav("empty", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {-6.0}, 0);
    std::string error;
    EXPECT_EQ(open_audio_input("wav:" + path.string(), monotonic_ns, error), nullptr);
    EXPECT_EQ(error, "kvbench: --listen wav:" + path.string() + ": the file holds no samples (a take from --wav has the run's)");
    fs::remove(path);
}

// Sample k is taken at the start + k / rate on the run's clock, however late
// in real time it is read (a stopped process, a busy CPU): what was due when
// the capture stopped, no more, the first sample where the start put it.
TEST(WavInput, PlaysTheFileBackOnTheRunsClockAndWritesItBack) {
    audio_take t;
    t.rate = 8000;
    for (int k = 0; k < 800; ++k) t.samples.push_back(static_cast<std::int16_t>(k * 40 - 16000));
    const fs::path path = fs::temp_directory_path() / ("kv_wavin_" + std::to_string(getpid()) + ".wav");
    std::string error;
    ASSERT_TRUE(write_wav(path.string(), t, error)) << error;
    test_clock clock;
    const std::uint64_t origin = clock.t - 2'000'000'000;
    std::unique_ptr<audio_input> in = open_audio_input("wav:" + path.string(), clock.fn(), error);
    ASSERT_NE(in, nullptr) << error;
    EXPECT_EQ(in->format().rate, 8000u);
    ASSERT_TRUE(in->start(origin, error));
    clock.t += 40'000'000; // 320 samples due
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // late in real time: nothing more
    in->stop();
    clock.t += 500'000'000; // after the stop: not the run's
    const audio_take early = in->finish();
    ASSERT_EQ(early.samples.size(), 320u);
    EXPECT_TRUE(std::equal(early.samples.begin(), early.samples.end(), t.samples.begin()));
    ASSERT_EQ(early.anchors.size(), 1u);
    EXPECT_EQ(early.anchors[0].t_ns, 2'000'000'000u);
    EXPECT_EQ(early.time_of(8), 2'001'000'000u);

    std::unique_ptr<audio_input> again = open_audio_input("wav:" + path.string(), clock.fn(), error);
    ASSERT_NE(again, nullptr) << error;
    ASSERT_TRUE(again->start(origin, error));
    clock.t += 1'000'000'000; // the file ends first
    EXPECT_EQ(again->finish().samples, t.samples);
    fs::remove(path);
}

} // namespace
} // namespace kv
