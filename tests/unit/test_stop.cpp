// SPDX-License-Identifier: GPL-3.0-or-later
// Real signals raised at exact points inside the program: between any two
// port writes of a send, inside a pulse's hold, during the quit path itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "exerciser/menu.h"
#include "exerciser/run_context.h"
#include "process/signals.h"
#include "process/stop.h"
#include "support/fakes.h"
#include "time/pit.h"

namespace kv::test {
namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

struct run_result {
    int status = -1;
    std::vector<port_event> events;
    std::vector<std::uint8_t> lpt() const {
        std::vector<std::uint8_t> b;
        for (const auto& e : events)
            if (e.bus == port_bus::lpt) b.push_back(e.byte);
        return b;
    }
    // Time of the i-th data-register write.
    std::uint64_t lpt_time(std::size_t i) const {
        for (const auto& e : events)
            if (e.bus == port_bus::lpt && i-- == 0) return e.t_ns;
        return 0;
    }
};

class Stop : public testing::Test {
protected:
    void SetUp() override {
        install_stop_handlers();
        clear_stop();
    }
    void TearDown() override {
        // Drops signals still held by the quit path, then the defaults.
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) std::signal(sig, SIG_IGN);
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) std::signal(sig, SIG_DFL);
        sigset_t all;
        sigemptyset(&all);
        for (int sig : STOP_SIGNALS) sigaddset(&all, sig);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        clear_stop();
    }

    // The screen phases on `keys`, from program start.
    run_result run(const std::string& keys) {
        port.clear();
        clock.t = 0;
        console.keys.clear();
        console.type(keys);
        // The last run's quit path held the signals: a fresh program start.
        install_stop_handlers();
        clear_stop();
        event_list sink;
        run_result r;
        {
            port_recorder rec(0);
            rec.add_sink(sink);
            run_context state(port, clock, console, &rec);
            r.status = run_exerciser(state);
        }
        r.events = sink.events;
        return r;
    }

    // The data-register writes end with one reset and only the timer's
    // restore follows it.
    static void expect_restore_last(const run_result& r) {
        ASSERT_GE(r.events.size(), 3u);
        const std::size_t n = r.events.size();
        EXPECT_NE(r.events[n - 4].bus, port_bus::pit);
        const std::uint16_t addr[] = {pit::PIT_CONTROL, pit::PIT_CHANNEL0, pit::PIT_CHANNEL0};
        const std::uint8_t byte[] = {0x36, 0x00, 0x00};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.events[n - 3 + i].address, addr[i]);
            EXPECT_EQ(r.events[n - 3 + i].byte, byte[i]);
        }
    }

    recording_port port{0x278};
    hook_clock clock{50};
    scripted_console console;
};

// Tread Storm: the reset is 1 direct write and the 26 of CH_SR8_D0; Tank Fire
// (key 3) is a pulse of one unit on CH_SR8_D0, so on and off are 26 each.
constexpr std::size_t RESET0 = 27, SEND = 26;

TEST_F(Stop, SignalBetweenAnyTwoWritesLetsTheSendFinish) {
    const run_result at_prompt = run("x0");
    const run_result pulse = run("x03");
    ASSERT_EQ(pulse.lpt().size(), RESET0 + SEND + SEND + RESET0);
    for (int sig : STOP_SIGNALS) {
        // Every write of the first reset, the on send and the off send.
        for (std::size_t k = 0; k < RESET0 + 2 * SEND; ++k) {
            SCOPED_TRACE("signal " + std::to_string(sig) + " at write " + std::to_string(k));
            port.on_write = [&](std::size_t i) {
                if (i == k) std::raise(sig);
            };
            const run_result r = run("x03");
            port.on_write = nullptr;
            EXPECT_EQ(r.status, 128 + sig);
            // Whole sends only: a stop in the first reset ends at the prompt
            // without taking the key; later the pulse still switches off.
            EXPECT_EQ(r.lpt(), k < RESET0 ? at_prompt.lpt() : pulse.lpt());
            expect_restore_last(r);
            if (k >= RESET0 && k < RESET0 + SEND) {
                // The hold was not waited out.
                EXPECT_LT(r.lpt_time(RESET0 + SEND) - r.lpt_time(RESET0 + SEND - 1), pit::tick_time_ns(DELAY_UNIT));
            }
            clear_stop();
        }
    }
}

