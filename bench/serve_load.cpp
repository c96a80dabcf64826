// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page's server under load and at rest, over loopback only:
//   - latency: a command on one page to its step on that page and on a second;
//   - the load run: 16 pages sending commands as fast as the rate limit
//     allows for a bounded time, the board model (the decoded trace) checked
//     against the last state, the step log against the steps the pages saw,
//     then SIGTERM: every page told and the board reset, timed;
//   - an idle server's CPU and wake-ups with no page, an idle page and a
//     page's heartbeat;
//   - a request with the token behind 24 slow strangers; the end with a page
//     that never answers the close;
//   - memory with 16 pages.
// Usage: kv_serve_bench KVBENCH [LOAD_SECONDS [load]]; "load": the load run
// only (the ctest serve.load). Exits 1 when the load run's checks fail.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/served.h"

namespace {

using namespace std::chrono_literals;
using kv::test::served_kvbench;
using kv::test::ws_client;
using steady = std::chrono::steady_clock;

// The pid in the name keeps the files of two benches running at once apart.
std::string tmp(const char* name) { return "/tmp/kv_serve_bench_" + std::to_string(getpid()) + "_" + name; }

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value because it sorts it. Picks the nearest sample without interpolating:
// with 400 samples and p 0.99 the index is 0.99 * 399 + 0.5 = 395.51, cut to 395, the fifth
// largest; p 1.0 gives the maximum. No samples give 0, which in the printed table looks like a
// time of zero.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Opens a page and shows the token, then waits for the hello, so a page handed back has been let
// in by the server. Null when the connection fails or no hello comes within 2 s; callers must test
// for it.
std::unique_ptr<ws_client> page(const served_kvbench& kv) {
    auto c = std::make_unique<ws_client>(kv.port(), "http://127.0.0.1");
    if (!c->connected()) return nullptr;
    // The raw string stops just after an opening quote, so the token lands inside the quotes:
    // token abc gives {"token":"abc"}. It is not escaped on the way.
    c->send(R"({"token":")" + kv.token() + "\"}");
    if (c->wait_for(R"("type":"hello")", 2s) < 0) return nullptr;
    return c;
}

// Context switches (each a wake-up or a preemption) and CPU ticks of every thread of `pid`.
struct usage {
    long long switches = 0;
    long long ticks = 0;
    long long rss_kb = 0;
};
// The switches are summed over the threads alive now, while the ticks come from the process's own
// stat and still include threads that have ended. Both only grow while the threads stay the same,
// so a rate is the difference of two readings; the memory figure stands by itself.
usage usage_of(pid_t pid) {
    usage u;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream st(dir + "/" + e->d_name + "/status");
            for (std::string line; std::getline(st, line);) {
                // Both names are matched at the start of the line, since the first is also the
                // tail of the second; a plain search would not tell them apart.
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    u.switches += std::stoll(line.substr(line.find(':') + 1));
            }
        }
        closedir(d);
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name is field 2, in parentheses, and may itself hold spaces or a parenthesis.
    // Reading therefore starts two characters after the last one: "42 (a b) S 1" leaves "S 1",
    // whose first word is field 3.
    std::istringstream f(s.substr(s.rfind(')') + 2));
    std::string field;
    // Counting from 3, fields 14 and 15 are the user and the system time in clock ticks.
    for (int i = 3; i <= 15 && f >> field; ++i)
        if (i == 14 || i == 15) u.ticks += std::stoll(field);
    // The number follows the six characters of the label; stoll skips the blanks before it and
    // stops at the unit.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stoll(line.substr(6));
    return u;
}

