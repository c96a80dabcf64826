// SPDX-License-Identifier: GPL-3.0-or-later
// A stop's reset on a long listened run: a --loop (board 0, a pulse, a wait)
// on a clock that skips its waits, listened to on a stereo 48 kHz source that
// hands out MINUTES of samples as fast as they are read (its clock counts
// them), the step log on a file; once the capture holds them all and the run
// has gone as long (a pulse every half second), SIGTERM. Measured: from the signal to the
// reset's first write (nothing of the capture may stand between them), then
// the capture handed over and analysed after the reset, and that the log
// ends with the report and the end line.
//
//   kv_listen_stop_bench [MINUTES]     (default 30)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exerciser/run_context.h"
#include "exerciser/runner.h"
#include "exerciser/script.h"
#include "exerciser/step_log.h"
#include "listen/listener.h"
#include "listen/pcm_source.h"
#include "listen/replay_clock.h"
#include "process/signals.h"
#include "process/stop.h"
#include "support/fakes.h"
#include "time/clock.h"

namespace {

using namespace kv;

// Noise on two channels, made as it is read, up to `frames` frames; then
// nothing (reads wait their timeout). Its clock counts the frames handed out.
class endless_source final : public pcm_source {
public:
    endless_source(unsigned rate, std::uint64_t frames) : rate_(rate), frames_(frames) {}
    capture_format format() const override { return {rate_, 2, "S16_LE"}; }
    bool start(std::string&) override { return true; }
    long read(std::int16_t* out, std::size_t max, int timeout_ms) override {
        const std::uint64_t done = done_.load();
        if (done >= frames_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return 0;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, frames_ - done));
        for (std::size_t i = 0; i < 2 * n; ++i) {
            seed_ = seed_ * 1664525u + 1013904223u;
            out[i] = static_cast<std::int16_t>(static_cast<int>(seed_ >> 24) - 128);
        }
        done_ += n;
        return static_cast<long>(n);
    }
    void status(std::size_t& waiting, std::uint64_t& t_ns) override {
        waiting = 0;
        t_ns = now_ns();
    }
    std::uint64_t overruns() const override { return 0; }
    std::uint64_t now_ns() const { return done_.load() * 1'000'000'000ull / rate_; }
    bool all_read() const { return done_.load() >= frames_; }

private:
    unsigned rate_;
    std::uint64_t frames_;
    std::atomic<std::uint64_t> done_{0};
    std::uint32_t seed_ = 1;
};

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Told last of the run's end: the reset's writes are the first after it.
struct end_mark final : step_observer {
    bool ended = false;
    void run_started(std::uint64_t) override {}
    void step_done(const step_record&) override {}
    void run_ended(std::uint64_t, const run_status&) override { ended = true; }
};

} // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 30.0;
    constexpr unsigned RATE = 48000;
    const auto frames = static_cast<std::uint64_t>(minutes * 60 * RATE);
    const std::string dir = std::filesystem::temp_directory_path() / ("kv_listen_stop_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string log_path = dir + "/log.jsonl";

    install_stop_handlers();
    mono_clock real;
    const std::uint64_t origin = real.now_ns();
    replay_clock clock(origin);
    auto src = std::make_unique<endless_source>(RATE, frames);
    endless_source* source = src.get();
    std::string error;
    // The capture's clock: the source's frames, from the run's start on.
    std::unique_ptr<audio_input> in = capture_from(std::move(src), "bench", [source, origin] { return origin + source->now_ns(); }, error);
    listen_settings s;
    s.input = "bench";
    s.lead_in_ns = 100'000'000;
    std::unique_ptr<listener> l = in != nullptr ? listener::open(s, std::move(in), origin, {}, error) : nullptr;
    if (l == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    step_log log(fd, true, log_path);
    l->log_to(&log);

    test::recording_port port(0x278);
    test::scripted_console console;
    unattended_run run;
    run.steps = *parse_script("board 0\nfire 3\nwait 500ms\n", "bench", error);
    run.times = 0; // --loop
    run.lead_in_ns = s.lead_in_ns;
    end_mark ended;
    // Keeps the run's clock with the capture's (a harness's, not a listener's wait).
    struct in_step final : step_observer {
        endless_source* source;
        replay_clock* clock;
        std::uint64_t origin;
        void run_started(std::uint64_t) override {}
        void step_done(const step_record&) override {
            // Past the capture's end the run waits for the stop.
            while (stop_code() == 0 && source->now_ns() + origin < clock->now_ns()) std::this_thread::yield();
        }
        void run_ended(std::uint64_t, const run_status&) override {}
    } paced;
    paced.source = source;
    paced.clock = &clock;
    paced.origin = origin;
    run.observers = {l.get(), &log, &paced, &ended};

    // SIGTERM once the whole capture is in.
    std::atomic<std::uint64_t> kill_ns{0};
    std::thread stopper([&] {
        // The signal is the run's thread's, as in the program, where no other thread takes it.
        const sigset_t set = stop_signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        while (!source->all_read() || clock.now_ns() - origin < frames * 1'000'000'000ull / RATE)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its last read appended
        kill_ns = real.now_ns();
        ::kill(getpid(), SIGTERM);
    });
    int status = 0;
    std::uint64_t first_after = 0; // the reset's first write, on the real clock
    port.on_write = [&](std::size_t) {
        if (ended.ended && first_after == 0) first_after = real.now_ns();
    };
    port.keep = false;
    {
        run_context state(port, clock, console, nullptr, origin);
        status = run_unattended(state, run);
    }
    stopper.join();
    const auto a0 = std::chrono::steady_clock::now();
    l->analyse();
    const double analyse_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a0).count();
    log.close(status);

    std::vector<nlohmann::json> lines;
    {
        std::ifstream f(log_path);
        for (std::string line; std::getline(f, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    const bool ends_right = lines.size() >= 2 && lines[lines.size() - 2].contains("listen") && lines.back().value("status", "") == "stopped" &&
                            lines.back().value("exit", -1) == status;
    if (!ends_right && lines.size() >= 2) std::fprintf(stderr, "the log ends:\n%s\n%s\n", lines[lines.size() - 2].dump().substr(0, 300).c_str(), lines.back().dump().c_str());
    std::filesystem::remove_all(dir);
    std::printf("A stop on a listened --loop, %.0f minutes of stereo at 48 kHz (kv_listen_stop_bench):\n", minutes);
    std::printf("  SIGTERM to the reset's first write   %8.2f ms  (exit %d)\n", first_after != 0 ? ms(first_after - kill_ns.load()) : -1.0,
                status);
    std::printf("  then the capture handed over and analysed %6.2f s\n", analyse_s);
    std::printf("  the log ends with the report and the end line: %s (%zu lines, the report %zu bytes)\n", ends_right ? "yes" : "NO",
                lines.size(), lines.size() >= 2 ? lines[lines.size() - 2].dump().size() : 0);
    return first_after != 0 && ends_right ? 0 : 1;
}
