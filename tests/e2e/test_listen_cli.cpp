// SPDX-License-Identifier: GPL-3.0-or-later
// --listen end to end: a sweep on the simulated port listening to a WAV made
// here, with tones exactly in the windows of chosen steps; the report, the
// step log, --require-sound, the WAV and the spectrogram it leaves.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "listen/capture.h"
#include "listen/spectrogram.h"
#include "log_lines.h"
#include "pty_session.h"
#include "support/served.h"

namespace e2e {
namespace {

constexpr unsigned RATE = 48000;
constexpr double LEAD_IN = 1.0, DWELL = 0.2, PAUSE = 0.4, UNIT = 31400.0 / 1193182.0;

// When board 0's sweep sends each sound's first step, in seconds after the
// file's first sample, which is the lead-in's first (the board's reset is
// done): three toggles (on, dwell, off, pause), four pulses of one unit with
// a pause after each, then the value input.
double sweep0_start(int sound) {
    double t = LEAD_IN;
    for (int i = 0; i < sound; ++i) t += i < 3 ? DWELL + PAUSE : UNIT + PAUSE;
    return t;
}

// Noise at about -70 dBFS, 50 Hz hum at -40 dBFS (`hum` 0.01, 0 for none),
// and a 1 kHz tone at -20 dBFS from 100 to 300 ms into the windows of `sounds`.
std::string make_fixture(const std::vector<int>& sounds, const std::string& name, double seconds = 7.0, double hum = 0.01) {
    kv::audio_take t;
    t.rate = RATE;
    const std::size_t n = static_cast<std::size_t>(seconds * RATE);
    std::uint32_t seed = 12345;
    for (std::size_t k = 0; k < n; ++k) {
        const double s = static_cast<double>(k) / RATE;
        seed = seed * 1664525u + 1013904223u;
        double v = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.001;
        v += hum * std::sin(2 * std::numbers::pi * 50 * s);
        for (int snd : sounds) {
            const double from = sweep0_start(snd) + 0.1;
            if (s >= from && s < from + 0.2) v += 0.1 * std::sin(2 * std::numbers::pi * 1000 * s);
        }
        t.samples.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
    }
    const std::string path = scratch_dir() + "/" + name;
    std::string error;
    EXPECT_TRUE(kv::write_wav(path, t, error)) << error;
    return path;
}

TEST(ListenCli, SweepHearsTheStepsWithTonesAndRequireSoundFailsOnASilentPulse) {
    // Tones for Tank Fire (3) and Jeep Fire (5); Hi Explosion (4) and Lo
    // Explosion (6) stay silent, and so do the enables and the speed.
    const std::string fixture = make_fixture({3, 5}, "two.wav");
    const std::string dir = scratch_dir();
    // On the file's time (--fast): however busy the machine, each step falls
    // where the fixture put its sound.
    const command_result r = run_kvbench("--sim --fast --sweep 0 --dwell 200ms --pause 400ms --listen wav:" + fixture +
                                         " --require-sound --log " + dir + "/log --wav " + dir + "/take.wav --spectrogram " + dir +
                                         "/take.png");
    const std::vector<nlohmann::json> lines = log_lines(dir + "/log");
    EXPECT_EQ(r.status, 3) << r.err;

    // The log: the steps, the report, then the end line.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back()["status"], "done");
    EXPECT_EQ(lines.back()["exit"], 3); // the program's status, the listening check's included
    const nlohmann::json& rep = lines[lines.size() - 2];
    ASSERT_TRUE(rep.contains("listen")) << rep.dump();
    EXPECT_EQ(rep["listen"], "wav:" + fixture);
    EXPECT_EQ(rep["overruns"], 0);
    // The noise alone: the 50 Hz hum is notched out.
    EXPECT_NEAR(rep["floor_dbfs"].get<double>(), -67.8, 1.5);
    ASSERT_EQ(rep["hum_hz"].size(), 1u) << rep.dump();
    EXPECT_NEAR(rep["hum_hz"][0].get<double>(), 50, 0.5);
    EXPECT_NE(r.err.find("kvbench: --require-sound: no sound after the pulse or burst of step(s) 17 (4 Hi Explosion), 21 (6 Lo Explosion)\n"),
              std::string::npos) << r.err;
    const double wav_start = rep["wav_start"].get<double>();
    // The file's first sample is the lead-in's first, after the board's reset.
    EXPECT_NEAR(rep["listen_start"].get<double>(), rep["lead_in_start"].get<double>(), 0.002) << rep.dump();
    EXPECT_GT(rep["lead_in_start"].get<double>(), lines[0]["t"].get<double>()) << rep.dump();

    // The lead-in is a step of the log, after the board's reset; the first
    // sound's step comes one lead-in after the file's first sample.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1]["action"], "wait");
    EXPECT_EQ(lines[1]["length"], LEAD_IN);
    const auto first_sound = std::find_if(lines.begin(), lines.end(), [](const nlohmann::json& l) { return l.contains("key"); });
    ASSERT_NE(first_sound, lines.end());
    EXPECT_NEAR((*first_sound)["t"].get<double>() - wav_start, LEAD_IN, 0.004) << rep.dump();

    // Each tone lies inside its own step's window as the log times it: the
    // fixture is right about where the steps fell.
    std::map<std::string, double> tone_after_ms; // from the step's write
    for (int snd : {3, 5}) {
        const std::string key(1, static_cast<char>('0' + snd));
        double from = -1, to = -1;
        for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
            if (lines[i].value("key", "") == key && from < 0) {
                from = lines[i]["t"].get<double>();
                for (std::size_t j = i + 1; j + 2 < lines.size(); ++j)
                    if (lines[j]["action"] != "wait") {
                        to = lines[j]["t"].get<double>();
                        break;
                    }
            }
        }
        const double tone = wav_start + sweep0_start(snd) + 0.1;
        EXPECT_GT(tone, from + 0.05) << "sound " << snd;
        EXPECT_LT(tone + 0.2, to - 0.05) << "sound " << snd;
        tone_after_ms[key] = (tone - from) * 1000;
    }

