// SPDX-License-Identifier: GPL-3.0-or-later
// kv_bench: runs kvbench (and kvbench_plainwait, the plain busy wait) in a
// pseudo-terminal, presses keys, reads the port trace back and prints one
// table of pulse timing, CPU share, the stop-inside-a-wait case, the cost
// per port write and the key-to-first-write latency. See doc/benchmarks.md.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "board/decoder.h"
#include "time/pit.h"
#include "time/units.h"
#include "recording/trace.h"
#include "port_cost.h"
#include "support/pty.h"

namespace {

using kv::port_event;

// Times are whole nanoseconds in unsigned 64-bit integers throughout, so 150 * MS is 150 ms. A
// subtraction needs the later time first, or it wraps to a huge value.
constexpr std::uint64_t MS = 1'000'000;
// One hold unit in nanoseconds, from timer ticks: 31400 ticks at the PIT's 1.193182 MHz are about
// 26.3 ms. It stays a double so that 34 units don't add up a rounding error.
constexpr double UNIT_NS = kv::DELAY_UNIT * 1e9 / static_cast<double>(kv::PIT_HZ);
// No load process outlives this, even if the benchmark itself is killed hard.
constexpr unsigned LOAD_LIMIT_S = 120;

// CLOCK_MONOTONIC doesn't jump when the wall clock is set, and the trace counts on the same clock.
// That is what lets trace times and key times be subtracted from each other.
std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Leaves through std::exit, so the kill_all that main registers with atexit still runs and ends
// the recorded children.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "kv_bench: %s\n", why.c_str());
    std::exit(1);
}

// Every process we started, so an interrupted run leaves nothing behind.
constexpr int MAX_KIDS = 512;
// Read by the signal handler, hence a fixed array of volatile values and not a vector, which could
// be caught halfway through a reallocation. A slot holding 0 is vacant.
volatile pid_t kids[MAX_KIDS];
volatile int nkids = 0;

// The pid is stored before the count is raised, so a signal arriving between the two steps never
// makes kill_all read an unfilled slot. Slots are not reused: the limit counts processes started
// over the whole run, and a pid past it is not recorded.
void remember(pid_t p) {
    if (nkids < MAX_KIDS) {
        kids[nkids] = p;
        nkids = nkids + 1;
    }
}
// Call this only after waitpid has reaped the process. Until then the kernel keeps the pid
// reserved; afterwards it may go to a stranger, which kill_all would then hit.
void forget(pid_t p) {
    for (int i = 0; i < nkids; ++i)
        if (kids[i] == p) kids[i] = 0;
}
// Runs both from atexit and inside a signal handler, so it may only use calls that are allowed
// there, such as kill. The test for > 0 matters: kill with pid 0 would signal the benchmark's own
// process group.
void kill_all() {
    for (int i = 0; i < nkids; ++i)
        if (kids[i] > 0) kill(kids[i], SIGKILL);
}
// After killing the children it restores the default action and raises the signal again, so the
// parent shell sees a death by that signal and not a normal exit.
void on_fatal(int sig) {
    kill_all();
    signal(sig, SIG_DFL);
    raise(sig);
}

// ---- background load --------------------------------------------------------

std::vector<pid_t> start_load(int n) {
    // Forks n processes that each spin on one counter. The caller owns the returned pids and has
    // to pass them to stop_load.
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t p = fork();
        if (p < 0) die("fork failed");
        if (p == 0) {
            // Two ways out for a child that never leaves its loop: the kernel kills it when the
            // benchmark dies, and the alarm's default action ends it after LOAD_LIMIT_S. The death
            // signal is not inherited over fork, so each child sets its own.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(LOAD_LIMIT_S);
            // volatile forces a real load and store on each pass; without it the compiler could
            // drop the counter.
            volatile std::uint64_t x = 0;
            for (;;) x = x + 1;
        }
        remember(p);
        pids.push_back(p);
    }
    return pids;
}

// Kills all of them first and reaps afterwards, so the load ends at nearly one moment. An empty
// list is fine, and the list is empty on return, so the unloaded runs can call this too.
void stop_load(std::vector<pid_t>& pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) {
        waitpid(p, nullptr, 0);
        forget(p);
    }
    pids.clear();
}

// ---- one kvbench process in a pty -------------------------------------------

// Takes CAP_SYS_NICE away and sets RLIMIT_RTPRIO 0, so the process runs as an
// operator without the real-time right would (root keeps everything else).
void drop_realtime_right() {
    // Taken out of the bounding set as well, because an exec by root would otherwise give the
    // capability back. Without the privilege to do this the call fails and is ignored; the limit
    // set below still applies.
    prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability call passes 64 bits as two 32-bit halves, so the array needs two
    // elements. CAP_SYS_NICE is number 23 and sits in the first half.
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) == 0) {
        const unsigned bit = 1u << CAP_SYS_NICE;
        d[0].effective &= ~bit;
        d[0].permitted &= ~bit;
        d[0].inheritable &= ~bit;
        syscall(SYS_capset, &h, d);
    }
    // Soft and hard limit both become 0, so the program can't just lift its soft limit again.
    rlimit r{0, 0};
    setrlimit(RLIMIT_RTPRIO, &r);
}

