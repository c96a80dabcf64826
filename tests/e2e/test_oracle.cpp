// SPDX-License-Identifier: GPL-3.0-or-later
// The decoder as oracle: after each action, the input values the board takes
// from the recorded lines (kvbench --decode on the trace and on the VCD) equal
// what the board screen shows, for every sound of every board, and a pulse's
// on-phase on the lines lasts at least its hold.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../src/catalog/catalog.h"
#include "pty_session.h"

namespace e2e {
namespace {

// One delay unit, 31400 timer ticks.
constexpr std::uint64_t UNIT_NS = ticks_ns(31400);

struct decoded {
    int status = -1;
    std::string header; // "Board N: name (...)"
    std::vector<decoded_change> changes;
    std::string text;
};

// Runs `kvbench --decode path` and parses its change lines.
decoded decode(const std::string& path) {
    decoded d;
    const std::string cmd = std::string(kvbench_path()) + " --decode " + path + " 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return d;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) d.text += buf;
    const int st = pclose(p);
    d.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    d.header = d.text.substr(0, d.text.find('\n'));
    d.changes = parse_decoded_changes(d.text);
    return d;
}

// Value of input `key` just after time t, from the change list ("" before any).
std::string value_at(const decoded& d, unsigned key, std::uint64_t t) {
    std::string v;
    for (const auto& c : d.changes) {
        if (c.t_ns > t) break;
        if (c.key == key) v = c.value;
    }
    return v;
}

// Time of the last parallel-port write in the trace so far.
std::uint64_t last_write_ns(const std::string& trace_path) {
    std::vector<port_write> w;
    std::string error;
    EXPECT_TRUE(parse_trace(read_file(trace_path), w, error)) << error;
    std::uint64_t t = 0;
    for (const auto& e : w)
        if (e.addr != 0x40 && e.addr != 0x43) t = e.t_ns;
    return t;
}

// The keys of one action on sound i, and what the screen then shows.
std::vector<std::string> actions_for(std::uint16_t i, const kv::sound_rec& s) {
    const std::string k(1, static_cast<char>('0' + i));
    switch (s.kind) {
    case kv::ACT_TOGGLE: return {k, k};                       // on, then off again
    case kv::ACT_PULSE:
    case kv::ACT_BURST: return {k};
    case kv::ACT_SET:
        if (s.mask < 10) return {k + std::to_string(s.mask), k + "1"};
        return {k + std::to_string(s.mask) + "\r", k + "1234\r"};
    }
    return {};
}

class Oracle : public ::testing::TestWithParam<int> {};

TEST_P(Oracle, DecodedInputsMatchTheScreenAfterEveryAction) {
    const int b = GetParam();
    const kv::board_rec& br = kv::boards[static_cast<std::size_t>(b)];
    const std::string dir = scratch_dir();
    const std::string trace = dir + "/trace", vcd = dir + "/rec.vcd";
    pty_session s({"--sim", "--trace", trace, "--vcd", vcd});
    auto step = [&](const std::string& keys) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            s.type(keys.substr(i, 1));
            if (!s.wait_idle()) return false;
        }
        return true;
    };
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    ASSERT_TRUE(step(" ") && step(std::string(1, static_cast<char>('0' + b)))) << s.dump();

    // After each action: the time of its last write and the values on screen.
    struct checkpoint {
        std::string what;
        std::uint64_t t_ns;
        std::vector<std::string> screen;
    };
    std::vector<checkpoint> checks;
    auto snapshot = [&](const std::string& what) {
        checkpoint c{what, last_write_ns(trace), {}};
        for (std::uint16_t i = 0; i < br.count; ++i) {
            std::string v = s.text(7, 4 + i, 4);
            v.erase(0, v.find_first_not_of(' '));
            c.screen.push_back(v);
        }
        checks.push_back(c);
    };
    snapshot("board picked");
    for (std::uint16_t i = 0; i < br.count; ++i)
        for (const std::string& keys : actions_for(i, br.sounds[i])) {
            ASSERT_TRUE(step(keys)) << s.dump();
            snapshot(std::string(br.sounds[i].name) + " keys \"" + keys + "\"");
        }
    // Everything on at once, then the initialise key.
    for (std::uint16_t i = 0; i < br.count; ++i) {
        if (br.sounds[i].kind == kv::ACT_TOGGLE) {
            ASSERT_TRUE(step(std::string(1, static_cast<char>('0' + i)))) << s.dump();
        }
    }
    snapshot("every toggle on");
    ASSERT_TRUE(step("I")) << s.dump();
    snapshot("initialised");
    s.type("\x1b");
    ASSERT_EQ(s.wait_exit(), 0);

    for (const std::string& path : {trace, vcd}) {
        SCOPED_TRACE(path);
        const decoded d = decode(path);
        ASSERT_EQ(d.status, 0) << d.text;
        EXPECT_EQ(d.header.rfind("Board " + std::to_string(b) + ": " + br.name, 0), 0u) << d.header;
        for (const checkpoint& c : checks)
            for (std::uint16_t i = 0; i < br.count; ++i)
                EXPECT_EQ(value_at(d, i, c.t_ns), c.screen[i]) << "after " << c.what << ": " << br.sounds[i].name;
        // Every on-phase of a pulse lasts its hold; of a burst, the last one does.
        for (std::uint16_t i = 0; i < br.count; ++i) {
            const kv::sound_rec& so = br.sounds[i];
            if (so.kind != kv::ACT_PULSE && so.kind != kv::ACT_BURST) continue;
            std::vector<std::uint64_t> on_phases;
            std::uint64_t on = 0;
            for (const auto& c : d.changes) {
                if (c.key != i) continue;
                if (c.value == "1") on = c.t_ns;
                if (c.value == "0" && on != 0) {
                    on_phases.push_back(c.t_ns - on);
                    on = 0;
                }
            }
            ASSERT_FALSE(on_phases.empty()) << so.name;
            const std::uint64_t hold = so.hold * UNIT_NS;
            if (so.kind == kv::ACT_PULSE) {
                for (std::uint64_t p : on_phases) EXPECT_GE(p, hold) << so.name;
            } else {
                EXPECT_GE(on_phases.back(), hold) << so.name;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBoard, Oracle, ::testing::Range(0, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return "Board" + std::to_string(i.param); });

} // namespace
} // namespace e2e