    struct want {
        const char* sound;
        const char* result;
    };
    const want wants[] = {{"Tank Enable", "silent"},  {"Beep Enable", "silent"}, {"Chopper Enable", "silent"},
                          {"Tank Fire", "heard"},     {"Hi Explosion", "silent"}, {"Jeep Fire", "heard"},
                          {"Lo Explosion", "silent"}, {"Tank Speed", "silent"}};
    for (const want& w : wants) {
        bool found = false;
        for (const nlohmann::json& s : rep["steps"]) {
            if (s["sound"] != w.sound) continue;
            found = true;
            // The off step of a toggle or value is silent too.
            EXPECT_EQ(s["result"], w.result) << w.sound << ": " << s.dump();
            if (std::string(w.result) == "heard") {
                // The 10 ms frame from the write that holds the tone's start
                // (give or take its first samples, which start from zero).
                const double tone = tone_after_ms.at(s["key"].get<std::string>());
                EXPECT_LT(s["onset_ms"].get<double>(), tone + 1) << "tone " << tone << " ms after: " << s.dump();
                EXPECT_GT(s["onset_ms"].get<double>(), tone - 11) << "tone " << tone << " ms after: " << s.dump();
                EXPECT_NEAR(s["peak_dbfs"].get<double>(), -20, 1.5) << s.dump();
            }
        }
        EXPECT_TRUE(found) << w.sound;
    }

    // The table on standard output (the log went to its file).
    EXPECT_NE(r.out.find("Listened on wav:" + fixture + " at 48000 Hz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Tank Fire           pulse"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  heard\n"), std::string::npos) << r.out;

    // The WAV kept is the capture; the spectrogram's size follows from it.
    SF_INFO info{};
    SNDFILE* f = sf_open((dir + "/take.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_GT(info.frames, static_cast<sf_count_t>(5.5 * RATE)); // the sweep and the tail
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&img, (dir + "/take.png").c_str()), 0) << img.message;
    // One strip of 10 ms columns: the steps are far enough apart.
    EXPECT_EQ(img.width, 56 + (info.frames + 479) / 480 + 16);
    img.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
    EXPECT_NE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr), 0) << img.message;
}

// The members of a tar archive in memory, by name.
std::map<std::string, std::string> tar_members(const std::string& tar) {
    std::map<std::string, std::string> members;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, tar.data(), tar.size()) == ARCHIVE_OK) {
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string body(static_cast<std::size_t>(archive_entry_size(e)), '\0');
            if (archive_read_data(a, body.data(), body.size()) != static_cast<la_ssize_t>(body.size())) break;
            members[archive_entry_pathname(e)] = std::move(body);
        }
    }
    archive_read_free(a);
    return members;
}