// Everything known about one running program: its pty, its trace and the clock bracket that ties
// the trace to our time. spawn fills it, pump and read_trace extend it, and finish reaps the
// process and closes the descriptors. A copy would share those descriptors, so pass it by
// reference.
struct session {
    pid_t pid = -1;
    int master = -1;
    std::string trace_path;         // a FIFO the benchmark reads as the program writes it
    int trace_fd = -1;
    std::uint64_t exec_ns = 0;      // just before fork: the program starts after this
    std::uint64_t first_out_ns = 0; // first byte read from the pty
    // The trace's time 0 on our clock, from above: a line read at A with time t
    // was written at start + t <= A. The program flushes its trace before it
    // waits, so the tightest chunk is tens of microseconds behind its writes.
    std::uint64_t start_ns = UINT64_MAX;
    // Raw bytes taken from the trace, complete lines or not. settle compares it before and after a
    // wait to see whether the program was still writing.
    std::size_t trace_bytes = 0;
    // How many events the last read_trace reported. Only read_trace moves it, so lines that pump
    // collected in between still count as new.
    std::size_t events_seen = 0;
    // The tail of the last read after its final newline. It is kept until the rest of that line
    // arrives.
    std::string partial;
    std::vector<port_event> events;
    // Set once reading the pty fails or returns nothing, which on Linux is what happens when the
    // program's side has been closed.
    bool ended = false;
};

bool take_trace(session& s, std::uint64_t arrived);

// Reads whatever the program wrote to the terminal and to its trace until
// `until` (drained continuously, so a full pty never blocks the program).
void pump(session& s, std::uint64_t until) {
    char buf[4096];
    for (;;) {
        const std::uint64_t t = now_ns();
        if (t >= until) return;
        const std::uint64_t left = until - t;
        timespec ts{static_cast<time_t>(left / 1'000'000'000ull), static_cast<long>(left % 1'000'000'000ull)};
        pollfd p[2] = {{s.master, POLLIN, 0}, {s.trace_fd, POLLIN, 0}};
        // With the trace closed only the first entry is polled; the second keeps its zeroed
        // revents and is skipped below. A timeout or an interrupted call goes back to the top,
        // where the clock decides whether to stop.
        const int r = ppoll(p, s.trace_fd >= 0 ? 2 : 1, &ts, nullptr);
        if (r <= 0) continue;
        if (s.trace_fd >= 0 && p[1].revents != 0) {
            // The trace is served before the terminal, so that drawing screen output doesn't add
            // to the arrival time the start estimate depends on.
            const std::uint64_t arrived = now_ns();
            if (!take_trace(s, arrived) && (p[1].revents & POLLHUP) != 0) {
                // Closed only when the writer has hung up and a read found nothing more, so the
                // last lines are not lost. Left open, the hang-up would make ppoll return at once
                // on each pass.
                close(s.trace_fd);
                s.trace_fd = -1;
            }
        }
        if (p[0].revents == 0) continue;
        const ssize_t n = read(s.master, buf, sizeof buf);
        if (n > 0 && s.first_out_ns == 0) s.first_out_ns = now_ns();
        if (n <= 0) {
            s.ended = true;
            // The rest of the time is slept off, so a call lasts until `until` even for a program
            // that has ended, and loops such as the one in finish don't spin. The std::min keeps
            // the unsigned difference from wrapping when `until` has just passed.
            const std::uint64_t rest = until - std::min(until, now_ns());
            timespec sl{static_cast<time_t>(rest / 1'000'000'000ull), static_cast<long>(rest % 1'000'000'000ull)};
            nanosleep(&sl, nullptr);
            return;
        }
    }
}

// Reads hex digits and leaves p on the first character that is not one, so the caller can step
// over the separator. "278" gives 2, then 2 * 16 + 7 = 39, then 39 * 16 + 8 = 632. No digits at
// all gives 0.
unsigned hex(const char*& p) {
    unsigned v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F') v = v * 16 + static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
        else return v;
    }
}

// Takes what the trace FIFO holds ("S.NNNNNNNNN AAA BB" lines); false when
// nothing was there.
bool take_trace(session& s, std::uint64_t arrived) {
    char buf[65536];
    // A FIFO read can end in the middle of a line, so the bytes are appended to what was left over
    // and only lines with their newline are parsed.
    const ssize_t got = read(s.trace_fd, buf, sizeof buf);
    if (got <= 0) return false;
    s.trace_bytes += static_cast<std::size_t>(got);
    s.partial.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = s.partial.substr(start, nl - start);
        const char* p = line.c_str();
        char* end = nullptr;
        const std::uint64_t sec = std::strtoull(p, &end, 10);
        // A line that doesn't start with a number and a dot is no event and is skipped.
        if (*end != '.') continue;
        p = end + 1;
        // The fraction has nine digits, so its integer value is already nanoseconds: "1.000000500"
        // gives 1 s + 500 ns. With fewer digits the value would need scaling.
        const std::uint64_t frac = std::strtoull(p, &end, 10);
        p = end + 1;
        const unsigned addr = hex(p);
        ++p;
        const unsigned byte = hex(p);
        // The trace line carries no bus, so the address decides: the two timer ports are PIT
        // writes and any other address counts as the printer port. The mark search in fire depends
        // on this split.
        const bool pit = addr == kv::pit::PIT_CHANNEL0 || addr == kv::pit::PIT_CONTROL;
        const std::uint64_t t = sec * 1'000'000'000ull + frac;
        s.events.push_back(port_event{t, static_cast<std::uint16_t>(addr), static_cast<std::uint8_t>(byte),
                                      pit ? kv::port_bus::pit : kv::port_bus::lpt});
        // start_ns can only fall: a line that arrived 40 us after it was written replaces one that
        // took 300 us, and a late one changes nothing. The test keeps the unsigned subtraction
        // from wrapping.
        if (t <= arrived) s.start_ns = std::min(s.start_ns, arrived - t);
    }
    // start now points just past the last newline, so only the unfinished line stays.
    s.partial.erase(0, start);
    return true;
}

// Takes the trace lines that have arrived so far; true when there are lines
// the last call did not see (pump takes them too).
bool read_trace(session& s) {
    // Polls with no waiting and reads until the FIFO is empty, as one read takes at most 64 KiB.
    // The poll reports a hang-up too, so a read that yields nothing also has to end the loop.
    while (s.trace_fd >= 0) {
        pollfd p{s.trace_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !take_trace(s, now_ns())) break;
    }
    const bool fresh = s.events.size() != s.events_seen;
    s.events_seen = s.events.size();
    return fresh;
}