TEST_F(Stop, SignalInsideTheHyperspaceHoldEndsItThere) {
    // Rear Turret, key 5: 34 units on the latch, three writes on, three off.
    const run_result full = run("x75");
    constexpr std::size_t RESET7 = 24;
    ASSERT_EQ(full.lpt().size(), RESET7 + 3 + 3 + RESET7);
    const std::uint64_t hold_ns = full.lpt_time(RESET7 + 3) - full.lpt_time(RESET7 + 2);
    ASSERT_GE(hold_ns, pit::tick_time_ns(34ull * DELAY_UNIT) - pit::tick_time_ns(0));
    constexpr std::uint64_t INTO_HOLD_NS = 100'000'000;
    for (int sig : STOP_SIGNALS) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        clock.on_wait = [&](std::uint64_t deadline) {
            if (stop_code() == 0 && deadline > clock.t + INTO_HOLD_NS) {
                clock.t += INTO_HOLD_NS;
                std::raise(sig);
            }
        };
        const run_result r = run("x75");
        clock.on_wait = nullptr;
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.lpt(), full.lpt());
        expect_restore_last(r);
        const std::uint64_t held = r.lpt_time(RESET7 + 3) - r.lpt_time(RESET7 + 2);
        EXPECT_GE(held, INTO_HOLD_NS);
        EXPECT_LT(held, INTO_HOLD_NS + pit::tick_time_ns(DELAY_UNIT) - pit::tick_time_ns(0));
        clear_stop();
    }
}

TEST_F(Stop, SignalInsideTheLaserBurstGoesStraightToOff) {
    // Rear Turret, key 2: latch address 2 goes 1 0 1 0 1, holds, then 0; three writes a change.
    constexpr std::size_t RESET7 = 24;
    bool raised = false;
    int waits_seen = 0;
    clock.on_wait = [&](std::uint64_t) {
        // In the wait after the second edge.
        if (!raised && stop_code() == 0 && ++waits_seen == 2) {
            raised = true;
            std::raise(SIGTERM);
        }
    };
    const run_result r = run("x72");
    clock.on_wait = nullptr;
    EXPECT_EQ(r.status, 128 + SIGTERM);
    // Two edges (on, off), then nothing more of the burst: the next change is the quit reset.
    ASSERT_EQ(r.lpt().size(), RESET7 + 2 * 3 + RESET7);
    expect_restore_last(r);
}

TEST_F(Stop, SecondSignalDuringTheQuitChangesNothing) {
    const run_result esc = run("x0");
    for (int first : STOP_SIGNALS) {
        for (int second : STOP_SIGNALS) {
            // Every write of the quit path's reset.
            for (std::size_t k = RESET0; k < 2 * RESET0; ++k) {
                SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second) + " at write " + std::to_string(k));
                // The first arrives at the end of the reset that opens the board screen.
                port.on_write = [&](std::size_t i) {
                    if (i == RESET0 - 1) std::raise(first);
                    if (i == k) std::raise(second);
                };
                const run_result r = run("x0");
                port.on_write = nullptr;
                EXPECT_EQ(r.status, 128 + first);
                EXPECT_EQ(r.lpt(), esc.lpt());
                expect_restore_last(r);
                TearDown();
                SetUp();
            }
        }
    }
}

// stdout is a pipe nobody reads: the quit path's line feed must fail quietly.
TEST_F(Stop, BrokenStdoutDoesNotEndTheProgramEarly) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    const run_result esc = run("x0");
    port.on_write = [&](std::size_t i) {
        if (i == 0) std::raise(SIGTERM);
    };
    const run_result term = run("x0");
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::clearerr(stdout);
    EXPECT_EQ(esc.status, 0);
    expect_restore_last(esc);
    EXPECT_EQ(term.status, 128 + SIGTERM);
    expect_restore_last(term);
}

} // namespace
} // namespace kv::test