// A page that has shown its token and picked board 0.
testing::AssertionResult on_board_0(kv::test::ws_client& page, const std::string& token) {
    using namespace std::chrono_literals;
    if (!page.connected()) return testing::AssertionFailure() << "the page did not connect";
    page.send(R"({"token":")" + token + "\"}");
    if (page.wait_for(R"("type":"hello")", 2s) < 0) return testing::AssertionFailure() << "no hello";
    page.send(R"({"cmd":"board","board":0})");
    if (page.wait_for(R"("board":0)", 2s) < 0) return testing::AssertionFailure() << "board 0 not picked";
    return testing::AssertionSuccess();
}

// The sweep's rows as they came while it ran ("hearing", before `heard_at`):
// each event's rows the steps so far in order, one more window each time,
// every closed window's row there before the tail ended, and each row worded
// as the final report's (`exact`: the same in every field).
void expect_rows_as_it_ran(const std::vector<std::string>& messages, int heard_at, const nlohmann::json& final_report,
                           const std::string& id, bool exact) {
    const nlohmann::json& final_rows = final_report["steps"];
    ASSERT_GE(final_rows.size(), 2u);
    std::size_t rows = 0;
    int first = -1, last_step = -1;
    for (int i = 0; i < static_cast<int>(messages.size()); ++i) {
        const nlohmann::json m = nlohmann::json::parse(messages[static_cast<std::size_t>(i)]);
        if (m["type"] == "step" && m["action"] != "wait") last_step = i;
        if (m["type"] != "hearing") continue;
        SCOPED_TRACE(m.dump());
        EXPECT_LT(i, heard_at);
        EXPECT_EQ(m["id"], id);
        if (first < 0) first = i;
        const nlohmann::json& got = m["report"]["steps"];
        EXPECT_GT(got.size(), rows); // a window closed
        ASSERT_LT(got.size(), final_rows.size()); // the last one's closes at the end
        rows = got.size();
        for (std::size_t k = 0; k < got.size(); ++k) {
            const nlohmann::json& want = final_rows[k];
            if (exact) {
                EXPECT_EQ(got[k], want) << "row " << k;
                continue;
            }
            for (const char* f : {"step", "key", "sound", "action", "result"}) EXPECT_EQ(got[k][f], want[f]) << f << " of row " << k;
        }
    }
    // Every window but the last had its row before the end; the first came
    // while steps were still being sent.
    EXPECT_EQ(rows, final_rows.size() - 1);
    EXPECT_GE(first, 0);
    EXPECT_LT(first, last_step);
}