// Makes a new FIFO, starts the program on a pty with its trace going there, and returns the
// session. A nonblocking open for reading succeeds without a writer, so the benchmark doesn't hang
// here either. Any failure ends the benchmark.
session spawn(const std::string& binary, const std::string& trace, bool realtime_right) {
    session s;
    s.trace_path = trace;
    // Opened before the program: its open for writing then never waits.
    if (mkfifo(trace.c_str(), 0600) != 0 || (s.trace_fd = open(trace.c_str(), O_RDONLY | O_NONBLOCK)) < 0)
        die("cannot make the trace FIFO " + trace + ": " + std::strerror(errno));
    kv::test::pty_spawn sp;
    sp.argv = {binary, "--sim", "--trace", trace, "278"};
    // Our environment, with the terminal type the pty emulates.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TERM=", 5) != 0) sp.env.emplace_back(*e);
    // Added after the loop has left out our own TERM, so the program finds exactly one.
    sp.env.emplace_back("TERM=xterm");
    // Runs in the child before the program is executed, so the limits are in place from its first
    // instruction. The flag is captured by value.
    sp.in_child = [realtime_right] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!realtime_right) drop_realtime_right();
    };
    kv::test::pty_child c;
    try {
        c = kv::test::spawn_on_pty(sp);
    } catch (const std::exception& e) {
        die(e.what());
    }
    // Recorded straight after the start, so an interrupt during the following waits still kills
    // the program.
    remember(c.pid);
    s.pid = c.pid;
    s.master = c.master;
    s.exec_ns = c.fork_ns;
    return s;
}

// Pumps until the program has written nothing for `quiet` (it waits for a key).
void settle(session& s, std::uint64_t quiet = 150 * MS) {
    // Gives up after 5 s without an error; the caller has to check `ended` if it matters.
    const std::uint64_t limit = now_ns() + 5000 * MS;
    for (;;) {
        // Both values are taken before the wait. Silence counts only if the terminal had already
        // shown something by then, since a program still starting up is quiet too. A fresh session
        // therefore needs at least two rounds, 300 ms at the default. Quiet means no new trace
        // bytes; terminal output alone does not prolong the wait.
        const std::uint64_t before = s.first_out_ns;
        const std::size_t off = s.trace_bytes;
        pump(s, now_ns() + quiet);
        read_trace(s);
        if ((before != 0 && off == s.trace_bytes) || now_ns() > limit || s.ended) return;
    }
}

// The time is taken before the write, so the key latency includes handing the key to the pty and
// is not understated.
std::uint64_t press(session& s, char key) {
    const std::uint64_t t = now_ns();
    if (write(s.master, &key, 1) != 1) die("write to the pty failed");
    return t;
}

// The first number in schedstat is the time spent on a CPU in nanoseconds. If the file can't be
// read the result is 0, so callers should only ask about a live process.
std::uint64_t cpu_ns(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    std::uint64_t run = 0;
    f >> run;
    return run;
}

// Decodes all events since the session began on each call, so its cost grows with the trace.
// await_offs therefore calls it only when new lines have come in.
std::vector<kv::sound_change> history(const session& s, int board, std::uint16_t sound) {
    return kv::decode_events(board, s.events).history(sound);
}

// Number of on-to-off changes of `sound` in the trace so far.
std::size_t offs(const session& s, int board, std::uint16_t sound) {
    // The first entry has no predecessor and can't count. The values 0 1 0 1 0 give 2; an entry
    // not marked as known is passed over.
    const auto h = history(s, board, sound);
    std::size_t n = 0;
    for (std::size_t i = 1; i < h.size(); ++i)
        if (h[i].known && h[i].value == 0 && h[i - 1].value != 0) ++n;
    return n;
}

// Waits until the trace shows `want` off changes of the sound: the program
// flushes its trace only when it is back at the prompt, so this is the end of the action.
void await_offs(session& s, int board, std::uint16_t sound, std::size_t want, std::uint64_t timeout) {
    // `want` is a total for the session, not a number still to come, so callers count with offs
    // before pressing the key. A timeout or an ended program is fatal, which spares them a result
    // to check.
    const std::uint64_t limit = now_ns() + timeout;
    while (now_ns() < limit && !s.ended) {
        pump(s, now_ns() + MS);
        if (read_trace(s) && offs(s, board, sound) >= want) return;
    }
    die("no end of the action in the trace of " + s.trace_path);
}

void finish(session& s) {
    // Sends Escape and allows 3 s for the program to exit. A failed write is let pass, because the
    // program may already be gone and the loop below reaps it either way.
    const char esc = 27;
    if (write(s.master, &esc, 1) != 1) {
    }
    const std::uint64_t limit = now_ns() + 3000 * MS;
    int status = 0;
    while (waitpid(s.pid, &status, WNOHANG) == 0) {
        if (now_ns() > limit) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, &status, 0);
            break;
        }
        // The terminal is drained while waiting: a program blocked on a full pty could not reach
        // its exit.
        pump(s, now_ns() + 5 * MS);
    }
    forget(s.pid);
    close(s.master);
    if (s.trace_fd >= 0) close(s.trace_fd);
}

std::string policy_of(pid_t pid) {
    const int pol = sched_getscheduler(pid);
    sched_param p{};
    sched_getparam(pid, &p);
    // The kernel reports the reset-on-fork flag in the same number as the policy, so it is masked
    // off before comparing.
    std::string out = (pol & ~SCHED_RESET_ON_FORK) == SCHED_FIFO ? "SCHED_FIFO " + std::to_string(p.sched_priority) : "SCHED_OTHER";
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmLck:", 0) == 0) {
            // 6 is the length of "VmLck:"; the number after it is in kB, and anything above 0 is
            // shown as locked.
            std::istringstream in(line.substr(6));
            long kb = 0;
            in >> kb;
            out += kb > 0 ? ", memory locked" : ", memory not locked";
        }
    return out;
}