struct idle_figures {
    double wakeups_per_s, cpu_percent;
};
// Blocks for the whole span between two readings. With 100 ticks a second, 10 switches and 5 ticks
// over 10 s come out as 1 wake-up a second and 0.5 % CPU. The bench's own threads are in another
// process and do not count.
idle_figures idle_for(pid_t pid, std::chrono::seconds span) {
    const usage a = usage_of(pid);
    std::this_thread::sleep_for(span);
    const usage b = usage_of(pid);
    const double s = static_cast<double>(span.count());
    return {static_cast<double>(b.switches - a.switches) / s,
            100.0 * static_cast<double>(b.ticks - a.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / s};
}

// The decoder's value of each of the board's inputs at the end of `trace`,
// its reset left out: the changes up to time `until` (seconds).
std::map<std::string, int> decoded_at(const std::string& kvbench, const std::string& trace, double until) {
    std::map<std::string, int> v;
    // If the decoder can't be started the map stays empty, which the load run's check reads as
    // every input at 0.
    FILE* p = popen((kvbench + " --decode " + trace + " --board 3").c_str(), "r");
    if (p == nullptr) return v;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        // The timed changes end where the final section starts; what follows is not read.
        if (std::strncmp(line, "Final", 5) == 0) break;
        // "  TIME  KEY  NAME (words)  VALUE"
        std::istringstream l(line);
        std::vector<std::string> words;
        for (std::string w; l >> w;) words.push_back(w);
        // Keeps only lines of at least four words whose first has a decimal point, which drops
        // headings and blank lines.
        if (words.size() < 4 || words[0].find('.') == std::string::npos) continue;
        // A later change overwrites an earlier one, so each key ends with its last value up to
        // `until`. The name may be several words, hence the value is taken from the back: "0.25 2
        // Some name 1" sets key "2" to 1.
        if (std::stod(words[0]) <= until) v[words[1]] = std::stoi(words.back());
    }
    pclose(p);
    return v;
}

