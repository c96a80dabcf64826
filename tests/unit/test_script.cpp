// SPDX-License-Identifier: GPL-3.0-or-later
// Scripts and the runner on the test rig: each step sends what its keys
// send, and the observer's times are the recorded writes' times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exerciser/progress.h"
#include "exerciser/runner.h"
#include "exerciser/script.h"
#include "time/units.h"
#include "exerciser/board_screen.h"
#include "exerciser/run_context.h"
#include "support/bench_rig.h"
#include "support/fakes.h"

namespace kv::test {
namespace {

TEST(Script, Durations) {
    // A nullopt marks text that must be refused. Digits below a nanosecond are dropped, not
    // rounded: 0.0000019ms is 1.9 ns and gives 1. The limit of 86400 s is itself taken, but a
    // single nanosecond more is refused.
    const struct {
        const char* text;
        std::optional<std::uint64_t> ns;
    } cases[] = {
        {"500ms", 500'000'000},  {"2s", 2'000'000'000}, {"1.5s", 1'500'000'000}, {"0.001s", 1'000'000},
        {"0.5ms", 500'000},      {"86400s", 86'400'000'000'000}, {"86401s", std::nullopt}, {"500", std::nullopt},
        {"ms", std::nullopt},    {"1.s", std::nullopt}, {"-1s", std::nullopt},  {"1 s", std::nullopt},
        {"2m", std::nullopt},
        // Read by value, the unit in any case.
        {"1.0000000001s", 1'000'000'000}, {"0.0000000001s", 0}, {"0.0000001ms", 0}, {"0.0000019ms", 1},
        {"00000000000000000005ms", 5'000'000}, {"0086400s", 86'400'000'000'000}, {"86400.000000001s", std::nullopt},
        {"86400000ms", 86'400'000'000'000}, {"99999999999999999999999s", std::nullopt},
        {"5MS", 5'000'000}, {"2S", 2'000'000'000}, {"1.5Ms", 1'500'000}, {"5mS", 5'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.ns) << c.text;
    EXPECT_EQ(format_duration(1'000'000'000), "1s");
    EXPECT_EQ(format_duration(250'000'000), "250ms");
    // This is neither whole seconds nor whole milliseconds, so it is written in seconds with nine
    // decimals. That keeps every nanosecond, and the next check relies on it to get the same
    // number back.
    EXPECT_EQ(format_duration(1'500'000), "0.001500000s");
    EXPECT_EQ(parse_duration(format_duration(1'500'000)), 1'500'000u);
}

// The sweep of every board checks as a script: one step group per sound in
// catalog order, a pause between groups.
TEST(Script, SweepOfEveryBoardIsAScript) {
    for (int b = 0; b < static_cast<int>(boards.size()); ++b) {
        std::string error;
        // The second argument is the hold between a sound's on and off steps, the third the pause
        // between sounds. Leaving out the number of passes gives a flat list of steps, which the
        // walk below can follow by index.
        const auto steps = parse_script(sweep_script(b, 20'000'000, 5'000'000), "sweep", error);
        ASSERT_TRUE(steps) << error;
        const board_rec& br = boards[static_cast<std::size_t>(b)];
        ASSERT_FALSE(steps->empty());
        EXPECT_EQ((*steps)[0].kind, step_kind::board);
        // Index 0 is the board step, so the walk starts at 1. A pulse followed by a toggle would
        // make six steps: board, fire, pause, toggle, hold, toggle. The walk must end exactly at
        // the list's size, so a surplus step fails as surely as a missing one.
        std::size_t at = 1;
        for (std::uint16_t i = 0; i < br.count; ++i) {
            const sound_rec& s = br.sounds[i];
            if (i > 0) {
                ASSERT_LT(at, steps->size());
                EXPECT_EQ((*steps)[at].kind, step_kind::wait);
                EXPECT_EQ((*steps)[at++].wait_ns, 5'000'000u);
            }
            ASSERT_LT(at, steps->size());
            const script_step& first = (*steps)[at++];
            EXPECT_EQ(first.sound, i);
            // Pulses and bursts are a single fire step, with no hold and no step back, so the walk
            // goes straight on to the next sound.
            if (s.kind == ACT_PULSE || s.kind == ACT_BURST) {
                EXPECT_EQ(first.kind, step_kind::fire) << s.name;
                continue;
            }
            // Two more steps are read below, the hold and the return, so both indexes are checked
            // before either is used.
            ASSERT_LT(at + 1, steps->size());
            EXPECT_EQ((*steps)[at].kind, step_kind::wait);
            EXPECT_EQ((*steps)[at++].wait_ns, 20'000'000u);
            const script_step& back = (*steps)[at++];
            EXPECT_EQ(back.sound, i);
            // A toggle is undone by a second toggle. The remaining kinds are set to their mask,
            // the highest value the field holds, and then back to 0.
            if (s.kind == ACT_TOGGLE) {
                EXPECT_EQ(first.kind, step_kind::toggle);
                EXPECT_EQ(back.kind, step_kind::toggle);
            } else {
                EXPECT_EQ(first.kind, step_kind::set);
                EXPECT_EQ(first.value, s.mask);
                EXPECT_EQ(back.kind, step_kind::set);
                EXPECT_EQ(back.value, 0u);
            }
        }
        EXPECT_EQ(at, steps->size());
        const auto twice = parse_script(sweep_script(b, 20'000'000, 5'000'000, 2), "sweep", error);
        ASSERT_TRUE(twice) << error;
        // With a number of passes the sweep is just two steps: the board, chosen once, and a
        // repeat block holding everything else.
        ASSERT_EQ(twice->size(), 2u);
        EXPECT_EQ((*twice)[1].kind, step_kind::repeat);
        EXPECT_EQ((*twice)[1].count, 2u);
        // Each pass ends with the pause, so the next one's first sound comes
        // as any sound after the one before; --loop is a block until stopped.
        EXPECT_EQ((*twice)[1].body.back().kind, step_kind::wait);
        EXPECT_EQ((*twice)[1].body.back().wait_ns, 5'000'000u);
        const auto loop = parse_script(sweep_script(b, 20'000'000, 5'000'000, 0), "sweep", error);
        ASSERT_TRUE(loop) << error;
        ASSERT_EQ(loop->size(), 2u);
        // A count of 0 stands for a block without end. Its body must have as many steps as the
        // two-pass one, so looping changes only the count.
        EXPECT_EQ((*loop)[1].count, 0u);
        EXPECT_EQ((*loop)[1].body.size(), (*twice)[1].body.size());
    }
}

// The first fault in file order, whatever kind it is; only real boards in
// suggestions; numbers by value; long tokens cut.
TEST(Script, CheckerFaults) {
    const std::string blob(10'000, 'x');
    // Messages quote at most 40 bytes of a token, then three dots. In the last case 39 x's and a
    // two-byte character make 41 bytes; cutting at 40 would leave half a character, so only the 39
    // x's are kept.
    const std::string cut = "'" + std::string(40, 'x') + "...'";
    const struct {
        std::string text;
        std::string error; // empty: taken
    } cases[] = {
        {"board 0\nfrie 3\nboard \"Tread\n", "t:2: unknown step 'frie' (board, fire, toggle, set, init, wait, repeat)"},
        {"board 0\nfire \"Tank\nfire 9\n", "t:2: a name in quotes has no closing quote"},
        {"board 0\nrepeat 2 {\nfire \"Tank\n}\n", "t:3: a name in quotes has no closing quote"},
        {"repeat 2 {\nboard 2\nfire 1\n}\n", "t:1: this block starts without a board and ends on board 2; put 'board 2' before it"},
        {"board 2\nrepeat 2 {\nboard 2\nfire 1\n}\n", ""},
        {"board 0\nset 7 00000000000000000005\nset 7 007\n", ""},
        {"board 0\nset 7 00000000000000000016\n", "t:2: value 00000000000000000016 is above the maximum 15 of \"Tank Speed\""},
        {"board 0000000000\nfire 03\nrepeat 0002 { fire 3 }\n", ""},
        {"board 00000000000000000008\n", "t:1: no board 00000000000000000008 (boards are 0 to 7)"},
        {"board 99999999999999999999\n", "t:1: no board 99999999999999999999 (boards are 0 to 7)"},
        {"board 0\nfire 0010\n", "t:2: board 0 (Tread Storm) has no sound 0010"},
        {"board 0\nwait 0.0000000001s\nwait 0.0000001ms\nWAIT 5MS\n", ""},
        {"board 0\nrepeat 3 {\n}\n", "t:2: this block has no steps"},
        {"board 0\nrepeat FOREVER {\nfire 3\n}\n", ""},
        {"board 0\nrepeat forever {\nwait 1s\n}\n", "t:2: nothing in this block writes to the board, so it would run for ever doing nothing"},
        {"board 0\nrepeat 3 {\n  # nothing yet\n  repeat 1000000 {\n  }\n}\n", "t:4: this block has no steps"},
        {"board 0\n" + blob + "\n", "t:2: unknown step " + cut + " (board, fire, toggle, set, init, wait, repeat)"},
        {"board \"" + blob + "\"\n", "t:1: no board named \"" + std::string(40, 'x') + "...\" (kvbench --list shows them)"},
        {"board 0\nwait " + blob + "\n", "t:2: " + cut + " is not a duration (e.g. 500ms or 2s, at most 24 hours)"},
        // A cut never splits a character.
        {"board 0\n" + std::string(39, 'x') + "\xC3\xA9\n", "t:2: unknown step '" + std::string(39, 'x') + "...' (board, fire, toggle, set, init, wait, repeat)"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto steps = parse_script(c.text, "t", error);
        if (c.error.empty()) {
            EXPECT_TRUE(steps) << c.text << ": " << error;
        } else {
            EXPECT_FALSE(steps) << c.text;
            // The table leaves out the program's prefix, which is added here. The "t" in each
            // message is the source name passed to parse_script, followed by the line of the
            // fault.
            EXPECT_EQ(error, "kvbench: " + c.error) << c.text;
        }
    }
}

// Nesting is bounded: the limit is taken, one more is a fault at its line,
// and a hostile depth is refused without running out of stack.
TEST(Script, NestingDepthIsBounded) {
    // With closed false the braces are left open. The deep case uses this to show that the depth
    // fault is reported at its own line, before the parser can get to the missing braces at the
    // end of the text.
    auto nested = [](int depth, bool closed) {
        std::string text = "board 0\n";
        for (int i = 0; i < depth; ++i) text += "repeat 1 {\n";
        text += "fire 3\n";
        if (closed)
            for (int i = 0; i < depth; ++i) text += "}\n";
        return text;
    };
    std::string error;
    EXPECT_TRUE(parse_script(nested(MAX_SCRIPT_DEPTH, true), "t", error)) << error;
    EXPECT_FALSE(parse_script(nested(MAX_SCRIPT_DEPTH + 1, true), "t", error));
    EXPECT_EQ(error, "kvbench: t:" + std::to_string(MAX_SCRIPT_DEPTH + 2) + ": blocks nest more than 100 deep");
    EXPECT_FALSE(parse_script(nested(200'000, false), "t", error));
    EXPECT_EQ(error, "kvbench: t:" + std::to_string(MAX_SCRIPT_DEPTH + 2) + ": blocks nest more than 100 deep");
}

// Whether a run writes anything: a --loop of only waits would not.
TEST(Script, SendsAnything) {
    // Choosing a board counts as sending even with no sound after it, while waits and comments do
    // not. The last case has its second board step two blocks down, inside a script that sends
    // already.
    const struct {
        const char* text;
        bool sends;
    } cases[] = {{"", false}, {"# only a comment\n", false}, {"wait 1ms\nrepeat 2 { wait 1ms }\n", false},
                 {"board 0\n", true}, {"board 1\nwait 1ms\nrepeat 2 {\nrepeat 2 {\nboard 1\n}\n}\n", true}};
    for (const auto& c : cases) {
        std::string error;
        const auto steps = parse_script(c.text, "t", error);
        ASSERT_TRUE(steps) << error;
        EXPECT_EQ(script_sends(*steps), c.sends) << c.text;
    }
}

// What a sweep shows on the screen: the step running of how many, the time
// its waits and holds have left, and that ESC stops it.
TEST(Script, ProgressLine) {
    std::string error;
    const auto steps = parse_script("board 0\nwait 1s\nrepeat 3 {\ntoggle 0\nwait 500ms\n}\n", "t", error);
    ASSERT_TRUE(steps) << error;
    const script_extent e = extent_of(*steps);
    // Blocks are counted unrolled and the repeat itself is not a step: board and first wait make
    // 2, and three passes of toggle and wait make 6 more. The time is 1 s plus three times 0.5 s.
    EXPECT_EQ(e.steps, 8u);
    EXPECT_EQ(e.ns, 2'500'000'000u);
    EXPECT_FALSE(e.endless);
    // The arguments after the extent are the steps already done and the time elapsed. The time
    // left is rounded up to a whole second: 2.5 s shows as 0:03, and after one second the
    // remaining 1.5 s shows as 0:02.
    EXPECT_EQ(progress_text(e, 0, 0), "Step 1 of 8, 0:03 left; ESC stops");
    EXPECT_EQ(progress_text(e, 2, 1'000'000'000), "Step 3 of 8, 0:02 left; ESC stops");
    EXPECT_EQ(progress_text(e, 8, 2'600'000'000), "Step 8 of 8, done");
    // 3725 s is one hour, two minutes and five seconds; the hours appear only when there are any.
    EXPECT_EQ(progress_text({3, 3'725'000'000'000, false}, 0, 0), "Step 1 of 3, 1:02:05 left; ESC stops");
    // A pulse counts its hold.
    const auto fired = parse_script("board 0\nfire 3\n", "t", error);
    ASSERT_TRUE(fired) << error;
    EXPECT_EQ(extent_of(*fired).ns, boards[0].sounds[3].hold * DELAY_UNIT_NS);
    const auto loop = parse_script(sweep_script(0, 1'000'000'000, 1'000'000'000, 0), "t", error);
    ASSERT_TRUE(loop) << error;
    EXPECT_TRUE(extent_of(*loop).endless);
    // An endless script has no total to count towards, so the line gives the current step alone:
    // four done means step 5.
    EXPECT_EQ(progress_text(extent_of(*loop), 4, 0), "Step 5, until stopped; ESC stops");
}

struct collect_sink final : event_sink {
    std::vector<port_event> events;
    void take(const port_event* e, std::size_t n) override { events.insert(events.end(), e, e + n); }
    void finish() override {}
};

struct collect_observer final : step_observer {
    // Optional, so that a notice that never came can be told from one that came at time 0.
    std::optional<std::uint64_t> started, ended;
    std::vector<step_record> steps;
    run_status status;
    void run_started(std::uint64_t t) override { started = t; }
    void step_done(const step_record& r) override { steps.push_back(r); }
    void run_ended(std::uint64_t t, const run_status& s) override {
        ended = t;
        status = s;
        last_screen = con_screen();
    }
    screen_model last_screen; // before the closing reset
};

// The rig's fakes with a recorder, running a script instead of the key loop.
struct script_rig {
    hook_clock clock{50};
    recording_port port{0x278};
    scripted_console console;
    collect_sink sink;
    port_recorder recorder{0};
    collect_observer seen;
    // This is built from references to the clock, port, console and recorder, so it must be
    // declared after them. Members are destroyed in reverse order, so the context ends while those
    // four still exist.
    run_context state{port, clock, console, &recorder};
    script_rig() {
        // A stop request is kept outside the rig and would outlast it. It is cleared here and
        // again in the destructor so that one test's stop cannot end another test's run.
        clear_stop();
        recorder.add_sink(sink);
    }
    ~script_rig() { clear_stop(); }

    int run(const std::string& text, step_observer* also = nullptr) {
        std::string error;
        auto steps = parse_script(text, "test", error);
        EXPECT_TRUE(steps) << error;
        unattended_run run;
        run.steps = std::move(*steps);
        run.observers = {&seen};
        if (also != nullptr) run.observers.push_back(also);
        const int code = run_unattended(state, run);
        // The context lives as long as the rig, so the recorder has not been finished yet.
        // Flushing it hands what it has recorded to the sink before a test looks at the events.
        recorder.flush();
        return code;
    }
    std::vector<port_event> lpt() const {
        std::vector<port_event> out;
        // The recorder also takes writes to other ports, such as the PIT's, and these must not be
        // mistaken for bytes sent to the board.
        for (const port_event& e : sink.events)
            if (e.bus == port_bus::lpt) out.push_back(e);
        return out;
    }
};

// The screen after the last step, without the prompt rows, which a script
// leaves with its last step's echo and the key loop with a fresh prompt.
std::vector<std::string> board_rows(const screen_model& s, const board_rec& b) {
    std::vector<std::string> rows;
    for (int row = 1; row <= CON_ROWS; ++row)
        if (row != prompt_row(b) && row != prompt_row(b) + 1) rows.push_back(s.line(row));
    return rows;
}

TEST(Runner, StepsSendWhatTheirKeysSend) {
    const struct {
        int board;
        const char* script;
        // Adjacent literals join into one string; they are split so that each piece matches one
        // script step. "S85" sets sound 8 to 5, and "91234\r" fires sound 9 with 1234, closed by
        // Enter. On board 7 the name Laser must find the same sound as key 2.
        const char* keys; // after the board key
    } cases[] = {
        {2, "board 2\nfire 0\ntoggle 2\nset 8 5\nfire 9 1234\ninit\nfire 7\n", "0" "T2" "S85" "91234\r" "I" "7"},
        {7, "board 7\nfire Laser\nfire 5\ntoggle 1\nset 2 1\ntoggle 2\n", "2" "5" "1" "S21" "T2"},
        {0, "board 0\nset 3 1\nfire 3\nfire 7 15\ntoggle 7\n", "S31" "3" "715\r" "T7"},
    };
    for (const auto& c : cases) {
        const board_rec& b = boards[static_cast<std::size_t>(c.board)];
        std::vector<std::uint8_t> by_keys;
        std::vector<std::string> screen_keys;
        {
            // The bytes and screen rows are copied out before this rig goes. It is gone by the
            // time the script rig's context puts its own clock in place.
            rig k;
            EXPECT_EQ(k.run(std::to_string(c.board) + c.keys), 0);
            by_keys = k.port.bytes();
            screen_keys = board_rows(k.final_screen, b);
        }
        script_rig s;
        EXPECT_EQ(s.run(c.script), 0);
        EXPECT_EQ(s.port.bytes(), by_keys) << c.script;
        EXPECT_EQ(board_rows(s.seen.last_screen, b), screen_keys) << c.script;
        EXPECT_EQ(s.seen.status.end, run_end::done);
    }
}

TEST(Runner, ObserverTimesAreTheRecordedWrites) {
    script_rig s;
    ASSERT_EQ(s.run("board 7\nfire 5\nwait 300ms\ntoggle 1\nfire Laser\ninit\n"), 0);
    const std::vector<port_event> lpt = s.lpt();
    ASSERT_TRUE(s.seen.started && s.seen.ended);
    // One record for each script line: board, fire, wait, toggle, fire, init. The indexes used
    // further down follow this order, so step 1 is the fire and step 3 the toggle.
    ASSERT_EQ(s.seen.steps.size(), 6u);
    ASSERT_FALSE(lpt.empty());
    EXPECT_LE(*s.seen.started, lpt.front().t_ns);
    // Both ends are included, so a write stamped exactly at a step's start or end belongs to that
    // step.
    auto writes_in = [&](std::uint64_t from, std::uint64_t to) {
        std::vector<port_event> in;
        for (const port_event& e : lpt)
            if (e.t_ns >= from && e.t_ns <= to) in.push_back(e);
        return in;
    };
    for (const step_record& r : s.seen.steps) {
        const std::vector<port_event> in = writes_in(r.t_start_ns, r.t_end_ns);
        EXPECT_EQ(r.board, 7);
        // A wait must leave the port alone, so its record has no first write time, and it must
        // last at least the 300 ms asked for.
        if (r.action == step_action::wait) {
            EXPECT_TRUE(in.empty());
            EXPECT_FALSE(r.t_first_write_ns);
            EXPECT_GE(r.t_end_ns - r.t_start_ns, 300'000'000u);
            continue;
        }
        ASSERT_FALSE(in.empty()) << step_action_name(r.action);
        ASSERT_TRUE(r.t_first_write_ns);
        EXPECT_EQ(*r.t_first_write_ns, in.front().t_ns);
        if (r.action == step_action::pulse || r.action == step_action::burst) {
            // The latch takes its data bit while the enable (D4) is low.
            ASSERT_TRUE(r.t_on_ns && r.t_off_ns);
            // The reported time has to equal the time of a recorded write in this step. If none
            // matches the result is false, so a time that is merely close fails the test.
            auto enable_low_at = [&](std::uint64_t t) {
                for (const port_event& e : in)
                    if (e.t_ns == t) return (e.byte & D4) == 0;
                return false;
            };
            EXPECT_TRUE(enable_low_at(*r.t_on_ns));
            EXPECT_TRUE(enable_low_at(*r.t_off_ns));
            // Only a lower bound is checked: 34 delay units for a pulse and 5 + 4 = 9 for a burst.
            // Time spent on the writes themselves may make the real span longer.
            const std::uint64_t least = (r.action == step_action::pulse ? 34u : 5u + 4u) * ticks_ns(DELAY_UNIT);
            EXPECT_GE(*r.t_off_ns - *r.t_on_ns, least);
        }
    }
    EXPECT_EQ(s.seen.steps[1].key, '5');
    EXPECT_STREQ(s.seen.steps[1].sound_name, "Hyperspace");
    // The first toggle takes the field from 0 to 1, and the record carries the value after the
    // step.
    EXPECT_EQ(s.seen.steps[3].value, 1u);
    // The closing reset follows the end notice.
    EXPECT_GT(lpt.back().t_ns, *s.seen.ended);
    EXPECT_EQ(s.seen.status.end, run_end::done);
    EXPECT_EQ(s.seen.status.exit_code, 0);
}

TEST(Runner, StopInsideAWaitEndsItWithTheStopsStatusAndTheResetLast) {
    script_rig s;
    // SIGTERM arrives as the long wait begins.
    s.clock.on_wait = [&](std::uint64_t deadline) {
        if (deadline > s.clock.t + 1'000'000'000) request_stop(128 + 15);
    };
    EXPECT_EQ(s.run("board 7\ntoggle 1\nwait 10s\ntoggle 3\n"), 143);
    // Board, toggle and the interrupted wait are reported; the second toggle never runs. The
    // wait's record must show under a second, proving that it was cut short and not sat out.
    ASSERT_EQ(s.seen.steps.size(), 3u);
    const step_record& wait = s.seen.steps[2];
    EXPECT_EQ(wait.action, step_action::wait);
    EXPECT_LT(wait.t_end_ns - wait.t_start_ns, 1'000'000'000u);
    EXPECT_EQ(s.seen.status.end, run_end::stopped);
    EXPECT_EQ(s.seen.status.signal, 15);
    EXPECT_EQ(s.seen.status.why, "SIGTERM");
    EXPECT_EQ(s.seen.status.exit_code, 143);
    // The toggle had set this field to 1, so reading 0 shows that the closing reset ran even
    // though the run was stopped.
    EXPECT_EQ(get_field(s.state.bank, boards[7].sounds[1]), 0u);
    // The last writes are the board's reset, as its first ones were.
    const std::vector<std::uint8_t> bytes = s.port.bytes();
    constexpr std::size_t RESET = 24;
    // Two full resets must fit, or the first and last 24 bytes would overlap. A run that sent a
    // single reset would then be compared with itself and pass.
    ASSERT_GE(bytes.size(), 2 * RESET);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - RESET, bytes.end()), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + RESET));
}

TEST(Runner, StopRequestBetweenStepsEndsBeforeTheNext) {
    script_rig s;
    // A stop comes while the toggle is reported: the wait after it never starts.
    struct stopper final : step_observer {
        void run_started(std::uint64_t) override {}
        void step_done(const step_record& r) override {
            if (r.action == step_action::toggle) request_stop(128 + 1);
        }
        void run_ended(std::uint64_t, const run_status&) override {}
    } stop;
    // The status is 128 plus signal 1. Unlike a stop inside a wait, this one leaves no record of
    // the wait, so only the board and the toggle are reported.
    EXPECT_EQ(s.run("board 7\ntoggle 1\nwait 10s\ntoggle 3\n", &stop), 129);
    ASSERT_EQ(s.seen.steps.size(), 2u);
    EXPECT_EQ(s.seen.status.why, "SIGHUP");
    EXPECT_EQ(get_field(s.state.bank, boards[7].sounds[1]), 0u);
}

// ESC typed during a wait ends the run as a stop does, with status 0.
TEST(Runner, EscapeTypedInAWaitEndsTheRun) {
    script_rig s;
    // The x comes first to show that a key with no meaning here does not hide the ESC queued
    // behind it.
    s.clock.on_wait = [&](std::uint64_t deadline) {
        // Keys waiting while the program is not reading: an x, then ESC.
        if (deadline > s.clock.t + 1'000'000'000) s.console.keys.insert(s.console.keys.end(), {{'x', true}, {KEY_ESC, true}});
    };
    // ESC gives 0 where a signal gives 128 plus its number, so the caller sees a normal exit
    // although the end is still reported as stopped.
    EXPECT_EQ(s.run("board 2\ntoggle 2\nwait 10s\ntoggle 7\n"), 0);
    ASSERT_EQ(s.seen.steps.size(), 3u);
    EXPECT_EQ(s.seen.status.end, run_end::stopped);
    EXPECT_EQ(s.seen.status.why, "ESC");
    EXPECT_EQ(get_field(s.state.bank, boards[2].sounds[2]), 0u);
}

} // namespace
} // namespace kv::test