// ---- statistics -------------------------------------------------------------

struct stats {
    double median = NAN, p99 = NAN, max = NAN;
    std::size_t n = 0;
};

// Takes its own copy because it sorts; fire's series must stay in pulse order.
stats summarize(std::vector<double> v) {
    stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        // Nearest rank: the smallest value with at least q of the samples at or below it.
        const std::size_t k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::min(v.size(), std::max<std::size_t>(k, 1)) - 1];
    };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
}

// ---- the runs ---------------------------------------------------------------

struct series {
    std::vector<double> err_us;     // pulse-length or edge-time error
    std::vector<double> cpu_share;  // per hold
    std::vector<double> key_us;     // key press to first port write (upper bound)
    // A pulse's error taken apart at the on send's last write (the mark)
    // and the off send's first write: edge to mark, mark + hold to the off
    // send, its first write to its edge.
    std::vector<double> edge_to_mark_us, deadline_to_off_us, off_to_edge_us;
    std::string policy;
    double anchor_us = 0;           // width of the start-time bracket
};

// One sound to measure: the digit that selects the board, the key that fires the sound, its index
// in the board's table and the number of presses. burst tells fire to expect six changes per press
// and not two.
struct sound_job {
    int board;
    char key;
    std::uint16_t sound;
    int count;
    bool burst;
};

// 200 pulses make the p99 a different sample from the maximum. The Hyperspace holds last 34 units,
// about 0.89 s each, so ten of them already take 9 s.
constexpr sound_job TANK{0, '3', 3, 200, false};
constexpr sound_job HYPER{7, '5', 5, 10, false};
constexpr sound_job LASER{7, '2', 2, 10, true};

std::string tmpdir;
// Gives each session its own FIFO name; mkfifo fails on a name that already exists.
int run_no = 0;

// Starts the program and presses space and then the board's digit, letting the trace go quiet
// before each next key. The board has to be 0 to 9, as it is sent as one character: 7 becomes '7'.
session open_at_board(const std::string& binary, bool rt_right, int board) {
    session s = spawn(binary, tmpdir + "/trace" + std::to_string(run_no++) + ".txt", rt_right);
    settle(s);
    press(s, ' ');
    settle(s);
    press(s, static_cast<char>('0' + board));
    settle(s);
    if (s.ended) die(binary + " ended early");
    return s;
}

// The prefix is compared at position 0 only, so the "nonvoluntary_ctxt_switches:" line does not
// match. 24 is the prefix length, and stoull skips the tab after it.
std::uint64_t voluntary_switches(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    return 0;
}

// The program at board 0's prompt with nobody typing, for `seconds`: its
// wake-ups (voluntary context switches) per second and its CPU share.
struct idle_figures {
    double wakeups_per_s, cpu_pct;
};
idle_figures idle_prompt(const std::string& binary, bool rt_right, int seconds) {
    session s = open_at_board(binary, rt_right, 0);
    // Both snapshots read the counters in the same order with the clock last, so the small costs
    // of reading largely cancel out. The rates use the measured time, because the sleep may
    // overrun.
    const std::uint64_t sw0 = voluntary_switches(s.pid), cpu0 = cpu_ns(s.pid), t0 = now_ns();
    const timespec t{seconds, 0};
    nanosleep(&t, nullptr);
    const std::uint64_t sw1 = voluntary_switches(s.pid), cpu1 = cpu_ns(s.pid), t1 = now_ns();
    finish(s);
    const double secs = static_cast<double>(t1 - t0) / 1e9;
    return {static_cast<double>(sw1 - sw0) / secs, 100.0 * static_cast<double>(cpu1 - cpu0) / static_cast<double>(t1 - t0)};
}

