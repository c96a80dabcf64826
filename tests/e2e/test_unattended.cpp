// SPDX-License-Identifier: GPL-3.0-or-later
// Unattended runs (--run, --sweep) of the real program: with a terminal in a
// pty, and without one (setsid, standard input /dev/null). The decoder is the
// oracle for what went out; the step log is checked against the trace.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../src/catalog/catalog.h"
#include "kv_features.h"
#if KV_WITH_LISTEN
#include "listen/capture.h"
#endif
#include "pty_session.h"
#include "support/child.h"
#include "support/param_name.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr std::uint16_t LPT = 0x278;
constexpr std::uint64_t UNIT_NS = ticks_ns(31400);

std::uint64_t ns_of(const json& seconds) { return static_cast<std::uint64_t>(std::llround(seconds.get<double>() * 1e9)); }

using change = decoded_change;

// `kvbench --decode path --board N`: the change lines.
std::vector<change> decode(const std::string& path, int board) {
    const std::string cmd = std::string(kvbench_path()) + " --decode " + path + " --board " + std::to_string(board) + " 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    EXPECT_EQ(pclose(p), 0) << text;
    return parse_decoded_changes(text);
}

// The changes in (from, to], as key and value.
std::vector<change> window(const std::vector<change>& all, std::uint64_t from, std::uint64_t to) {
    std::vector<change> out;
    for (const change& c : all)
        if (c.t_ns > from && c.t_ns <= to) out.push_back(c);
    return out;
}

std::string show(const std::vector<change>& v) {
    std::string s;
    for (const change& c : v) s += std::to_string(c.key) + "=" + c.value + " ";
    return s;
}

std::vector<json> read_log(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        lines.push_back(j);
    }
    return lines;
}

// The first `n` bytes of a file (all of a shorter one).
std::string read_head(const std::string& path, std::size_t n) {
    std::string head(n, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(n));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// The whole lines within the first (`head`) or the last `n` bytes of a file.
std::string whole_lines(const std::string& path, std::size_t n, bool head) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(in.tellg());
    const std::size_t from = head || size <= n ? 0 : size - n;
    std::string text(std::min(n, size), '\0');
    in.seekg(static_cast<std::streamoff>(from));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (head) return text.substr(0, text.rfind('\n') + 1);
    return from == 0 ? text : text.substr(text.find('\n') + 1);
}

// A part of a trace made of whole lines.
std::vector<port_write> parse_lines(const std::string& text) {
    std::vector<port_write> w;
    std::string error;
    EXPECT_TRUE(parse_trace(text, w, error)) << error;
    return w;
}

std::vector<port_write> read_trace(const std::string& path) {
    std::vector<port_write> w;
    std::string error;
    EXPECT_TRUE(parse_trace(read_file(path), w, error)) << error;
    return w;
}

std::vector<port_write> lpt_writes(const std::vector<port_write>& trace) {
    std::vector<port_write> out;
    for (const port_write& w : trace)
        if (w.addr == LPT) out.push_back(w);
    return out;
}

bool has_write_at(const std::vector<port_write>& lpt, std::uint64_t t) {
    for (const port_write& w : lpt)
        if (w.t_ns == t) return true;
    return false;
}

