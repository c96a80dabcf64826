// SPDX-License-Identifier: GPL-3.0-or-later
// kvbench --bridge against the bridge firmware in simavr (tests/support/
// avr_sim.h), the simulated clock paced to the wall clock: Tank Fire and
// Hyperspace pulses, each hold measured at the pins on the MCU's clock; the
// frames kvbench sent per pulse; its CPU time per second held (less that of
// the same run without the pulses); and from the first byte of a pulse's
// frame reaching the serial line to the pulse's first edge at the pins.
//   kv_bridge_bench KVBENCH
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "port/bridge_protocol.h"
#include "support/avr_sim.h"
#include "time/units.h"

namespace {

using kv::test::avr_sim;
using kv::test::line_event;

struct child_run {
    int status = -1;
    double cpu_s = 0;
};

child_run run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    child_run r;
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.cpu_s = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
              static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    return r;
}

struct stats {
    double median = 0, max = 0;
};
stats stats_of(std::vector<double> v) {
    stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.max = v.back();
    return s;
}

// The frames in a byte stream (well formed ones), with where each began.
std::vector<std::size_t> frames_in(const std::vector<std::uint8_t>& b, std::vector<std::uint8_t>* types) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + BRIDGE_FRAME_OVERHEAD <= b.size();) {
        const std::size_t size = b[i + 1] + std::size_t{BRIDGE_FRAME_OVERHEAD};
        if (b[i] != BRIDGE_SYNC || i + size > b.size()) {
            ++i;
            continue;
        }
        std::uint16_t crc = 0xFFFF;
        for (std::size_t k = i + 1; k < i + size - 2; ++k) crc = bridge_crc16(crc, b[k]);
        if (b[i + size - 2] != (crc & 0xFF) || b[i + size - 1] != crc >> 8) {
            ++i;
            continue;
        }
        at.push_back(i);
        if (types != nullptr) types->push_back(b[i + 3]);
        i += size;
    }
    return at;
}

int bench(const char* kvbench) {
    const std::string elf = kv::test::firmware_elf("atmega328p");
    if (elf.empty()) {
        std::fprintf(stderr, "kv_bridge_bench: the build made no bridge firmware (gcc-avr missing)\n");
        return 1;
    }
    struct series {
        const char* name;
        int board, key, count;
        unsigned hold_units;
    };
    const series all[] = {{"Tank Fire (1 unit), bridge", 0, 3, 50, 1}, {"Hyperspace (34 units), bridge", 7, 5, 5, 34}};
    std::printf("\n%-34s %9s %9s %8s %9s %12s %12s\n", "pulse error at the pins (us)", "median", "max", "CPU %",
                "frames/p", "to edge, med", "to edge, max");
    for (const series& s : all) {
        const std::uint64_t hold_ns = s.hold_units * kv::DELAY_UNIT_NS;
        child_run runs[2];
        std::vector<line_event> pins;
        std::vector<std::uint8_t> sent;
        std::vector<std::uint64_t> sent_at;
        for (const int count : {0, s.count}) {
            avr_sim sim(elf, "atmega328p");
            if (!sim.ok()) {
                std::fprintf(stderr, "kv_bridge_bench: %s\n", sim.error().c_str());
                return 1;
            }
            char dir[] = "/tmp/kv_bridge_bench.XXXXXX";
            if (::mkdtemp(dir) == nullptr) return 1;
            const std::string script = std::string(dir) + "/pulses.kvs";
            {
                std::ofstream out(script);
                out << "board " << s.board << "\n";
                for (int i = 0; i < count; ++i) out << "fire " << s.key << "\n";
            }
            const child_run r = run({kvbench, "--bridge", sim.port(), "--run", script, "378"});
            std::remove(script.c_str());
            ::rmdir(dir);
            if (r.status != 0) {
                std::fprintf(stderr, "kv_bridge_bench: %s exited with %d\n", kvbench, r.status);
                return 1;
            }
            runs[count == 0 ? 0 : 1] = r;
            if (count != 0) {
                for (const line_event& e : sim.events())
                    if (e.completes && e.driven == 0xFF) pins.push_back(e);
                sent = sim.received();
                sent_at = sim.received_at();
            }
        }
        // The holds: the gaps near the pulse's length between two bytes.
        std::vector<double> err;
        for (std::size_t i = 1; i < pins.size(); ++i) {
            const double gap = static_cast<double>(pins[i].cycle - pins[i - 1].cycle) * avr_sim::CYCLE_NS;
            if (gap > static_cast<double>(hold_ns) / 2 && gap < static_cast<double>(hold_ns) * 1.5)
                err.push_back((gap - static_cast<double>(hold_ns)) / 1000.0);
        }
        // Frames from the first pulse's to the last's answer, per pulse;
        // and from each SEQUENCE frame's first byte to the next edge.
        std::vector<std::uint8_t> types;
        const std::vector<std::size_t> at = frames_in(sent, &types);
        std::size_t first = at.size(), last = 0, pulses = 0;
        std::vector<double> to_edge;
        for (std::size_t f = 0; f < at.size(); ++f) {
            if (types[f] != BRIDGE_SEQUENCE) continue;
            ++pulses;
            first = std::min(first, f);
            last = f;
            const std::uint64_t t = sent_at[at[f]];
            const auto edge = std::find_if(pins.begin(), pins.end(), [&](const line_event& e) { return e.wall_ns > t; });
            if (edge != pins.end()) to_edge.push_back(static_cast<double>(edge->wall_ns - t) / 1e6);
        }
        // The frames of the last pulse run up to its QUERY (its end).
        std::size_t end = last;
        while (end + 1 < at.size() && types[end + 1] != BRIDGE_SEQUENCE && types[end + 1] != BRIDGE_SEND) ++end;
        const double frames = pulses == 0 ? 0.0 : static_cast<double>(end - first + 1) / static_cast<double>(pulses);
        const double held_s = static_cast<double>(s.count) * static_cast<double>(hold_ns) / 1e9;
        const double cpu_share = std::max(0.0, runs[1].cpu_s - runs[0].cpu_s) / held_s;
        const stats e = stats_of(err), d = stats_of(to_edge);
        std::printf("%-34s %9.2f %9.2f %8.2f %9.2f %9.2f ms %9.2f ms\n", s.name, e.median, e.max, 100.0 * cpu_share,
                    frames, d.median, d.max);
    }
    std::printf("(the firmware in simavr, paced to the wall clock. Error: each hold, from the on send's last\n"
                " byte to the off send's first, less its length, on the MCU's 16 MHz clock. Frames: kvbench's,\n"
                " each answered by one. CPU: kvbench's user+system time less that of the same run without the\n"
                " pulses, over the time held. To edge: from the pulse's frame's first byte on the serial line\n"
                " to its first edge, at 115200 baud.)\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kv_bridge_bench KVBENCH\n");
        return 2;
    }
    return bench(argv[1]);
}