// Served, a sweep a page starts is listened to as --sweep's is: the rows
// fill in as it runs, the report reaches the pages when it ends, the spectrogram is served, and the run's
// download holds the capture and its picture.
TEST(ListenServed, ASweepFromThePageIsHeardAndItsCaptureDownloads) {
    using namespace std::chrono_literals;
    const std::string fixture = make_fixture({3, 5}, "served.wav");
    const std::string dir = scratch_dir();
    kv::test::served_kvbench kv(KVBENCH_PATH, {"--sim", "--listen", "wav:" + fixture, "--log", dir + "/served.log"},
                                dir + "/served.err");
    ASSERT_TRUE(kv.ok()) << read_file(dir + "/served.err");
    kv::test::ws_client page(kv.port(), "http://127.0.0.1");
    ASSERT_TRUE(page.connected());
    page.send(R"({"token":")" + kv.token() + "\"}");
    ASSERT_GE(page.wait_for(R"("type":"hello")", 2s), 0);
    // Nothing listened to yet: no picture.
    EXPECT_EQ(kv::test::http(kv.port(), "GET", "/api/spectrogram.png", kv.token()).status, 404);
    page.send(R"({"cmd":"board","board":0})");
    ASSERT_GE(page.wait_for(R"("board":0)", 2s), 0);
    page.send(R"({"cmd":"sweep","id":"s1","dwell":"200ms","pause":"400ms"})");
    const int at = page.wait_for(R"("type":"heard")", 30s);
    ASSERT_GE(at, 0) << read_file(dir + "/served.err");
    const nlohmann::json heard = nlohmann::json::parse(page.messages()[static_cast<std::size_t>(at)]);
    EXPECT_EQ(heard["id"], "s1");
    EXPECT_TRUE(heard["errors"].empty()) << heard.dump();
    EXPECT_TRUE(heard["spectrogram"].get<bool>());
    const nlohmann::json& rep = heard["report"];
    ASSERT_TRUE(rep.is_object()) << heard.dump();
    EXPECT_EQ(rep["listen"], "wav:" + fixture);
    // No --wav: the capture is the download's, not a file to name.
    EXPECT_FALSE(rep.contains("wav")) << rep.dump();
    EXPECT_TRUE(rep["wav_start"].is_number()) << rep.dump();
    const std::map<std::string, std::string> pulses = {
        {"Tank Fire", "heard"}, {"Hi Explosion", "silent"}, {"Jeep Fire", "heard"}, {"Lo Explosion", "silent"}};
    for (const auto& [sound, result] : pulses) {
        bool found = false;
        for (const nlohmann::json& st : rep["steps"]) {
            if (st["sound"] != sound) continue;
            found = true;
            EXPECT_EQ(st["result"], result) << sound << ": " << st.dump();
            EXPECT_TRUE(st["above_floor_db"].is_number()) << st.dump();
        }
        EXPECT_TRUE(found) << sound << ": " << rep.dump();
    }
    // Hum measured on part of the capture: the same results, levels near the final ones.
    expect_rows_as_it_ran(page.messages(), at, rep, "s1", false);
    // The step log has the report as a line of its own, as on the command line.
    EXPECT_NE(read_file(dir + "/served.log").find(R"("listen":"wav:)" + fixture), std::string::npos);

    const kv::test::http_reply png = kv::test::http(kv.port(), "GET", "/api/spectrogram.png", kv.token());
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.header("Content-Type"), "image/png");
    EXPECT_EQ(kv::test::http(kv.port(), "GET", "/api/spectrogram.png", "").status, 401);

    const std::map<std::string, std::string> tar = tar_members(kv::test::http(kv.port(), "GET", "/api/run.tar", kv.token()).body);
    ASSERT_TRUE(tar.contains("kvbench-run/capture.wav")) << tar.size();
    ASSERT_TRUE(tar.contains("kvbench-run/spectrogram.png"));
    EXPECT_TRUE(tar.contains("kvbench-run/script.kvs"));
    EXPECT_EQ(tar.at("kvbench-run/spectrogram.png"), png.body);
    EXPECT_EQ(nlohmann::json::parse(tar.at("kvbench-run/heard.json")), rep);
    // The archive's WAV is the capture: as long as the sweep and its tail.
    const std::string wav = dir + "/served_capture.wav";
    std::ofstream(wav, std::ios::binary) << tar.at("kvbench-run/capture.wav");
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_GT(info.frames, static_cast<sf_count_t>(5.5 * RATE));
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_memory(&img, png.body.data(), png.body.size()), 0) << img.message;
    // Short of the picture's least width where a loaded machine delivered the file late.
    EXPECT_EQ(img.width, std::max<sf_count_t>(kv::SPECTROGRAM_MIN_WIDTH, 56 + (info.frames + 479) / 480 + 16));
    png_image_free(&img);
    EXPECT_EQ(kv.stop(), 143);
}

