// SPDX-License-Identifier: GPL-3.0-or-later
#include "port_cost.h"

#include <benchmark/benchmark.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <map>
#include <stdexcept>

#include "catalog/catalog.h"
#include "exerciser/run_context.h"
#include "channel/channel.h"
#include "port/parport_sys.h"
#include "recording/trace.h"
#include "support/fakes.h"

namespace kvb {

namespace {

using namespace kv;

// Drops what the recorder hands over, so a traced timing carries the cost of recording but not of
// storing or printing events.
class null_sink final : public event_sink {
public:
    void take(const port_event*, std::size_t) override {}
    void finish() override {}
};

// Takes the first match in table order and throws if the channel has no sound, so a missing entry
// stops the benchmark instead of timing nothing.
const sound_rec& first_on(channel c) {
    for (const sound_rec& s : sound_table)
        if (s.chan == c) return s;
    throw std::logic_error("no sound on the channel");
}

// The operations timed; each flips its input so every call really sends.
template <channel C>
void flip_first_on(channel_bank& bank) {
    static std::uint16_t v = 0;
    const sound_rec& s = first_on(C);
    v ^= 1u;
    set_field(bank, s, v);
    flush_channel(bank, s);
}

void reset_all(channel_bank& bank) {
    for (const board_rec& b : boards) reset_board(bank, b);
}

struct op {
    const char* what;
    void (*fn)(channel_bank& bank);
};
constexpr op OPS[] = {{"CH_SR16 full send", flip_first_on<CH_SR16>}, {"latch change", flip_first_on<CH_LATCH>}, {"reset of every board", reset_all}};

// A kernel whose every call does nothing: ppdev's own path (its -v checks
// included) without the ioctl's cost.
class null_parport final : public parport_sys {
public:
    int open_rw(const std::string&) override { return 99; }
    int ioctl_ptr(int, unsigned long request, void* arg) override {
        if (request == PPGETMODES) *static_cast<unsigned*>(arg) = PARPORT_MODE_PCSPP;
        return 0;
    }
    int claim(int, int) override { return 0; }
    void close_fd(int) override {}
    int io_permission(std::uint16_t, unsigned, bool) override { return 0; }
    void out_byte(std::uint16_t, std::uint8_t) override {}
    unsigned effective_uid() override { return 0; }
    invoker real_ids() override { return {}; }
    int drop_root(const invoker&) override { return 0; }
};

// The port only counts (writes per operation are known exactly); the clock is
// the real one, as the recorder reads it on every write with --trace.
struct cost_parts {
    cost_parts() {
        port.keep = false;
        ppdev_failure failure;
        ppdev = ppdev_port::open(kernel, "/dev/parport0", 0x278, failure);
        if (ppdev == nullptr) throw std::logic_error("the null ppdev did not open");
    }
    kv::test::recording_port port{0x278};
    null_parport kernel;
    std::unique_ptr<ppdev_port> ppdev;
    kv::test::scripted_console console;
};

void run_op(benchmark::State& state, void (*fn)(channel_bank&), bool traced, output_port& port, cost_parts& parts) {
    null_sink sink;
    port_recorder rec(0);
    rec.add_sink(sink);
    run_context run(port, sys_clock(), parts.console, traced ? &rec : nullptr);
    for (auto _ : state) fn(run.bank);
}

class capture final : public benchmark::BenchmarkReporter {
public:
    // Returning false here would make the library skip the benchmarks.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        // The function name leaves out the minimum-time suffix the library adds to the full name,
        // so it equals the registered name. The time is per iteration, in the nanoseconds chosen
        // at registration.
        for (const Run& r : runs) ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> ns;
};

} // namespace

std::vector<port_cost> measure_port_cost(double min_time_s) {
    std::vector<port_cost> out;
    static cost_parts parts;
    // Writes per operation, counted once outside the timing.
    std::map<std::string, double> per_op;
    {
        run_context run(parts.port, sys_clock(), parts.console, nullptr);
        for (const op& o : OPS) {
            parts.port.clear();
            constexpr int N = 1000;
            for (int i = 0; i < N; ++i) o.fn(run.bank);
            per_op[o.what] = static_cast<double>(parts.port.count) / N;
        }
    }
    for (const op& o : OPS)
        for (bool traced : {false, true}) {
            const std::string name = std::string(o.what) + (traced ? " traced" : "");
            benchmark::RegisterBenchmark(name.c_str(), [fn = o.fn, traced](benchmark::State& st) {
                run_op(st, fn, traced, parts.port, parts);
            })->Unit(benchmark::kNanosecond)->MinTime(min_time_s);
        }
    // The same send through ppdev's write (over a kernel that does nothing):
    // what -v costs when off is in it, against the figure before -v.
    const op& sr16 = OPS[0];
    const std::string ppdev_what = std::string(sr16.what) + " through ppdev, -v off";
    benchmark::RegisterBenchmark(ppdev_what.c_str(), [fn = sr16.fn](benchmark::State& st) {
        run_op(st, fn, false, *parts.ppdev, parts);
    })->Unit(benchmark::kNanosecond)->MinTime(min_time_s);
    capture c;
    benchmark::RunSpecifiedBenchmarks(&c);
    for (const op& o : OPS)
        for (bool traced : {false, true}) {
            const std::string name = std::string(o.what) + (traced ? " traced" : "");
            out.push_back({o.what, traced, c.ns[name], per_op[o.what]});
        }
    out.push_back({ppdev_what, false, c.ns[ppdev_what], per_op[sr16.what]});
    benchmark::ClearRegisteredBenchmarks();
    return out;
}

} // namespace kvb