// One line of the final table, all text; a goal of "-" prints none.
struct row {
    std::string what, figure, goal;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kv_serve_bench KVBENCH [LOAD_SECONDS [load]]\n");
        return 2;
    }
    const std::string exe = argv[1];
    // Text that is not a number reads as 0 and is raised to 1 second.
    const int load_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const bool load_only = argc > 3 && std::string(argv[3]) == "load";
    std::vector<row> rows;
    // Cleared only by the exit status of the hung page's server and by the load run's checks. The
    // measured times are printed beside their goals but do not change the bench's exit status.
    bool ok = true;

    // 1. Idle: no page, then one idle page; latency; memory with 16 pages.
    if (!load_only) {
        served_kvbench kv(exe, {"--sim"}, tmp("idle.err"));
        if (!kv.ok()) {
            std::fprintf(stderr, "kv_serve_bench: kvbench --serve did not start\n");
            return 1;
        }
        // Lets the start-up work settle, so that it is not counted as idle activity.
        std::this_thread::sleep_for(1s);
        // Read before the first page connects: the memory baseline for the row with 16 pages.
        const usage bare = usage_of(kv.pid());
        std::fprintf(stderr, "kv_serve_bench: idle server, no page (10 s)...\n");
        const idle_figures none = idle_for(kv.pid(), 10s);
        auto a = page(kv);
        auto b = page(kv);
        if (!a || !b) return 1;
        // The toggles timed further down act on this board; it is not chosen again. The second
        // page waits for the change too, then goes, which leaves one page for the next idle
        // figure.
        a->send(R"({"cmd":"board","board":3})");
        b->wait_for(R"("board":3)", 2s);
        std::this_thread::sleep_for(500ms);
        b.reset();
        std::fprintf(stderr, "kv_serve_bench: idle server, one idle page (10 s)...\n");
        const idle_figures one = idle_for(kv.pid(), 10s);
        // As a visible page does: its heartbeat every 5 s, each answered.
        std::fprintf(stderr, "kv_serve_bench: idle server, one page with its heartbeat (20 s)...\n");
        std::atomic<bool> beating{true};
        // This thread sends on `a` while the main thread only measures; it is joined before `a` is
        // used again.
        std::thread heart([&] {
            // The beats follow a fixed schedule, at 0, 5, 10 and 15 s: four in the 20 s span, the
            // goal of 0.2 a second. The wait between them is cut into 50 ms slices so that the
            // join does not take up to 5 s.
            for (auto next = steady::now(); beating; next += 5s) {
                a->send(R"({"type":"ping"})");
                while (beating && steady::now() < next + 5s) std::this_thread::sleep_for(50ms);
            }
        });
        const idle_figures beat = idle_for(kv.pid(), 20s);
        beating = false;
        heart.join();
        // Four characters of the text are kept, cut and not rounded: 0.200000 shows as 0.20.
        rows.push_back({"idle server, no page: wake-ups / CPU", std::to_string(none.wakeups_per_s).substr(0, 4) + " /s, " +
                                                              std::to_string(none.cpu_percent).substr(0, 4) + " %", "0 /s"});
        rows.push_back({"idle server, one idle page: wake-ups / CPU", std::to_string(one.wakeups_per_s).substr(0, 4) + " /s, " +
                                                                    std::to_string(one.cpu_percent).substr(0, 4) + " %", "0 /s"});
        rows.push_back({"idle server, one page's heartbeat every 5 s: wake-ups / CPU",
                        std::to_string(beat.wakeups_per_s).substr(0, 4) + " /s, " + std::to_string(beat.cpu_percent).substr(0, 4) + " %",
                        "0.2 /s"});

        std::fprintf(stderr, "kv_serve_bench: command to step, 400 toggles...\n");
        b = page(kv);
        std::vector<double> own, other;
        for (int i = 0; i < 400; ++i) {
            // Noted before the command goes out and handed to the waits below, so a step that
            // arrives while the POST is still being answered is still found.
            const std::size_t fa = a->count(), fb = b->count();
            const std::string id = "L" + std::to_string(i);
            // Sent as a POST, one write: civetweb's WebSocket client writes a
            // frame in two, which Nagle holds for the server's delayed ACK.
            const auto t0 = steady::now();
            kv::test::http(kv.port(), "POST", "/api/command", kv.token(), R"({"cmd":"toggle","key":"2","id":")" + id + "\"}");
            // The closing quote is part of the mark, so L1 does not match L10.
            const std::string mark = "\"id\":\"" + id + "\"";
            // A step not seen within 2 s leaves no sample, so the percentiles cover only the
            // toggles that arrived.
            if (a->wait_for(mark, 2s, fa) < 0) continue;
            // The time includes the whole POST, since its response is read before the wait starts.
            own.push_back(ms(steady::now() - t0));
            // The pages are waited for in turn, so the second page's time is at least the first's,
            // even when its step came earlier.
            if (b->wait_for(mark, 2s, fb) < 0) continue;
            other.push_back(ms(steady::now() - t0));
            std::this_thread::sleep_for(55ms); // under the rate limit
        }
        char f[128];
        std::snprintf(f, sizeof f, "%.3f / %.3f ms", percentile(own, 0.5), percentile(own, 0.99));
        rows.push_back({"command (POST) to its step on a page, p50 / p99 (the write comes before)", f, "-"});
        std::snprintf(f, sizeof f, "%.3f ms (max %.3f)", percentile(other, 0.99), percentile(other, 1.0));
        rows.push_back({"command to the step on a second page, p99", f, "50 ms"});
        // Both pages go first, so that the memory figure is for the 16 opened next.
        a.reset();
        b.reset();

        std::vector<std::unique_ptr<ws_client>> pages;
        for (int i = 0; i < 16; ++i)
            if (auto p = page(kv)) pages.push_back(std::move(p));
        std::this_thread::sleep_for(500ms);
        const usage full = usage_of(kv.pid());
        std::snprintf(f, sizeof f, "%lld KiB (%lld with none)", full.rss_kb, bare.rss_kb);
        rows.push_back({"memory (RSS) with " + std::to_string(pages.size()) + " pages", f, "-"});
        pages.clear();

        // Strangers that dribble a request in and reconnect when cut, 24 at
        // once: how long a request with the token waits behind them.
        std::fprintf(stderr, "kv_serve_bench: a request with the token behind 24 slow strangers...\n");
        std::atomic<bool> slow_on{true};
        std::vector<std::thread> slow;
        // Even numbers play the silent WebSocket and odd ones the slow request, 12 of each.
        // Everything but `i` and the port is captured by reference, so the threads must be joined
        // before this block ends.
        for (int i = 0; i < 24; ++i)
            slow.emplace_back([&, i, port = kv.port()] {
                while (slow_on) {
                    if (i % 2 == 0) {
                        // A WebSocket that never shows the token.
                        ws_client stranger(port, "http://127.0.0.1");
                        // The wait is itself the pause: up to 40 of 50 ms, about 2 s, unless the
                        // server closes first or the run is over. Then the stranger connects anew.
                        for (int k = 0; k < 40 && slow_on && !stranger.wait_closed(50ms); ++k) {
                        }
                        continue;
                    }
                    // A request a byte at a time.
                    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in at{};
                    at.sin_family = AF_INET;
                    at.sin_port = htons(static_cast<std::uint16_t>(port));
                    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    // The request line is sent whole, but the blank line that would end the
                    // headers never follows, so the request stays incomplete for as long as the
                    // server keeps it.
                    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
                        (void)!send(fd, "GET /api/state HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
                        // When the server has cut the connection, MSG_NOSIGNAL turns the send into
                        // an error that ends the loop; without it SIGPIPE would kill the bench.
                        for (int k = 0; k < 40 && slow_on && send(fd, "X", 1, MSG_NOSIGNAL) == 1; ++k)
                            std::this_thread::sleep_for(50ms);
                    }
                    close(fd);
                }
            });
        // Gives the strangers time to take their places before the first timed request.
        std::this_thread::sleep_for(1s);
        std::vector<double> waits;
        for (int i = 0; i < 40; ++i) {
            const auto t0 = steady::now();
            // Only a 200 leaves a sample; the row also says how many of the 40 there were.
            if (kv::test::http(kv.port(), "GET", "/api/state", kv.token()).status == 200) waits.push_back(ms(steady::now() - t0));
            std::this_thread::sleep_for(50ms);
        }
        // Must come before the joins: the strangers loop until they see it.
        slow_on = false;
        for (std::thread& t : slow) t.join();
        std::snprintf(f, sizeof f, "%.3f / %.3f ms, %zu of 40 answered", percentile(waits, 0.5), percentile(waits, 1.0), waits.size());
        rows.push_back({"GET with the token behind 24 slow strangers, p50 / max", f, "no seconds"});
        kv.stop(SIGTERM);
    }

    // The end with a page that never answers the close (it reads nothing).
    if (!load_only) {
        served_kvbench kv(exe, {"--sim"}, tmp("hung.err"));
        if (!kv.ok()) return 1;
        auto hung = page(kv);
        if (!hung) return 1;
        // Has to come before the signal, so that the server's close finds nobody reading.
        hung->stop_reading();
        std::this_thread::sleep_for(200ms);
        const auto t0 = steady::now();
        kv.signal(SIGTERM);
        const int status = kv.wait_exit(5s);
        char f[96];
        std::snprintf(f, sizeof f, "exit %d in %.1f ms", status, ms(steady::now() - t0));
        rows.push_back({"SIGTERM with a page that never answers the close", f, "100 ms"});
        // 143 is 128 + 15, the usual status for an end by SIGTERM. The time itself is not checked.
        ok = ok && status == 143;
    }

    // 2. The load run.
    {
        const std::string trace = tmp("load.trace"), log = tmp("load.jsonl");
        served_kvbench kv(exe, {"--sim", "--trace", trace, "--log", log}, tmp("load.err"));
        if (!kv.ok()) return 1;
        // A page that fails to open is left out here, but the run then fails at the end, where 16
        // pages must have been told.
        std::vector<std::unique_ptr<ws_client>> pages;
        for (int i = 0; i < 16; ++i)
            if (auto p = page(kv)) pages.push_back(std::move(p));
        pages[0]->send(R"({"cmd":"board","board":3})");
        pages[0]->wait_for(R"("board":3)", 2s);
        std::fprintf(stderr, "kv_serve_bench: load run, %zu pages, %d s...\n", pages.size(), load_s);
        std::atomic<long> sent{0};
        const auto until = steady::now() + std::chrono::seconds(load_s);
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // Each thread sends only on its own page, and the vector must not change until all are
            // joined.
            senders.emplace_back([&, i] {
                // Seeded with the page's index: each page sends the same series of commands in
                // every run, and only the timing differs.
                std::mt19937 rnd(static_cast<unsigned>(i));
                // Orbit Duel: pulses 0, 1; toggles 2, 3, 4.
                const char* kinds[] = {R"({"cmd":"key","key":"0"})", R"({"cmd":"key","key":"1"})",
                                       R"({"cmd":"toggle","key":"2"})", R"({"cmd":"toggle","key":"3"})",
                                       R"({"cmd":"key","key":"4"})", R"({"cmd":"silence"})"};
                // As fast as allowed: 20 a second.
                for (auto next = steady::now(); steady::now() < until; next += 50ms) {
                    pages[i]->send(kinds[rnd() % 6]);
                    ++sent;
                    // Sleeping to a point on the schedule keeps a late wake-up from adding up. At
                    // 50 ms a command, 16 pages send about 320 a second, some 6400 in the default
                    // 20 s.
                    std::this_thread::sleep_until(next + 50ms);
                }
            });
        }
        for (std::thread& t : senders) t.join();
        std::this_thread::sleep_for(300ms); // the last pulse over
        // Taken after the last command and before the signal: once the server ends it can't be
        // asked, and the reset would change what the board holds.
        const std::string st = kv::test::http(kv.port(), "GET", "/api/state", kv.token()).body;
        const auto t0 = steady::now();
        kv.signal(SIGTERM);
        int told = 0;
        // The pages are asked in turn, up to 2 s each, so the time below is that of the last one
        // found.
        for (auto& p : pages) told += p->wait_for(R"("type":"bye")", 2s) >= 0 ? 1 : 0;
        const double told_ms = ms(steady::now() - t0);
        // Count the steps the first page saw before the pages go.
        const std::vector<std::string> seen = pages[0]->messages();
        pages.clear();
        const int status = kv.wait_exit(5s);
        const double end_ms = ms(steady::now() - t0);
        // These three come from the first page's messages alone, while `sent` counts all pages. A
        // message that speaks of a drop is not counted again as refused.
        long steps_seen = 0, dropped = 0, refused = 0;
        for (const std::string& m : seen) {
            if (m.find(R"("type":"step")") != std::string::npos) ++steps_seen;
            if (m.find("dropped") != std::string::npos) ++dropped;
            else if (m.find(R"("type":"refused")") != std::string::npos || m.find(R"("type":"error")") != std::string::npos) ++refused;
        }
        long logged = 0;
        double last_step_end = 0, ended_t = 0, reset_t = 0;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            // Parsed without exceptions: a line that is not whole JSON comes back discarded and is
            // skipped.
            const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            // A record with an action is one step run, and the last one's end is where the
            // decoder's view is cut. A record with a status gives the time the run ended.
            if (j.contains("action")) {
                ++logged;
                last_step_end = j.value("end", 0.0);
            } else if (j.contains("status")) {
                ended_t = j.value("t", 0.0);
            }
        }
        {
            std::ifstream tr(trace);
            double t;
            std::string adr, byte;
            for (std::string line; std::getline(tr, line);) {
                std::istringstream l(line);
                // Overwritten at each write to this address, so it ends as the time of the last
                // one in the trace, the end of the reset.
                if (l >> t >> adr >> byte && adr == "278") reset_t = t;
            }
        }
        // The board model against the last state the pages had.
        const nlohmann::json state = nlohmann::json::parse(st, nullptr, false);
        // The cut leaves out the reset written at shutdown, which would otherwise replace the last
        // values; the extra microsecond keeps a change stamped at the step's very end.
        const std::map<std::string, int> model = decoded_at(exe, trace, last_step_end + 1e-6);
        bool agree = !state.is_discarded() && state["values"].size() == 5;
        for (std::size_t k = 0; agree && k < 5; ++k) {
            // The decoder's keys are the digits "0" to "4", matched with the state's values by
            // position.
            const auto it = model.find(std::string(1, static_cast<char>('0' + k)));
            // An input missing from the model had no change in the trace and counts as 0.
            agree = (it == model.end() ? 0 : it->second) == state["values"][k].get<int>();
        }
        char f[160];
        std::snprintf(f, sizeof f, "%ld sent, %ld steps run and logged (%ld seen by a page), %ld dropped, %ld refused",
                      sent.load(), logged, steps_seen, dropped, refused);
        rows.push_back({"load run: 16 pages x 20 commands/s for " + std::to_string(load_s) + " s", f, "-"});
        rows.push_back({"load run: the board model (decoded trace) agrees with the last state", agree ? "yes" : "NO", "yes"});
        // Holds only if the first page received every step of the run, so a step lost on the way
        // to the page shows here as well as one lost from the log.
        rows.push_back({"load run: step log lost nothing (logged = seen)", logged == steps_seen ? "yes" : "NO", "yes"});
        std::snprintf(f, sizeof f, "%d/16 told in %.1f ms, exit %d in %.1f ms; reset %.0f us after the run ended", told,
                      told_ms, status, end_ms, (reset_t - ended_t) * 1e6);
        rows.push_back({"SIGTERM after the load: pages told, server ended, board reset", f, "100 ms"});
        // Checks what happened, not how fast: the 100 ms goal is only printed.
        ok = ok && agree && logged == steps_seen && told == 16 && status == 143;
        unlink(trace.c_str());
        unlink(log.c_str());
    }

    // The longest label sets the width of the first column, so the figures line up.
    std::size_t w = 0;
    for (const row& r : rows) w = std::max(w, r.what.size());
    std::printf("\nbench page (kvbench --sim --serve, loopback)\n");
    for (const row& r : rows)
        std::printf("%-*s | %s%s\n", static_cast<int>(w), r.what.c_str(), r.figure.c_str(),
                    r.goal == "-" ? "" : ("  (goal " + r.goal + ")").c_str());
    return ok ? 0 : 1;
}