// Without hum (and with one channel, from a file) nothing of a step's row
// depends on the capture after its window: the rows that came as it ran,
// their comparison with the reference included, are the final ones.
TEST(ListenServed, RowsAsItRunsAreTheFinalOnesWhereNothingLaterChangesThem) {
    using namespace std::chrono_literals;
    const std::string fixture = make_fixture({3, 5}, "served_nohum.wav", 7.0, 0);
    const std::string dir = scratch_dir();
    const command_result saved = run_kvbench("--sim --fast --sweep 0 --dwell 200ms --pause 400ms --listen wav:" + fixture +
                                             " --save-reference " + dir + "/ref --log " + dir + "/saved.log");
    ASSERT_EQ(saved.status, 0) << saved.err;
    kv::test::served_kvbench kv(KVBENCH_PATH, {"--sim", "--listen", "wav:" + fixture, "--compare", dir + "/ref"}, dir + "/nohum.err");
    ASSERT_TRUE(kv.ok()) << read_file(dir + "/nohum.err");
    kv::test::ws_client page(kv.port(), "http://127.0.0.1");
    ASSERT_TRUE(on_board_0(page, kv.token()));
    page.send(R"({"cmd":"sweep","id":"n1","dwell":"200ms","pause":"400ms"})");
    const int at = page.wait_for(R"("type":"heard")", 30s);
    ASSERT_GE(at, 0) << read_file(dir + "/nohum.err");
    const nlohmann::json rep = nlohmann::json::parse(page.messages()[static_cast<std::size_t>(at)])["report"];
    ASSERT_TRUE(rep.is_object());
    ASSERT_TRUE(rep["hum_hz"].empty()) << rep.dump();
    // The board's reset, three toggles on and off, then Tank Fire: compared
    // (its verdict is the timing's: a loaded machine can move a step).
    EXPECT_EQ(rep["steps"][7]["sound"], "Tank Fire");
    EXPECT_TRUE(rep["steps"][7]["reference"].is_string()) << rep.dump();
    expect_rows_as_it_ran(page.messages(), at, rep, "n1", true);
    EXPECT_EQ(kv.stop(), 143);
}