// Fires the job's sound `count` times, one after the other finished.
series fire(session& s, const sound_job& job) {
    series out;
    out.policy = policy_of(s.pid);
    const kv::sound_rec& rec = kv::boards[static_cast<std::size_t>(job.board)].sounds[job.sound];
    // A burst is five units of edges and gaps before its closing hold. The Laser's 9 units are
    // therefore 5 plus a hold of 4.
    const double hold_ns = (job.burst ? 5 + rec.hold : rec.hold) * UNIT_NS;
    // Off changes seen before the first key, so the waits below count only what this series adds.
    const std::size_t base = offs(s, job.board, job.sound);
    std::vector<std::uint64_t> keys;
    std::vector<std::size_t> first_event;
    std::vector<double> cpu;
    for (int i = 0; i < job.count; ++i) {
        // Index of the next event to arrive, which will be the first write this key causes.
        first_event.push_back(s.events.size());
        const std::uint64_t c0 = cpu_ns(s.pid);
        keys.push_back(press(s, job.key));
        // Sleeps through most of the hold in one go, about 23.7 ms of a 26.3 ms pulse. The 1 ms
        // polling in await_offs then covers only the end and disturbs the program less.
        pump(s, now_ns() + static_cast<std::uint64_t>(hold_ns * 0.9));
        // A burst switches off three times (edges 2 and 4, and its end).
        const std::size_t per = job.burst ? 3 : 1;
        // Cumulative over the series: after the third Laser press it waits for base + 9 off
        // changes.
        await_offs(s, job.board, job.sound, base + (static_cast<std::size_t>(i) + 1) * per, 10'000 * MS);
        cpu.push_back(static_cast<double>(cpu_ns(s.pid) - c0));
    }
    // The trace's start as bounded from above makes every latency an upper bound.
    const double start = static_cast<double>(s.start_ns);
    // The program's start lies between the fork and start_ns, so this width is the most by which
    // the latencies can be overstated.
    out.anchor_us = static_cast<double>(s.start_ns - s.exec_ns) / 1e3;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (first_event[i] < s.events.size())
            out.key_us.push_back((static_cast<double>(s.events[first_event[i]].t_ns) + start - static_cast<double>(keys[i])) / 1e3);
    // Pair the changes: on, off for a pulse; 1 0 1 0 1 0 for a burst.
    const auto h = history(s, job.board, job.sound);
    // Drops unknown entries and repeats of the same value, so c strictly changes from entry to
    // entry and can be cut into groups of fixed length.
    std::vector<kv::sound_change> c;
    for (const auto& e : h)
        if (e.known && (c.empty() || e.value != c.back().value)) c.push_back(e);
    // Leading off entries are skipped, so each group starts with an on edge.
    std::size_t i = 0;
    while (i < c.size() && c[i].value == 0) ++i;
    int done = 0;
    // The group number `done` is also the key number, which ties a pulse to its CPU reading.
    // Stopping at job.count keeps that index within cpu.
    for (; i < c.size() && done < job.count; ++done) {
        const std::size_t n = job.burst ? 6 : 2;
        // A group cut off at the end of the trace is left out, not measured in part.
        if (i + n > c.size()) break;
        const double t0 = static_cast<double>(c[i].t_ns);
        if (job.burst) {
            // Ideal offsets of edges 2 to 5 in units. The fifth value is a filler that is not
            // read: for k = 5 the closing off edge is expected at 5 + hold.
            constexpr double ideal[5] = {1, 2, 3, 4, 0};
            for (std::size_t k = 1; k < 6; ++k) {
                const double want = (k < 5 ? ideal[k - 1] : 5.0 + rec.hold) * UNIT_NS;
                out.err_us.push_back((static_cast<double>(c[i + k].t_ns) - t0 - want) / 1e3);
            }
        } else {
            // Positive means too long: an off edge 26.4 ms after the on edge, with a hold of 26.3
            // ms, gives +100 us.
            out.err_us.push_back((static_cast<double>(c[i + 1].t_ns) - t0 - hold_ns) / 1e3);
            // The sends are back to back writes; the hold lies between them.
            const std::uint64_t on_edge = c[i].t_ns, off_edge = c[i + 1].t_ns;
            // The mark is the last printer-port write within 1 ms after the on edge, and off_first
            // the earliest within 1 ms before the off edge. The shortest hold is about 26 ms, so
            // neither window can reach the other send. Without other writes both stay on the
            // edges.
            std::uint64_t mark = on_edge, off_first = off_edge;
            for (const port_event& e : s.events) {
                if (e.bus != kv::port_bus::lpt) continue;
                if (e.t_ns >= on_edge && e.t_ns - on_edge < MS) mark = std::max(mark, e.t_ns);
                if (e.t_ns <= off_edge && off_edge - e.t_ns < MS) off_first = std::min(off_first, e.t_ns);
            }
            // The three parts add up to this pulse's error exactly: (mark - on) + (off_first -
            // mark - hold) + (off - off_first) = off - on - hold.
            out.edge_to_mark_us.push_back(static_cast<double>(mark - on_edge) / 1e3);
            // Converted to double before subtracting, because an early off send makes this
            // negative and unsigned values would wrap.
            out.deadline_to_off_us.push_back((static_cast<double>(off_first) - static_cast<double>(mark) - hold_ns) / 1e3);
            out.off_to_edge_us.push_back(static_cast<double>(off_edge - off_first) / 1e3);
        }
        const double held = static_cast<double>(c[i + n - 1].t_ns) - t0;
        // CPU time over held time, both in nanoseconds, so this is a fraction; share_pct turns it
        // into percent.
        out.cpu_share.push_back(cpu[static_cast<std::size_t>(done)] / held);
        i += n;
    }
    return out;
}

struct stop_case {
    double pulse_ms;      // on to off
    double after_cont_us; // off after SIGCONT (upper bound)
    double late_ms;       // beyond the hold's own length
};

// Tank Fire with the process stopped `stop_ms` about 5 ms into its hold.
std::vector<stop_case> stop_inside(const std::string& binary, bool rt_right, int stop_ms, int repeats) {
    session s = open_at_board(binary, rt_right, TANK.board);
    std::vector<std::uint64_t> conts;
    for (int i = 0; i < repeats; ++i) {
        const std::size_t base = offs(s, TANK.board, TANK.sound);
        const std::uint64_t k = press(s, TANK.key);
        // Counted from the key press, not from the on write, so the stop falls slightly less than
        // 5 ms into the hold.
        pump(s, k + 5 * MS);
        kill(s.pid, SIGSTOP);
        const std::uint64_t stopped = now_ns();
        pump(s, stopped + static_cast<std::uint64_t>(stop_ms) * MS);
        // Taken before the signal is sent, so the time from here to the off write can't come out
        // too short.
        const std::uint64_t cont = now_ns();
        kill(s.pid, SIGCONT);
        conts.push_back(cont);
        await_offs(s, TANK.board, TANK.sound, base + 1, 5000 * MS);
        // Gives the program time to get through the work after the off write before the next key
        // is pressed.
        pump(s, now_ns() + 20 * MS);
    }
    const auto h = history(s, TANK.board, TANK.sound);
    std::vector<stop_case> out;
    std::size_t j = 0;
    for (std::size_t i = 1; i < h.size() && j < conts.size(); ++i) {
        if (h[i].value == 0 && h[i - 1].value == 1) {
            stop_case c;
            c.pulse_ms = static_cast<double>(h[i].t_ns - h[i - 1].t_ns) / 1e6;
            // Adding start_ns moves the trace time to the benchmark's clock, on which conts was
            // taken.
            c.after_cont_us = (static_cast<double>(h[i].t_ns + s.start_ns) - static_cast<double>(conts[j])) / 1e3;
            // Holds only for a sound of one unit, as Tank Fire is. A pulse ending at 45 ms is
            // about 18.7 ms late, one ending at 81.2 ms about 54.9 ms.
            c.late_ms = c.pulse_ms - UNIT_NS / 1e6;
            out.push_back(c);
            ++j;
        }
    }
    finish(s);
    return out;
}

// ---- the table ----------------------------------------------------------------

struct row {
    std::string what, mine, plain, ratio, how;
};
// Filled in the order main adds rows, which is the order they are printed in.
std::vector<row> rows;

std::string fmt(double v, const char* unit, int prec = 1) {
    if (std::isnan(v)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f %s", prec, v, unit);
    return b;
}

// How many times larger the plain wait's figure is: 50 against 2 gives "25.0x". A figure of zero
// or below has no useful ratio and gives "-", which is also what a perfect 0 in the idle rows
// shows.
std::string ratio(double plain, double mine) {
    if (std::isnan(plain) || std::isnan(mine) || mine <= 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1fx", plain / mine);
    return b;
}

void add(const std::string& what, double mine, double plain, const char* unit, const std::string& how, int prec = 1) {
    rows.push_back({what, fmt(mine, unit, prec), fmt(plain, unit, prec), ratio(plain, mine), how});
}

void add_stats(const std::string& what, const stats& m, const stats& p, const std::string& how) {
    // Both sample counts, kvbench first, appear on the median row only.
    const std::string n = " (n=" + std::to_string(m.n) + "/" + std::to_string(p.n) + ")";
    add(what + " median" + n, m.median, p.median, "us", how);
    add(what + " p99", m.p99, p.p99, "us", how);
    add(what + " max", m.max, p.max, "us", how);
}

void print_table() {
    // Two passes: the first finds the widest cell of the four padded columns, the second prints.
    // The last column needs no width as nothing follows it.
    std::size_t w[5] = {0, 0, 0, 0, 0};
    const row head{"figure", "kvbench", "plain wait", "plain/kvbench", "how"};
    auto widen = [&](const row& r) {
        w[0] = std::max(w[0], r.what.size());
        w[1] = std::max(w[1], r.mine.size());
        w[2] = std::max(w[2], r.plain.size());
        w[3] = std::max(w[3], r.ratio.size());
    };
    widen(head);
    for (const row& r : rows) widen(r);
    auto line = [&](const row& r) {
        std::printf("%-*s | %*s | %*s | %*s | %s\n", static_cast<int>(w[0]), r.what.c_str(), static_cast<int>(w[1]),
                    r.mine.c_str(), static_cast<int>(w[2]), r.plain.c_str(), static_cast<int>(w[3]), r.ratio.c_str(),
                    r.how.c_str());
    };
    line(head);
    // The four separators of three characters account for 12 of the 16 extra dashes; the other 4
    // run on under the last column.
    std::printf("%s\n", std::string(w[0] + w[1] + w[2] + w[3] + 16, '-').c_str());
    for (const row& r : rows) line(r);
}

double share_pct(const series& a, bool worst) {
    const stats st = summarize(a.cpu_share);
    return (worst ? st.max : st.median) * 100;
}

// Longest stretch a spinning process did not run, per 26.3 ms of spinning:
// what the machine takes away even from a wait that never sleeps.
stats spin_gaps(int windows) {
    std::vector<double> worst;
    for (int i = 0; i < windows; ++i) {
        const std::uint64_t s = now_ns();
        std::uint64_t prev = s, gap = 0;
        while (prev - s < static_cast<std::uint64_t>(UNIT_NS)) {
            const std::uint64_t t = now_ns();
            gap = std::max(gap, t - prev);
            prev = t;
        }
        worst.push_back(static_cast<double>(gap) / 1e3);
        // Sleeps 5 ms between windows, so the spinning leaves its core free for about 16 percent
        // of the time even at real-time priority.
        timespec ts{0, 5'000'000};
        nanosleep(&ts, nullptr);
    }
    return summarize(worst);
}

} // namespace

// Two modes: port cost alone, or the full comparison, which measures everything first and formats
// it afterwards. The series run one after another, never at the same time, so the two programs
// don't compete with each other.
int main(int argc, char** argv) {
    // The cost rows alone, in seconds: a figure to hold against another build's.
    if (argc == 2 && std::string(argv[1]) == "--port-cost") {
        for (const auto& c : kvb::measure_port_cost(0.5))
            std::printf("per port write: %s%s: %.2f ns\n", c.what.c_str(), c.traced ? ", traced" : "", c.ns_per_write());
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: kv_bench KVBENCH KVBENCH_PLAINWAIT, or kv_bench --port-cost\n");
        return 2;
    }
    const std::string mine = argv[1], plain = argv[2];
    // Set up before the first fork, so no child exists without cleanup. The signals cover an
    // interrupted run, and atexit covers die and a normal return.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, on_fatal);
    std::atexit(kill_all);
    // Has to be a writable array: mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kv_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) die("mkdtemp failed");
    tmpdir = dir;
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    // The benchmark itself at the lowest real-time priority, so the load does
    // not delay its key writes and time stamps; nothing it starts inherits that.
    sched_param rtp{};
    rtp.sched_priority = 1;
    // Failure is not fatal: the benchmark carries on at normal priority and the heading of the
    // table says so. Reset-on-fork is what keeps the load processes and the measured programs at
    // the ordinary policy.
    const bool self_rt = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &rtp) == 0;

    std::fprintf(stderr, "kv_bench: cost per port write (Google Benchmark)...\n");
    const auto cost = kvb::measure_port_cost(0.3);
    std::fprintf(stderr, "kv_bench: machine noise...\n");
    const stats gaps = spin_gaps(100);

    struct result {
        series tank, hyper, laser;
    };
    // Measures all three sounds for one program, with one session per board. The load starts only
    // once the program is at its board and stops before finish, so neither startup nor exit is
    // slowed by it.
    auto run_all = [&](const std::string& bin, bool rt_right, bool loaded) {
        result r;
        std::vector<pid_t> load;
        std::fprintf(stderr, "kv_bench: %s, %s...\n", bin.c_str(), loaded ? "loaded" : "idle");
        {
            session s = open_at_board(bin, rt_right, 0);
            if (loaded) load = start_load(cores);
            r.tank = fire(s, TANK);
            stop_load(load);
            finish(s);
        }
        {
            session s = open_at_board(bin, rt_right, 7);
            if (loaded) load = start_load(cores);
            // Both sounds share one session. That works because fire counts and pairs changes by
            // sound.
            r.hyper = fire(s, HYPER);
            r.laser = fire(s, LASER);
            stop_load(load);
            finish(s);
        }
        return r;
    };
    const result mi = run_all(mine, true, false);
    // The plain wait runs without the real-time right in both of its series.
    const result pi = run_all(plain, false, false);
    const result ml = run_all(mine, true, true);
    const result pl = run_all(plain, false, true);
    std::fprintf(stderr, "kv_bench: kvbench without the real-time right, loaded...\n");
    series nort;
    {
        // The same program as in mi and ml with only the right removed, so the difference from ml
        // shows what real-time scheduling contributes.
        session s = open_at_board(mine, false, 0);
        std::vector<pid_t> load = start_load(cores);
        nort = fire(s, TANK);
        stop_load(load);
        finish(s);
    }
    std::fprintf(stderr, "kv_bench: stopped inside a wait...\n");
    std::fprintf(stderr, "kv_bench: idle prompt (10 s each)...\n");
    const idle_figures mid = idle_prompt(mine, true, 10), pid_ = idle_prompt(plain, false, 10);
    // The two lengths lie on either side of the 16-bit timer's 54.9 ms range: the program resumes
    // at about 45 ms and 65 ms after the hold began.
    const auto m40 = stop_inside(mine, true, 40, 3), p40 = stop_inside(plain, false, 40, 3);
    const auto m60 = stop_inside(mine, true, 60, 3), p60 = stop_inside(plain, false, 60, 3);

    const std::string PE = "trace: off write - on write - hold x 31400 ticks [1]";
    const std::string BE = "trace: edge - first edge - its ideal offset [1]";
    add_stats("Tank Fire pulse error, idle", summarize(mi.tank.err_us), summarize(pi.tank.err_us), PE);
    add_stats("Hyperspace pulse error, idle", summarize(mi.hyper.err_us), summarize(pi.hyper.err_us), PE);
    add_stats("Laser burst edge error, idle", summarize(mi.laser.err_us), summarize(pi.laser.err_us), BE);
    const std::string PB = "trace: the Tank Fire error taken apart at the on send's last write [10]";
    add("Tank Fire idle: on edge to mark, median", summarize(mi.tank.edge_to_mark_us).median,
        summarize(pi.tank.edge_to_mark_us).median, "us", PB, 2);
    add("Tank Fire idle: mark + hold to off send, median", summarize(mi.tank.deadline_to_off_us).median,
        summarize(pi.tank.deadline_to_off_us).median, "us", PB, 2);
    add("Tank Fire idle: off send to off edge, median", summarize(mi.tank.off_to_edge_us).median,
        summarize(pi.tank.off_to_edge_us).median, "us", PB, 2);
    add_stats("Tank Fire pulse error, loaded", summarize(ml.tank.err_us), summarize(pl.tank.err_us), PE + " [2]");
    add_stats("Hyperspace pulse error, loaded", summarize(ml.hyper.err_us), summarize(pl.hyper.err_us), PE + " [2]");
    add_stats("Laser burst edge error, loaded", summarize(ml.laser.err_us), summarize(pl.laser.err_us), BE + " [2]");
    const stats nr = summarize(nort.err_us);
    // Set against the loaded plain wait, which has no real-time right either, so these rows
    // compare the waits on equal terms.
    add("Tank Fire, loaded, no RT right: p99", nr.p99, summarize(pl.tank.err_us).p99, "us", PE + " [2][3]");
    add("Tank Fire, loaded, no RT right: max", nr.max, summarize(pl.tank.err_us).max, "us", PE + " [2][3]");
    const std::string CS = "schedstat CPU / held time, over the holds [4]";
    // Pointers into the results above, so no series is copied; mi, pi, ml and pl have to outlive
    // the loop.
    const std::pair<const char*, std::pair<const series*, const series*>> shares[] = {
        {"Tank Fire hold, idle", {&mi.tank, &pi.tank}},     {"Hyperspace hold, idle", {&mi.hyper, &pi.hyper}},
        {"Laser burst, idle", {&mi.laser, &pi.laser}},      {"Tank Fire hold, loaded", {&ml.tank, &pl.tank}},
        {"Hyperspace hold, loaded", {&ml.hyper, &pl.hyper}}, {"Laser burst, loaded", {&ml.laser, &pl.laser}}};
    for (const auto& [name, pair] : shares) {
        add(std::string("CPU share, ") + name + ", median", share_pct(*pair.first, false), share_pct(*pair.second, false), "%", CS, 2);
        add(std::string("CPU share, ") + name + ", max", share_pct(*pair.first, true), share_pct(*pair.second, true), "%", CS, 2);
    }
    auto worst = [](const std::vector<stop_case>& v, auto f) {
        double m = NAN;
        // The NaN test is needed because std::max keeps its first argument when a comparison with
        // NaN fails, so the start value would never be replaced. An empty list stays NaN and
        // prints as "-".
        for (const auto& c : v) m = std::isnan(m) ? f(c) : std::max(m, f(c));
        return m;
    };
    auto late = [](const stop_case& c) { return c.late_ms; };
    // Stored in microseconds, shown in milliseconds like the other stop rows.
    auto after = [](const stop_case& c) { return c.after_cont_us / 1e3; };
    const std::string SW = "SIGSTOP ~5 ms into a Tank Fire hold, SIGCONT; worst of 3 [5]";
    add("stop 40 ms: hold longer than 1 unit by", worst(m40, late), worst(p40, late), "ms", SW, 2);
    add("stop 40 ms: off write after SIGCONT", worst(m40, after), worst(p40, after), "ms", SW + "[6]", 2);
    add("stop 60 ms: hold longer than 1 unit by", worst(m60, late), worst(p60, late), "ms", SW, 2);
    add("stop 60 ms: off write after SIGCONT", worst(m60, after), worst(p60, after), "ms", SW + "[6]", 2);
    const std::string IP = "board 0 prompt, nobody typing, 10 s; /proc/PID/status and schedstat [9]";
    add("idle prompt: wake-ups per second (goal 0)", mid.wakeups_per_s, pid_.wakeups_per_s, "/s", IP, 2);
    add("idle prompt: CPU (goal 0)", mid.cpu_pct, pid_.cpu_pct, "%", IP, 4);
    for (const auto& c : cost)
        rows.push_back({"per port write: " + c.what + (c.traced ? ", traced" : "") + " (" +
                            fmt(c.writes_per_op, "writes", 0) + ")",
                        fmt(c.ns_per_write(), "ns"), "same code", "-", "Google Benchmark, null port, ns/op / writes per op [7]"});
    // Uses the Tank Fire keys because that series has 200 presses, enough for a p99 below the
    // maximum.
    const stats km = summarize(mi.tank.key_us), kp = summarize(pi.tank.key_us);
    const std::string KL = "pty key write -> first trace write, the Tank Fire keys [6]";
    add("key to first port write median (n=" + std::to_string(km.n) + "/" + std::to_string(kp.n) + ")", km.median, kp.median,
        "us", KL);
    add("key to first port write p99", km.p99, kp.p99, "us", KL);
    add("key to first port write max", km.max, kp.max, "us", KL);
    const stats kl = summarize(ml.tank.key_us);
    add("key to first port write p99, loaded", kl.p99, summarize(pl.tank.key_us).p99, "us", KL + "[2]");
    rows.push_back({"machine noise: longest stall in 26.3 ms of spinning, p99 (n=" + std::to_string(gaps.n) + ")",
                    fmt(gaps.p99, "us"), "-", "-", "the benchmark itself, idle [8]"});
    rows.push_back({"machine noise: longest stall in 26.3 ms of spinning, max", fmt(gaps.max, "us"), "-", "-",
                    "the benchmark itself, idle [8]"});

    // The policies were read from the running programs at the start of the idle Tank Fire series,
    // so this line reports what they really got and not what was asked for.
    std::printf("kvbench benchmark: one run, %d cores; kvbench ran %s, the plain wait %s, the benchmark %s\n\n", cores,
                mi.tank.policy.c_str(), pi.tank.policy.c_str(), self_rt ? "SCHED_FIFO 1" : "SCHED_OTHER");
    print_table();
    std::printf(
        "\n[1] kvbench --sim --trace in a pty; keys pressed one after the other's end; the on and off times are the\n"
        "    strobe or latch-enable writes that change the input as the board model (--decode) sees them.\n"
        "    Hold = 1 unit (Tank Fire, board 0 key 3), 34 units (Hyperspace, board 7 key 5); Laser (board 7 key 2):\n"
        "    edges 2-5 and the off edge against 1, 2, 3, 4 and 9 units after the first edge. 1 unit = 31400 ticks.\n"
        "[2] loaded: %d busy processes (one per core), started after the program reached the board and killed\n"
        "    when the series ends.\n"
        "[3] kvbench run with CAP_SYS_NICE dropped and RLIMIT_RTPRIO 0 (as an operator without the right).\n"
        "    The plain wait always runs that way: it stands for the original program, and spinning at real-time priority\n"
        "    for a 0.89 s hold would run into the kernel's real-time throttling.\n"
        "[4] /proc/PID/schedstat CPU time from just before the key to the trace showing the off write (includes\n"
        "    the key handling and screen updates), divided by the on-to-off time from the trace.\n"
        "[5] With a 40 ms stop the plain 16-bit difference is ~45 ms (< 54.9 ms) at resume, so it does not wrap;\n"
        "    a 60 ms stop makes it wrap: the plain wait then holds until 54.9 + 26.3 ms.\n"
        "[6] Trace times count from the program's start (CLOCK_MONOTONIC at the top of main). The trace is a FIFO\n"
        "    read as it is written: a line with time t read at A was written at start + t <= A, so the least A - t\n"
        "    (%.0f us after the fork here) bounds the start from above and these figures are upper bounds.\n"
        "[7] set_field + flush_channel over a port whose out() only counts; 'traced' adds a bound recorder\n"
        "    (time stamp + buffer store, as with --trace). The wait is not on this path, so plain = same code.\n"
        "    'through ppdev, -v off': ppdev's own write, its -v check included, over a kernel that does nothing\n"
        "    (3.5-4.1 ns before -v existed, 3.6-4.0 ns with it off: kv_bench --port-cost on both builds).\n"
        "[8] A loop reading CLOCK_MONOTONIC for 26.3 ms, 100 times: the longest gap between two readings is time\n"
        "    the process lost to the machine (interrupts, the hypervisor). No wait can end more precisely.\n"
        "[9] Voluntary context switches and CPU time over 10 s at board 0's prompt, nobody typing: the key wait\n"
        "    sleeps until a key, a signal or a hang-up (the escape delay runs only inside a sequence).\n"
        "[10] The on send's last write is the mark a hold is timed from: from the write the board takes the\n"
        "     input on with to that mark, from the mark + hold to the off send's first write, and from there to\n"
        "     the write the board takes the input off with (24 of 26 writes: the shift before the strobe).\n",
        cores, mi.tank.anchor_us);
    // The overload with an error code doesn't throw, so a leftover that can't be deleted doesn't
    // spoil a run whose table is already printed.
    std::error_code ec;
    std::filesystem::remove_all(tmpdir, ec);
    return 0;
}