std::string write_script(const std::string& dir, const std::string& text) {
    const std::string path = dir + "/steps.kvs";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The program without a terminal: its own session (no controlling terminal),
// standard input /dev/null, standard output and error into files.
struct headless {
    pid_t pid = -1;
    std::string out_path, err_path;

    // What the program inherits beyond the usual.
    struct start {
        std::vector<int> closed;  // standard descriptors closed
        std::vector<int> ignored; // signals ignored, as a script's `&` leaves SIGINT and SIGQUIT
        int pending = 0;          // a signal blocked and already raised: it arrives as the handlers come
    };
    headless(const std::string& dir, const std::vector<std::string>& args) : headless(dir, args, start{{}, {}, 0}) {}
    headless(const std::string& dir, const std::vector<std::string>& args, const start& how)
        : out_path(dir + "/out"), err_path(dir + "/err") {
        std::vector<std::string> argv_s{kvbench_path()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            kv::test::die_with_parent(parent);
            setsid();
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (int fd : {in, out, err})
                if (fd > 2) close(fd);
            for (int fd : how.closed) close(fd);
            for (int sig : how.ignored) signal(sig, SIG_IGN);
            if (how.pending != 0) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, how.pending);
                sigprocmask(SIG_BLOCK, &set, nullptr);
                raise(how.pending);
            }
            std::vector<char*> argv;
            for (std::string& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            char env0[] = "PATH=/usr/bin:/bin";
            char* envp[] = {env0, nullptr};
            execve(argv[0], argv.data(), envp);
            _exit(127);
        }
    }
    ~headless() {
        if (pid > 0) {
            kill(-pid, SIGKILL); // its group: it leads its own session
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit status, 128 + signal, or -1 when it is still running after `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) { return kv::test::wait_child(pid, limit); }
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
};

// Every kind of step on two boards, with a terminal: the decoder reads back
// exactly the script's actions, pulses last their hold, waits their length,
// and every time in the log is a time in the trace.
TEST(Unattended, ScriptOnTwoBoardsDecodesToItsActions) {
    const std::string dir = scratch_dir();
    const std::string trace = dir + "/trace", log = dir + "/log.jsonl";
    const std::string script = write_script(dir, R"(# every kind of step
board 0                  # Tread Storm
toggle 0                 # Tank Enable
fire 3                   # Tank Fire, a pulse
set 7 12                 # Tank Speed
fire "tank speed" 5      # a value input's own action takes a value
wait 200ms
init
board "Rear Turret"
fire Laser               # a burst
repeat 2 {
    fire 4               # Shield Bounce, a pulse without hold
}
toggle 1                 # Rumble
wait 0.1s
toggle "RUMBLE"
)");
    pty_session s({"--sim", "--trace", trace, "--log", log, "--run", script});
    ASSERT_EQ(s.wait_exit(), 0) << s.dump() << s.err();
    EXPECT_EQ(s.out(), "\n");
    EXPECT_EQ(s.cursor_row(), 25);
    EXPECT_EQ(s.text(7, 4 + 1, 4), "   0") << s.dump(); // Rumble off on the last screen

    const std::vector<json> steps = read_log(read_file(log));
    ASSERT_EQ(steps.size(), 15u);
    const char* actions[] = {"init", "toggle", "pulse", "set", "set", "wait", "init",
                             "init", "burst", "pulse", "pulse", "toggle", "wait", "toggle"};
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) EXPECT_EQ(steps[i]["action"], actions[i]) << i;
    EXPECT_EQ(steps.back()["status"], "done");
    EXPECT_EQ(steps.back()["exit"], 0);
    EXPECT_EQ(steps[1]["key"], "0");
    EXPECT_EQ(steps[1]["sound"], "Tank Enable");
    EXPECT_EQ(steps[1]["value"], 1);
    EXPECT_EQ(steps[4]["value"], 5);
    EXPECT_EQ(steps[8]["board"], 7);
    EXPECT_EQ(steps[8]["board_name"], "Rear Turret");

    const std::uint64_t switch_t = ns_of(steps[7]["t"]);
    const std::vector<change> b0 = window(decode(trace, 0), ns_of(steps[0]["end"]), switch_t - 1);
    const std::vector<change> want0 = {{0, 0, "1"}, {0, 3, "1"}, {0, 3, "0"}, {0, 7, "12"}, {0, 7, "5"}, {0, 0, "0"}, {0, 7, "0"}};
    EXPECT_EQ(b0, want0) << show(b0);
    const std::vector<change> b7 = window(decode(trace, 7), ns_of(steps[7]["end"]), UINT64_MAX);
    const std::vector<change> want7 = {{0, 2, "1"}, {0, 2, "0"}, {0, 2, "1"}, {0, 2, "0"}, {0, 2, "1"}, {0, 2, "0"},
                                       {0, 4, "1"}, {0, 4, "0"}, {0, 4, "1"}, {0, 4, "0"}, {0, 1, "1"}, {0, 1, "0"}};
    EXPECT_EQ(b7, want7) << show(b7);

    // Pulses at least their hold, on and off exactly when the board took them.
    const std::vector<port_write> lpt = lpt_writes(read_trace(trace));
    const struct {
        std::size_t step;
        unsigned key;
        std::uint64_t min_ns;
        const std::vector<change>* seen;
    } pulses[] = {{2, 3, UNIT_NS, &b0}, {8, 2, 9 * UNIT_NS, &b7}, {9, 4, 0, &b7}};
    for (const auto& p : pulses) {
        const json& st = steps[p.step];
        const std::uint64_t on = ns_of(st["on"]), off = ns_of(st["off"]);
        EXPECT_GE(off - on, p.min_ns) << st.dump();
        bool on_seen = false, off_seen = false;
        for (const change& c : *p.seen) {
            on_seen = on_seen || (c.key == p.key && c.value == "1" && c.t_ns == on);
            off_seen = off_seen || (c.key == p.key && c.value == "0" && c.t_ns == off);
        }
        EXPECT_TRUE(on_seen && off_seen) << st.dump() << "\n" << show(*p.seen);
    }
    // Every step that wrote starts at one of its writes; a wait writes nothing
    // and the next write comes at least its length after the last before it.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const json& st = steps[i];
        if (st["action"] != "wait") {
            EXPECT_TRUE(has_write_at(lpt, ns_of(st["t"]))) << st.dump();
            continue;
        }
        const std::uint64_t t = ns_of(st["t"]), length = ns_of(st["length"]);
        std::uint64_t before = 0, after = UINT64_MAX;
        for (const port_write& w : lpt) {
            if (w.t_ns <= t) before = w.t_ns;
            else if (after == UINT64_MAX) after = w.t_ns;
        }
        EXPECT_GE(after - before, length) << st.dump();
        EXPECT_GE(ns_of(st["end"]) - t, length) << st.dump();
    }
}

// One case per kind of fault: its line, nothing sent or recorded, the
// terminal untouched, status 2.
TEST(Unattended, CheckerRefusesAFaultyScriptBeforeAnything) {
    struct bad {
        const char* text;
        const char* where_what; // after "kvbench: FILE"
    };
    const bad cases[] = {
        {"board 0\nfrie 3\n", ":2: unknown step 'frie' (board, fire, toggle, set, init, wait, repeat)"},
        {"board 8\n", ":1: no board 8 (boards are 0 to 7)"},
        {"board \"Pinball\"\n", ":1: no board named \"Pinball\" (kvbench --list shows them)"},
        {"board 1\n\nfire 7\n", ":3: board 1 (Pod Grab) has no sound 7"},
        {"board 1\nfire \"Tank Fire\"\n", ":2: board 1 (Pod Grab) has no sound named \"Tank Fire\""},
        {"board 0\nset 7 16\n", ":2: value 16 is above the maximum 15 of \"Tank Speed\""},
        {"board 0\nset 0 x\n", ":2: 'x' is not a value (digits 0-9)"},
        {"board 0\nfire 7\n", ":2: \"Tank Speed\" needs a value: fire 7 N (0 to 15)"},
        {"board 0\nfire 3 1\n", ":2: 'fire' of \"Tank Fire\" takes no value"},
        {"board 0\n# pause\nwait 500\n", ":3: '500' is not a duration (e.g. 500ms or 2s, at most 24 hours)"},
        {"wait 25h\n", ":1: '25h' is not a duration (e.g. 500ms or 2s, at most 24 hours)"},
        {"fire 3\n", ":1: 'fire' before any 'board' line"},
        {"board 0\nrepeat 3 {\n fire 3\n", ":2: this block has no closing '}'"},
        {"board 0\n}\n", ":2: '}' without a block to close"},
        {"board 0\nrepeat 0 { fire 3 }\n", ":2: 'repeat' needs a count from 1 to 1000000, then '{'"},
        {"board 0\nrepeat 2 {\nboard 2\n}\n", ":2: this block starts on one board and ends on another; end it with 'board 0'"},
        {"board \"Tread Storm\nfire 3\n", ":1: a name in quotes has no closing quote"},
        {"board 0\ninit 3\n", ":2: 'init' takes nothing"},
        {"board 0\nset 7 99999999999999999999\n", ":2: value 99999999999999999999 is above the maximum 15 of \"Tank Speed\""},
        {"\xEF\xBB\xBF" "board 0\nfire 9\n", ":2: board 0 (Tread Storm) has no sound 9"},
        // Control bytes of the file are shown, not sent to the terminal.
        {"board \"\x1b[2J\"\n", ":1: no board named \"\\x1B[2J\" (kvbench --list shows them)"},
        // Bytes that are not UTF-8 (a Latin-1 name) and C1 controls, as the control characters are.
        {"board \"caf\xe9\"\n", ":1: no board named \"caf\\xE9\" (kvbench --list shows them)"},
        {"board \"a\xc2\x9b" "2Jb\xc3\xa9\"\n", ":1: no board named \"a\\xC2\\x9B2Jb\xc3\xa9\" (kvbench --list shows them)"},
        {"\x7f\x1b]0;x\x07 3\n", ":1: unknown step '\\x7F\\x1B]0;x\\x07' (board, fire, toggle, set, init, wait, repeat)"},
        // The first fault in the file, whatever finds it; real boards only; empty blocks.
        {"board 0\nfrie 3\nfire \"Tank\n", ":2: unknown step 'frie' (board, fire, toggle, set, init, wait, repeat)"},
        {"repeat 2 {\nboard 2\nfire 1\n}\n", ":1: this block starts without a board and ends on board 2; put 'board 2' before it"},
        {"board 0\ntoggle 0\nrepeat 1000000 {\nrepeat 1000000 {\n}\n}\n", ":4: this block has no steps"},
    };
    for (const bad& c : cases) {
        const std::string dir = scratch_dir();
        const std::string trace = dir + "/trace", log = dir + "/log";
        const std::string script = write_script(dir, c.text);
        pty_session s({"--sim", "--trace", trace, "--log", log, "--run", script});
        EXPECT_EQ(s.wait_exit(), 2) << c.text;
        EXPECT_EQ(s.err(), "kvbench: " + script + c.where_what + "\n") << c.text;
        EXPECT_EQ(s.out(), "");
        EXPECT_FALSE(std::filesystem::exists(trace)) << c.text;
        EXPECT_FALSE(std::filesystem::exists(log)) << c.text;
        for (const std::string& row : s.screen()) EXPECT_EQ(row, std::string(80, ' ')) << c.text << s.dump();
        EXPECT_FALSE(s.alt_screen_seen());
    }
    // Standard input is named as such; an unreadable file is one line too.
    const std::string dir = scratch_dir();
    headless h(dir, {"--sim", "--run", "/nonexistent/steps"});
    EXPECT_EQ(h.wait(), 2);
    EXPECT_EQ(h.err(), "kvbench: /nonexistent/steps: No such file or directory\n");
}

TEST(Unattended, ScriptFromStandardInputNamesItStdin) {
    const std::string dir = scratch_dir();
    const std::string cmd = "printf 'board 0\\nfire 9\\n' | setsid " + std::string(kvbench_path()) + " --sim --run - 2>" + dir + "/err";
    const int st = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 2);
    EXPECT_EQ(read_file(dir + "/err"), "kvbench: stdin:2: board 0 (Tread Storm) has no sound 9\n");
}

// A script typed at the terminal ends with one Ctrl-D, as any program's input does.
TEST(Unattended, ScriptTypedAtTheTerminalEndsWithOneCtrlD) {
    const std::string dir = scratch_dir();
    const std::string log = dir + "/log";
    pty_session s({"--sim", "--log", log, "--run", "-"});
    s.send_raw("board 2\ntoggle Thrust\n\x04");
    ASSERT_TRUE(s.wait_until([&] { return read_file(log).find("\"status\":\"done\"") != std::string::npos; })) << s.dump();
    EXPECT_EQ(s.wait_exit(), 0) << s.dump();
    EXPECT_NE(s.row(2).find("H E L I O N A U T"), std::string::npos) << s.dump();
}

// What the sweep must do to each input, as the decoder sees it.
std::vector<change> sweep_expected(const kv::board_rec& b) {
    std::vector<change> want;
    for (unsigned i = 0; i < b.count; ++i) {
        const kv::sound_rec& s = b.sounds[i];
        switch (s.kind) {
        case kv::ACT_BURST:
            for (int n = 0; n < 3; ++n) want.insert(want.end(), {{0, i, "1"}, {0, i, "0"}});
            break;
        case kv::ACT_PULSE:
        case kv::ACT_TOGGLE: want.insert(want.end(), {{0, i, "1"}, {0, i, "0"}}); break;
        case kv::ACT_SET: want.insert(want.end(), {{0, i, std::to_string(s.mask)}, {0, i, "0"}}); break;
        }
    }
    return want;
}

// A sweep of one board of each channel kind, without a terminal: the log on
// standard output, every sound alone in catalog order, as the decoder reads it.
class Sweep : public testing::TestWithParam<int> {};

TEST_P(Sweep, EverySoundAloneInCatalogOrderWithoutATerminal) {
    const int board = GetParam();
    const kv::board_rec& b = kv::boards[static_cast<std::size_t>(board)];
    const std::string dir = scratch_dir();
    const std::string trace = dir + "/trace";
    constexpr std::uint64_t DWELL_NS = 30'000'000, PAUSE_NS = 10'000'000;
    headless h(dir, {"--sim", "--trace", trace, "--sweep", std::to_string(board), "--dwell", "30ms", "--pause", "10ms"});
    ASSERT_EQ(h.wait(), 0) << h.err();
    // Standard output holds the log and nothing else.
    const std::vector<json> log = read_log(h.out());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["status"], "done");
    EXPECT_EQ(log.front()["action"], "init");
    // Nor a usage banner or key prompt on standard error: nobody is there to read them.
    EXPECT_EQ(h.err(), "");

    const std::vector<change> seen = window(decode(trace, board), ns_of(log.front()["end"]), UINT64_MAX);
    EXPECT_EQ(seen, sweep_expected(b)) << show(seen);
    // Each input stays on for its hold (a burst from its first edge to the
    // last off) or the dwell; the next sound starts a pause after the last.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        if (seen[i].key != seen[i + 1].key) {
            EXPECT_GE(seen[i + 1].t_ns - seen[i].t_ns, PAUSE_NS) << i;
            continue;
        }
        if (i > 0 && seen[i - 1].key == seen[i].key) continue; // inside a burst
        std::size_t last = i + 1;
        while (last + 1 < seen.size() && seen[last + 1].key == seen[i].key) ++last;
        const kv::sound_rec& s = b.sounds[seen[i].key];
        const std::uint64_t least = s.kind == kv::ACT_PULSE   ? s.hold * UNIT_NS
                                    : s.kind == kv::ACT_BURST ? (5 + s.hold) * UNIT_NS
                                                              : DWELL_NS;
        EXPECT_GE(seen[last].t_ns - seen[i].t_ns, least) << s.name;
    }
}

// Boards 0 (direct lines, CH_SR8_D0), 1 (CH_SR6), 2 (CH_SR8_D1, CH_SR16), 7 (the latch).
INSTANTIATE_TEST_SUITE_P(OneBoardOfEachChannelKind, Sweep, testing::Values(0, 1, 2, 7),
                         [](const testing::TestParamInfo<int>& i) { return "Board" + std::to_string(i.param); });

// Once and with --repeat: the sweep runs exactly what --print-script prints.
class PrintScript : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PrintScript, IsTheSweepAsARunScript) {
    const std::string dir = scratch_dir();
    const std::string script = dir + "/sweep.kvs";
    std::string passes;
    for (const std::string& a : GetParam()) passes += " " + a;
    ASSERT_EQ(WEXITSTATUS(std::system((std::string(kvbench_path()) + " --sweep 7 --dwell 20ms --pause 5ms --print-script" + passes +
                                       " >" + script).c_str())),
              0);
    const std::string t1 = dir + "/a", t2 = dir + "/b";
    std::vector<std::string> sweep{"--sim", "--trace", t1, "--sweep", "7", "--dwell", "20ms", "--pause", "5ms", "--log", dir + "/a.log"};
    sweep.insert(sweep.end(), GetParam().begin(), GetParam().end());
    headless a(dir, sweep);
    ASSERT_EQ(a.wait(), 0) << a.err();
    headless r(dir, {"--sim", "--trace", t2, "--run", script, "--log", dir + "/b.log"});
    ASSERT_EQ(r.wait(), 0) << r.err();
    const std::vector<json> la = read_log(read_file(dir + "/a.log")), lb = read_log(read_file(dir + "/b.log"));
    ASSERT_EQ(la.size(), lb.size());
    for (std::size_t i = 0; i < la.size(); ++i) EXPECT_EQ(la[i].value("action", ""), lb[i].value("action", "")) << i;
    std::vector<std::uint8_t> ba, bb;
    for (const port_write& w : lpt_writes(read_trace(t1))) ba.push_back(w.byte);
    for (const port_write& w : lpt_writes(read_trace(t2))) bb.push_back(w.byte);
    EXPECT_EQ(ba, bb);
    // No two sounds back to back, across passes too: after a sound's step,
    // the next sound's starts a pause later at the earliest.
    std::optional<std::uint64_t> last_end;
    for (const json& l : la) {
        if (!l.contains("action") || l["action"] == "wait" || l["action"] == "init") continue;
        if (last_end) {
            EXPECT_GE(ns_of(l["t"]), *last_end + 5'000'000) << l.dump();
        }
        last_end = ns_of(l["end"]);
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, PrintScript,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--repeat", "2"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& i) {
                             std::string words;
                             for (const std::string& w : i.param) words += w + " ";
                             return i.param.empty() ? std::string("Once") : kv::test::param_name(words);
                         });

// --loop prints as a block run until stopped, which a stop signal ends.
TEST(Unattended, PrintScriptOfALoopIsALoop) {
    const std::string dir = scratch_dir();
    const std::string script = dir + "/sweep.kvs";
    ASSERT_EQ(WEXITSTATUS(std::system((std::string(kvbench_path()) + " --sweep 7 --dwell 20ms --pause 5ms --print-script --loop >" +
                                       script).c_str())),
              0);
    EXPECT_NE(read_file(script).find("\nrepeat forever {\n"), std::string::npos) << read_file(script);
    headless r(dir, {"--sim", "--run", script, "--log", dir + "/log"});
    EXPECT_EQ(r.wait(std::chrono::milliseconds(300)), -1) << r.err(); // still running
    kill(r.pid, SIGTERM);
    EXPECT_EQ(r.wait(), 143) << r.err();
}

// SIGTERM in a wait and in a hold: the run ends at once, the off goes out,
// the board's reset is the last thing written, status 143, the log says so.
TEST(Unattended, SigtermInAWaitAndInAHoldResetsLast) {
    struct moment {
        const char* name;
        const char* script;
        int on_row; // a row whose value field reads "   1" when the signal may come
    };
    const moment moments[] = {
        {"wait", "board 7\ntoggle 1\nwait 20s\ntoggle 1\n", 4 + 1},
        {"hold", "board 7\nfire Hyperspace\nwait 20s\n", 4 + 5},
    };
    constexpr std::size_t RESET_WRITES = 24; // board 7: every latch address
    for (const moment& m : moments) {
        const std::string dir = scratch_dir();
        const std::string trace = dir + "/trace", log = dir + "/log";
        pty_session s({"--sim", "--trace", trace, "--log", log, "--run", write_script(dir, m.script)});
        ASSERT_TRUE(s.wait_until([&] { return s.text(7, m.on_row, 4) == "   1"; })) << m.name << s.dump();
        if (std::string(m.name) == "wait") {
            // The toggle's log line goes out just before the wait begins.
            ASSERT_TRUE(s.wait_until([&] { return read_file(log).find("\"toggle\"") != std::string::npos; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(s.wait_exit(), 143) << m.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << m.name;
        EXPECT_EQ(s.text(7, m.on_row, 4), "   0") << m.name << s.dump();

        const std::vector<port_write> all = read_trace(trace);
        const std::vector<port_write> lpt = lpt_writes(all);
        ASSERT_GE(lpt.size(), 2 * RESET_WRITES);
        for (std::size_t i = 0; i < RESET_WRITES; ++i)
            EXPECT_EQ(lpt[lpt.size() - RESET_WRITES + i].byte, lpt[i].byte) << m.name << " reset write " << i;
        // After the reset only the timer's restore.
        std::size_t n = 0;
        for (std::size_t i = all.size(); i > 0 && all[i - 1].addr != LPT; --i) ++n;
        EXPECT_EQ(n, 3u) << m.name;

        const std::vector<json> lines = read_log(read_file(log));
        ASSERT_GE(lines.size(), 3u);
        const json& end = lines.back();
        EXPECT_EQ(end["status"], "stopped");
        EXPECT_EQ(end["by"], "SIGTERM");
        EXPECT_EQ(end["signal"], SIGTERM);
        EXPECT_EQ(end["exit"], 143);
        if (std::string(m.name) == "hold") {
            // The stopped pulse is logged with its off, sent early.
            const json& pulse = lines[lines.size() - 2];
            EXPECT_EQ(pulse["action"], "pulse");
            EXPECT_LT(ns_of(pulse["off"]) - ns_of(pulse["on"]), 34 * UNIT_NS);
        } else {
            const json& wait = lines[lines.size() - 2];
            EXPECT_EQ(wait["action"], "wait");
            EXPECT_LT(ns_of(wait["end"]) - ns_of(wait["t"]), 20'000'000'000ull);
        }
    }
}

// Without a terminal too: the stop's line ends the log on standard output.
// Each stop signal ends a run whose steps send nothing for a long time and
// one that never waits, the board reset last and the log's end line written.
TEST(Unattended, EveryStopSignalEndsARunThatSendsNothingOrNeverWaits) {
    const char* scripts[] = {"board 0\ntoggle 0\nrepeat 1000000 {\nrepeat 1000000 {\nwait 0ms\n}\n}\n",
                             "board 0\nrepeat forever {\ntoggle 0\n}\n"};
    const struct {
        int sig;
        const char* name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (const char* text : scripts) {
        for (const auto& sg : signals) {
            const std::string dir = scratch_dir();
            const std::string trace = dir + "/trace", log = dir + "/log";
            headless h(dir, {"--sim", "--trace", trace, "--log", log, "--run", write_script(dir, text)});
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Only the log's head: a run that never waits writes it faster than a starved poll could reread it.
            while (read_head(log, 4096).find("\"toggle\"") == std::string::npos && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(kill(h.pid, sg.sig), 0);
            ASSERT_EQ(h.wait(std::chrono::milliseconds(5000)), 128 + sg.sig) << sg.name << " " << text << h.err();
            // The files' ends only: a run that never waits fills them faster than they could be read whole.
            const std::vector<json> first = read_log(whole_lines(log, 4096, true));
            const std::vector<json> last = read_log(whole_lines(log, 4096, false));
            ASSERT_FALSE(first.empty());
            ASSERT_FALSE(last.empty());
            EXPECT_EQ(last.back()["by"], sg.name);
            // The reset is the last thing on the port: the byte the first one left.
            const std::uint64_t init_end = ns_of(first.front()["end"]);
            std::optional<std::uint8_t> reset;
            for (const port_write& w : lpt_writes(parse_lines(whole_lines(trace, 1 << 16, true))))
                if (w.t_ns <= init_end) reset = w.byte;
            ASSERT_TRUE(reset);
            const std::vector<port_write> end = lpt_writes(parse_lines(whole_lines(trace, 4096, false)));
            ASSERT_FALSE(end.empty());
            EXPECT_EQ(end.back().byte, *reset) << sg.name << " " << text;
        }
    }
}

TEST(Unattended, SigtermInAHoldWithoutATerminal) {
    const std::string dir = scratch_dir();
    const std::string trace = dir + "/trace";
    headless h(dir, {"--sim", "--trace", trace, "--run", write_script(dir, "board 7\nfire Hyperspace\nwait 20s\n")});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.out().find("\"init\"") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Inside the 0.89 s hold that starts right after the board's reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(h.pid, SIGTERM), 0);
    EXPECT_EQ(h.wait(std::chrono::milliseconds(5000)), 143);
    const std::vector<json> lines = read_log(h.out());
    ASSERT_EQ(lines.size(), 3u) << h.out();
    EXPECT_EQ(lines[1]["action"], "pulse");
    EXPECT_LT(ns_of(lines[1]["off"]) - ns_of(lines[1]["on"]), 34 * UNIT_NS);
    EXPECT_EQ(lines[2]["status"], "stopped");
    EXPECT_EQ(lines[2]["exit"], 143);
    // The reset is the last thing on the port: Hyperspace off again.
    const std::vector<port_write> lpt = lpt_writes(read_trace(trace));
    ASSERT_GE(lpt.size(), 48u);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(lpt[lpt.size() - 24 + i].byte, lpt[i].byte) << i;
}

// ESC with a terminal stops the run at once through the quit path too.
TEST(Unattended, EscapeStopsARunInAWait) {
    const std::string dir = scratch_dir();
    const std::string log = dir + "/log";
    pty_session s({"--sim", "--log", log, "--run", write_script(dir, "board 2\ntoggle Thrust\nwait 20s\n")});
    ASSERT_TRUE(s.wait_until([&] { return read_file(log).find("\"toggle\"") != std::string::npos; })) << s.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.press(key::escape);
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.text(7, 4 + 2, 4), "   0") << s.dump();
    const std::vector<json> lines = read_log(read_file(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["status"], "stopped");
    EXPECT_EQ(lines.back()["by"], "ESC");
}

// Hands-free on a terminal: the board screen shows the sweep, no key is needed.
TEST(Unattended, SweepOnATerminalNeedsNoKey) {
    const std::string dir = scratch_dir();
    const std::string log = dir + "/sweep.jsonl";
    pty_session s({"--sim", "--sweep", "1", "--dwell", "20ms", "--pause", "5ms", "--log", log});
    ASSERT_TRUE(s.wait_until([&] { return s.row(2).find("P O D   G R A B") != std::string::npos; })) << s.dump();
    EXPECT_EQ(s.wait_exit(), 0) << s.dump();
    const std::vector<json> lines = read_log(read_file(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["status"], "done");
    EXPECT_EQ(s.err().find("Press any key"), std::string::npos);
}

// --sweep without a board: the menu comes at once (no key wait before it),
// the key picks the board, the sweep runs; without a terminal it is refused.
// On a terminal a sweep says which step of how many runs, the time left,
// and that ESC stops it; ESC does.
TEST(Unattended, SweepOnATerminalShowsItsProgressAndEscapeStopsIt) {
    pty_session s({"--sim", "--sweep", "0", "--dwell", "300ms", "--pause", "300ms"});
    ASSERT_TRUE(s.wait_until([&] { return s.row(24).find("Step 3 of 24, ") != std::string::npos; })) << s.dump();
    EXPECT_NE(s.row(24).find(" left; ESC stops"), std::string::npos) << s.dump();
    ASSERT_TRUE(s.wait_until([&] { return s.row(24).find("Step 5 of 24, ") != std::string::npos; })) << s.dump();
    s.type("\x1b");
    EXPECT_EQ(s.wait_exit(), 0) << s.dump();
}

TEST(Unattended, SweepWithoutABoardPicksItFromTheMenu) {
    const std::string dir = scratch_dir();
    const std::string log = dir + "/log";
    pty_session s({"--sim", "--sweep", "--dwell", "10ms", "--pause", "5ms", "--log", log});
    ASSERT_TRUE(s.wait_idle()) << s.dump();
    EXPECT_EQ(s.text(3, 13, 21), "Choose a sound board:") << s.dump();
    s.type("5");
    EXPECT_EQ(s.wait_exit(), 0) << s.dump();
    const std::vector<json> lines = read_log(read_file(log));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front()["board"], 5);
    EXPECT_EQ(lines.back()["status"], "done");

    headless h(dir, {"--sim", "--sweep"});
    EXPECT_EQ(h.wait(), 2);
    EXPECT_EQ(h.err(), "kvbench: --sweep without a board picks it from the menu, which needs a terminal; give it: --sweep N\n");
    EXPECT_EQ(h.out(), "");
}

#if KV_WITH_LISTEN
// `seconds` of silence at 48 kHz, to listen to.
std::string write_silence(const std::string& path, int seconds) {
    kv::audio_take t;
    t.rate = 48000;
    t.samples.assign(static_cast<std::size_t>(48000 * seconds), 0);
    std::string error;
    EXPECT_TRUE(kv::write_wav(path, t, error)) << error;
    return path;
}
#endif

#if KV_WITH_SERVE
// Where descriptor `fd` of process `pid` leads.
std::string fd_target(pid_t pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}
#endif

// Standard input, output or error closed at start: no file the run opens
// takes its number, so a trace stays a trace, a log a log.
TEST(Unattended, ClosedStandardDescriptorsBecomeNoFileOpenedLater) {
    const std::vector<int> closings[] = {{1}, {2}, {0}, {0, 1, 2}};
    for (const std::vector<int>& closed : closings) {
        const std::string dir = scratch_dir();
        const std::string what = "closed " + std::to_string(closed.front()) + (closed.size() > 1 ? "+" : "");
        const std::string script = write_script(dir, "board 0\nfire 3\n");
        headless h(dir, {"--sim", "--run", script, "--trace", dir + "/t1.txt", "--vcd", dir + "/v.vcd"}, {closed, {}, 0});
        ASSERT_EQ(h.wait(), 0) << what << h.err();
        const std::vector<port_write> lpt = lpt_writes(read_trace(dir + "/t1.txt"));
        EXPECT_FALSE(lpt.empty()) << what;
        EXPECT_EQ(read_file(dir + "/t1.txt").find('{'), std::string::npos) << what << ": a step line in the trace";
        EXPECT_EQ(read_file(dir + "/v.vcd").rfind("$", 0), 0u) << what;
        const std::string v = read_file(dir + "/v.vcd");
        EXPECT_EQ(v.find("\"action\""), std::string::npos) << what;
        EXPECT_EQ(v.find("Use: KVBENCH"), std::string::npos) << what;
    }
#if KV_WITH_SERVE
    // Served, the page's address and token go to no file that is not the token file.
    const std::string dir = scratch_dir();
    headless h(dir, {"--sim", "--serve", "0", "--log", dir + "/page.jsonl"}, {{1}, {}, 0});
    // Started once its log is open (a served run prints no usage banner).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(dir + "/page.jsonl") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fd_target(h.pid, 1), "/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(h.pid, SIGTERM), 0);
    EXPECT_EQ(h.wait(), 143) << h.err();
    const std::string log = read_file(dir + "/page.jsonl");
    EXPECT_EQ(log.find("token"), std::string::npos) << log;
    for (const json& l : read_log(log)) EXPECT_TRUE(l.is_object());
#endif
}

#if KV_WITH_LISTEN
// The end line is written last, from the final status: standard output
// refusing the listening table, a signal in the listening tail.
TEST(Unattended, TheLogsEndLineIsTheFinalStatus) {
    const std::string dir = scratch_dir();
    const std::string script = write_script(dir, "board 0\nwait 100ms\n");
    const std::string wav = write_silence(dir + "/in.wav", 30);
    {
        const std::string cmd = "cd " + dir + " && setsid " + std::string(kvbench_path()) + " --sim --run " + script +
                                " --listen wav:" + wav + " --lead-in 100ms --log l </dev/null >/dev/full 2>e";
        const int st = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1) << read_file(dir + "/e");
        const std::vector<json> lines = read_log(read_file(dir + "/l"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["exit"], 1);
    }
    headless h(dir, {"--sim", "--run", script, "--listen", "wav:" + wav, "--lead-in", "3s", "--log", dir + "/l2"});
    // The lead-in's and the script's wait lines: the steps are over and the tail has begun.
    const auto waits = [&] {
        const std::string log = read_file(dir + "/l2");
        int n = 0;
        for (std::size_t at = log.find("\"wait\""); at != std::string::npos; at = log.find("\"wait\"", at + 1)) ++n;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (waits() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(waits(), 2) << h.err();
    ASSERT_EQ(kill(h.pid, SIGTERM), 0);
    EXPECT_EQ(h.wait(), 143) << h.err();
    const std::vector<json> lines = read_log(read_file(dir + "/l2"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["status"], "stopped") << lines.back();
    EXPECT_EQ(lines.back()["by"], "SIGTERM") << lines.back();
    EXPECT_EQ(lines.back()["exit"], 143);
}
#endif

// A stop that is there as the run begins (here: raised while blocked, so it
// arrives with the handlers, before the first step): the outputs are open,
// so the board the run is for gets its reset, and the timer its restore.
TEST(Unattended, AStopBeforeTheFirstStepStillResetsTheBoard) {
    const std::string ref = scratch_dir();
    headless once(ref, {"--sim", "--run", write_script(ref, "board 2\n"), "--trace", ref + "/t"});
    ASSERT_EQ(once.wait(), 0) << once.err();
    const std::vector<port_write> both = lpt_writes(read_trace(ref + "/t")); // the pick's reset and the quit's
    ASSERT_FALSE(both.empty());
    const std::vector<port_write> reset(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(both.size() / 2));
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string dir = scratch_dir();
        headless h(dir, {"--sim", "--run", write_script(dir, "wait 10ms\nboard 2\nfire 3\nwait 5s\n"), "--trace",
                         dir + "/t", "--log", dir + "/l"},
                   {{}, {}, sig});
        ASSERT_EQ(h.wait(), 128 + sig) << h.err();
        const std::vector<port_write> all = read_trace(dir + "/t");
        const std::vector<port_write> lpt = lpt_writes(all);
        ASSERT_EQ(lpt.size(), reset.size()) << "not one reset";
        for (std::size_t i = 0; i < lpt.size(); ++i) EXPECT_EQ(lpt[i].byte, reset[i].byte) << i;
        std::size_t after = 0;
        for (std::size_t i = all.size(); i > 0 && all[i - 1].addr != LPT; --i) ++after;
        EXPECT_EQ(after, 3u) << "the timer's restore comes last";
        const std::vector<json> lines = read_log(read_file(dir + "/l"));
        ASSERT_EQ(lines.size(), 1u) << read_file(dir + "/l");
        EXPECT_EQ(lines.back()["status"], "stopped");
        EXPECT_EQ(lines.back()["signal"], sig);
    }
}

// A recording cut short (a full disk) ends the run as a full step log does:
// at once, saying so, with the board's reset last on the other recording.
TEST(Unattended, ARecordingCutShortEndsTheRunWithTheReset) {
    struct stat st{};
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
    for (const bool trace_full : {true, false}) {
        const std::string dir = scratch_dir();
        const std::string script = write_script(dir, "board 0\nrepeat forever {\ntoggle 0\nwait 10ms\n}\n");
        const std::string trace = trace_full ? "/dev/full" : dir + "/t", vcd = trace_full ? dir + "/v.vcd" : "/dev/full";
        headless h(dir, {"--sim", "--run", script, "--trace", trace, "--vcd", vcd, "--log", dir + "/l"});
        ASSERT_EQ(h.wait(std::chrono::milliseconds(10000)), 1) << "the run went on without its recording\n" << h.err();
        EXPECT_NE(h.err().find(std::string("kvbench: the ") + (trace_full ? "trace" : "VCD") +
                               " file /dev/full is incomplete: No space left on device"),
                  std::string::npos)
            << h.err();
        const std::vector<json> lines = read_log(read_file(dir + "/l"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["by"], "lost output");
        EXPECT_EQ(lines.back()["exit"], 1);
        // The reset is the last thing on the port: the byte the first one left.
        // A VCD refused from its header on ends the run before its first step.
        const std::uint64_t init_end = lines.size() > 1 ? ns_of(lines.front()["end"]) : UINT64_MAX;
        std::vector<std::pair<std::uint64_t, std::uint8_t>> changes;
        if (trace_full) {
            for (const auto& c : parse_vcd_changes(read_file(vcd))) changes.emplace_back(c.first, c.second);
        } else {
            for (const port_write& w : lpt_writes(read_trace(trace))) changes.emplace_back(w.t_ns, w.byte);
        }
        ASSERT_FALSE(changes.empty());
        std::optional<std::uint8_t> reset;
        for (const auto& [t, b] : changes)
            if (t <= init_end) reset = b;
        ASSERT_TRUE(reset);
        EXPECT_EQ(changes.back().second, *reset) << (trace_full ? "VCD" : "trace");
    }
}

// SIGINT and SIGQUIT inherited as ignored (a job a script starts with &)
// stay ignored, as the shell meant: the terminal's ^C is not for the job.
// SIGTERM still stops it, with the reset.
TEST(Unattended, StopSignalsInheritedAsIgnoredStayIgnored) {
    const std::string dir = scratch_dir();
    headless h(dir, {"--sim", "--run", write_script(dir, "board 0\ntoggle 0\nwait 20s\n"), "--log", dir + "/l"},
               {{}, {SIGINT, SIGQUIT}, 0});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(dir + "/l").find("\"toggle\"") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(kill(h.pid, SIGINT), 0);
    ASSERT_EQ(kill(h.pid, SIGQUIT), 0);
    EXPECT_EQ(h.wait(std::chrono::milliseconds(300)), -1) << "ended by an ignored signal";
    ASSERT_EQ(kill(h.pid, SIGTERM), 0);
    EXPECT_EQ(h.wait(), 143);
    const std::vector<json> lines = read_log(read_file(dir + "/l"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["by"], "SIGTERM");
}

// /dev/null keeps nothing: any outputs may share it, standard output on it included.
TEST(Unattended, DevNullIsSharedEvenAsStandardOutput) {
    const std::string dir = scratch_dir();
    const std::string script = write_script(dir, "board 0\nfire 3\n");
    for (const char* outputs : {"--trace /dev/null --log /dev/null", "--trace - --vcd /dev/null --log /dev/null",
                                "--trace /dev/null --vcd /dev/null"}) {
        const std::string cmd = "cd " + dir + " && setsid " + std::string(kvbench_path()) + " --sim --run " + script + " " +
                                outputs + " </dev/null >/dev/null 2>e";
        const int st = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << outputs << ": " << read_file(dir + "/e");
    }
}

} // namespace
} // namespace e2e