// A page's stop ends a listened sweep in its lead-in at once, not after it.
TEST(ListenServed, AStopInTheLeadInEndsTheSweepAtOnce) {
    using namespace std::chrono_literals;
    const std::string fixture = make_fixture({}, "lead.wav", 30.0);
    const std::string dir = scratch_dir();
    kv::test::served_kvbench kv(KVBENCH_PATH, {"--sim", "--listen", "wav:" + fixture, "--lead-in", "20s"}, dir + "/lead.err");
    ASSERT_TRUE(kv.ok()) << read_file(dir + "/lead.err");
    kv::test::ws_client page(kv.port(), "http://127.0.0.1");
    ASSERT_TRUE(on_board_0(page, kv.token()));
    page.send(R"({"cmd":"sweep","dwell":"200ms","pause":"400ms"})");
    ASSERT_GE(page.wait_for(R"("sweeping":true)", 2s), 0);
    ASSERT_GE(page.wait_for(R"("action":"init")", 2s), 0); // the board's reset: the lead-in waits now
    const auto t0 = std::chrono::steady_clock::now();
    page.send(R"({"cmd":"stop"})");
    // Hang check only: the lead-in alone would hold it 20 s.
    const int heard = page.wait_for(R"("type":"heard")", 10s);
    EXPECT_GE(heard, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_GE(page.wait_for(R"("sweeping":false)", 2s, static_cast<std::size_t>(std::max(heard, 0))), 0);
    EXPECT_EQ(kv.stop(), 143);
}

TEST(ListenCli, EveryPulseHeardPassesRequireSound) {
    const std::string fixture = make_fixture({3, 4, 5, 6}, "four.wav");
    const command_result r = run_kvbench("--sim --fast --sweep 0 --dwell 200ms --pause 400ms --listen wav:" + fixture + " --require-sound");
    EXPECT_EQ(r.status, 0) << r.err;
    // Without a terminal or --log the step log is on standard output: the
    // table goes to standard error so that it stays JSON Lines.
    std::istringstream out(r.out);
    int lines = 0;
    for (std::string l; std::getline(out, l); ++lines) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
    EXPECT_GT(lines, 10);
    EXPECT_NE(r.err.find("Lo Explosion        pulse"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("silent pulse"), std::string::npos);
}

// A stop silences the board at once: the capture is analysed, and its files
// written, only once the reset is out and the recordings are complete.
TEST(ListenCli, AStopResetsTheBoardBeforeTheCaptureIsAnalysed) {
    const std::string fixture = make_fixture({3}, "stop.wav");
    const std::string dir = scratch_dir();
    {
        std::ofstream(dir + "/s.kvs") << "board 0\nfire 3\nwait 10s\n";
    }
    pty_session s({"--sim", "--run", dir + "/s.kvs", "--listen", "wav:" + fixture, "--wav", dir + "/take.wav",
                   "--spectrogram", dir + "/take.png", "--trace", dir + "/trace", "--log", dir + "/log"});
    ASSERT_TRUE(s.wait_until([&] { return read_file(dir + "/log").find("\"key\":\"3\"") != std::string::npos; }))
        << s.dump();
    ::usleep(1'500'000); // some seconds of capture, the lead-in included
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.wait_exit(), 143) << s.dump();
    EXPECT_EQ(log_lines(dir + "/log").back()["status"], "stopped");
    struct stat trace{}, wav{}, png{};
    ASSERT_EQ(::stat((dir + "/trace").c_str(), &trace), 0);
    ASSERT_EQ(::stat((dir + "/take.wav").c_str(), &wav), 0);
    ASSERT_EQ(::stat((dir + "/take.png").c_str(), &png), 0);
    const auto ns = [](const struct stat& st) {
        return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    };
    EXPECT_LE(ns(trace), ns(wav));
    EXPECT_LE(ns(trace), ns(png));
}

// A WAV that ends at 1.5 s, in the pause after step 5 (Tank Enable off at
// 1.2 s; step 2 is the lead-in): the steps from 7 on were not listened to, not silent.
TEST(ListenCli, ACaptureThatEndsBeforeTheRunIsAFailureNotSilence) {
    const std::string fixture = make_fixture({}, "short.wav", 1.5);
    const command_result r = run_kvbench("--sim --fast --sweep 0 --dwell 200ms --pause 400ms --listen wav:" + fixture + " --log /dev/null");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("   5    0  Tank Enable         toggle "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  silent\n   7    1  Beep Enable         toggle          -            -         -  no audio\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  25    7  Tank Speed          set             -            -         -  no audio\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("-120.0"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("kvbench: --listen wav:" + fixture + ": the capture ended before step 7, so the steps from there "
                         "were not listened to; replay a WAV as long as the run, or check the capture device\n"),
              std::string::npos) << r.err;
}

// Whatever memory the machine allows, listening either has all it needs
// before the board is touched or says what it lacked in one line before
// anything is sent (no trace, no log): a capture device (the file plugin
// reading a raw file), its thread and its first minute of memory made at the
// start, under an ample address-space limit and a megabyte at a time from
// the least the program loads in (where the mappings fall moves it by a few).
TEST(ListenCli, UnderAnyMemoryLimitListeningFailsBeforeTheBoardIsTouchedOrNotAtAll) {
    const std::string dir = scratch_dir();
    {
        std::ofstream(dir + "/in.raw", std::ios::binary) << std::string(96000, '\0');
        std::ofstream(dir + "/.asoundrc") << "pcm.kvcap {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" << dir
                                           << "/in.raw\"\n  format \"raw\"\n}\n";
        std::ofstream(dir + "/s.kvs") << "board 0\nfire 3\n";
    }
    struct outcome {
        int status = 0;
        std::string err;
        bool traced = false, logged = false;
        std::vector<nlohmann::json> log;
    };
    auto run_under = [&](int mb) {
        const std::string at = dir + "/" + std::to_string(mb);
        for (const char* f : {".t", ".l", ".err"}) std::remove((at + f).c_str());
        const std::string cmd = "ulimit -v " + std::to_string(mb * 1024) + " && HOME=" + dir + " exec " + KVBENCH_PATH + " --sim --run " +
                                dir + "/s.kvs --listen kvcap --lead-in 100ms --trace " + at + ".t --log " + at + ".l </dev/null >/dev/null 2>" +
                                at + ".err";
        const int st = std::system(("sh -c '" + cmd + "'").c_str());
        outcome o;
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        o.err = read_file(at + ".err");
        o.traced = std::filesystem::exists(at + ".t");
        o.logged = std::filesystem::exists(at + ".l");
        if (o.logged) o.log = log_lines(at + ".l");
        return o;
    };
    // A line of ours at the start of a line, not the loader's "…/kvbench: error while loading".
    auto ours = [](const std::string& err) {
        const std::size_t at = err.rfind("kvbench: ");
        return at != std::string::npos && (at == 0 || err[at - 1] == '\n') ? at : std::string::npos;
    };
    // The least limit our code runs under, to a megabyte (the libraries the
    // build links decide it), then every megabyte from there up 24 more.
    int low = 8, high = 1024;
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        const outcome o = run_under(mid);
        (o.logged || ours(o.err) != std::string::npos ? high : low) = mid;
    }
    std::vector<int> limits_mb = {high + 200};
    for (int mb = high; mb <= high + 24; ++mb) limits_mb.push_back(mb);
    std::vector<outcome> got(limits_mb.size());
    // Four at a time: each run is its own process with its own files.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < limits_mb.size();) got[i] = run_under(limits_mb[i]);
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) workers.emplace_back(worker);
    for (std::thread& w : workers) w.join();
    int ran = 0, refused = 0;
    for (std::size_t i = 0; i < limits_mb.size(); ++i) {
        const outcome& o = got[i];
        SCOPED_TRACE(std::to_string(limits_mb[i]) + " MB: exit " + std::to_string(o.status) + "\n" + o.err);
        if (o.logged) {
            // It ran whole.
            ++ran;
            EXPECT_EQ(o.status, 0);
            ASSERT_GE(o.log.size(), 2u);
            EXPECT_TRUE(o.log[o.log.size() - 2].contains("listen")) << o.log[o.log.size() - 2].dump();
            EXPECT_EQ(o.log.back()["exit"], o.status);
            continue;
        }
        // Nothing may have touched the board whatever happened.
        EXPECT_FALSE(o.traced);
        // Too little to load the program or grow its stack: nothing of ours ran.
        const std::size_t line_at = ours(o.err);
        if (line_at == std::string::npos) continue;
        // Refused in one line naming the device (libasound may take a
        // configuration it had no memory to read for a missing device).
        ++refused;
        EXPECT_EQ(o.status, 1);
        const std::string line = o.err.substr(line_at);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
        EXPECT_NE(line.find("kvcap"), std::string::npos);
    }
    if (ran == 0) GTEST_SKIP() << "the program does not run under an address-space limit here (a sanitizer build?)";
    EXPECT_GT(refused, 0) << "no limit made listening fail: the test showed nothing";
}

TEST(ListenCli, DeviceErrorsComeBeforeAnythingIsSent) {
    const std::string dir = scratch_dir();
    const std::string fixture = make_fixture({}, "x.wav");
    const std::string empty = make_fixture({}, "empty.wav", 0);
    const std::string take = read_file(fixture);
    struct error_case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--listen kvbench_no_such_pcm", 1, "kvbench: no capture device \"kvbench_no_such_pcm\" (arecord -l lists the sound cards"},
        {"--listen wav:/nonexistent/in.wav", 1, "kvbench: --listen wav:/nonexistent/in.wav: No such file or directory"},
        {"--listen wav:" + dir, 1, "kvbench: --listen wav:" + dir + ": "},
        {"--listen wav:" + fixture + " --wav /nonexistent/out.wav", 1, "kvbench: --wav /nonexistent/out.wav: No such file or directory"},
        {"--listen file:" + fixture, 1, "kvbench: capture device \"file:" + fixture + "\" writes into " + fixture +
                                            " instead of reading it: to play a recording back use --listen wav:" + fixture},
        {"--listen wav:" + empty, 1, "kvbench: --listen wav:" + empty + ": the file holds no samples"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.args);
        std::remove((dir + "/t").c_str());
        const command_result r = run_kvbench("--sim --sweep 0 --trace " + dir + "/t " + c.args);
        EXPECT_EQ(r.status, c.status);
        const std::size_t at = r.err.find("kvbench: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at).rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(at).find('\n'), r.err.size() - at - 1) << "one line: " << r.err;
        EXPECT_EQ(read_file(dir + "/t"), ""); // nothing sent, no trace written
    }
    EXPECT_EQ(read_file(fixture), take); // the file plugin wrote nothing into the take
    const command_result alone = run_kvbench("--sim --listen default");
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err.rfind("kvbench: --listen goes with --run, --sweep or --serve\n", 0), 0u) << alone.err;
    const command_result wav_alone = run_kvbench("--sim --sweep 0 --spectrogram x.png");
    EXPECT_EQ(wav_alone.status, 2);
    EXPECT_EQ(wav_alone.err.rfind("kvbench: --spectrogram goes with --listen\n", 0), 0u) << wav_alone.err;
}

} // namespace
} // namespace e2e
