// SPDX-License-Identifier: GPL-3.0-or-later
// What one channel send costs through the real libusb and libftdi, on the
// FT232H that tests/support emulates under umockdev: the program re-runs
// itself inside the emulator's environment and times bulk transfers of the
// sizes a send has (one direct byte, a latch change, a 16-bit shift register).
// Given the kvbench binary, it also runs Tank Fire and Hyperspace pulses
// through the emulated chip in bit-bang mode and with --ftdi-mpsse: the pulse
// error where the emulator puts the edges (a bit-bang transfer's arrival, the
// chip's clock), the host's CPU share of the run and the transfers per pulse.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "port/ftdi_port.h"
#include "port/ftdi_sys.h"
#include "support/ftdi_emulator.h"
#include "time/units.h"

extern char** environ;

namespace {

int measure() {
    std::unique_ptr<kv::ftdi_sys> sys = kv::make_usb_ftdi_sys();
    const std::vector<kv::usb_device_info> devs = sys->devices();
    if (devs.empty() || sys->open(devs.front(), 0) != kv::ftdi_open_result::ok ||
        sys->set_baud(kv::ftdi_baud_for_rate(kv::FTDI_DEFAULT_RATE)) < 0 || sys->enter_bitbang(0xFF) < 0) {
        std::fprintf(stderr, "ftdi_transfer: the emulated adapter did not open: %s\n", sys->last_error().c_str());
        return 1;
    }
    std::printf("%-28s %10s %10s %10s\n", "transfer (bytes)", "median us", "p99 us", "max us");
    for (int size : {1, 3, 26, 50}) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0x5A);
        std::vector<double> us;
        for (int i = 0; i < 2000; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (sys->write(bytes.data(), size) != size) {
                std::fprintf(stderr, "ftdi_transfer: write failed: %s\n", sys->last_error().c_str());
                return 1;
            }
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(us.begin(), us.end());
        std::printf("%-28d %10.1f %10.1f %10.1f\n", size, us[us.size() / 2], us[us.size() * 99 / 100], us.back());
    }
    sys->close();
    return 0;
}

std::vector<std::string> child_env(const emu::ftdi_emulator& chip) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
    for (const std::string& e : chip.env()) env.push_back(e);
    return env;
}

// Runs `argv` in the emulator's environment, its output to /dev/null; its
// exit status, and its CPU time and wall time in seconds.
struct child_run {
    int status = -1;
    double cpu_s = 0, wall_s = 0;
};
child_run run_child(const emu::ftdi_emulator& chip, std::vector<std::string> argv) {
    std::vector<std::string> env = child_env(chip);
    std::vector<char*> envp, args;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    child_run r;
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.cpu_s = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
              static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    return r;
}

struct stats {
    double median = 0, p99 = 0, max = 0;
};
stats stats_of(std::vector<double> v) {
    stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// The pulse lengths where the emulator puts the edges, in ns. Bit-bang: the
// on and off sends are a transfer each, their bytes clocked out at the same
// offsets, so a pulse is from one arrival to the next (the off send and the
// next pulse's on send follow each other at once). MPSSE: the long gap between two
// C-pin changes inside the transfer that ends with the read-back.
std::vector<double> pulse_lengths(const emu::ftdi_emulator& chip, bool mpsse, std::uint64_t hold_ns, std::size_t& transfers,
                                  std::size_t& pulses) {
    std::vector<double> lengths;
    const std::vector<emu::ftdi_transfer> t = chip.transfers();
    std::size_t first = t.size(), last = 0;
    if (!mpsse) {
        for (std::size_t i = 1; i < t.size(); ++i) {
            const std::uint64_t gap = t[i].t_ns - t[i - 1].t_ns;
            if (gap < hold_ns / 2 || gap > hold_ns * 3 / 2 + 20'000'000) continue;
            lengths.push_back(static_cast<double>(gap));
            first = std::min(first, i - 1);
            last = i;
            ++i;
        }
    } else {
        const std::vector<emu::ftdi_pin_event> pins = chip.pin_events();
        for (std::size_t i = 0; i < t.size(); ++i) {
            const std::vector<std::uint8_t>& b = t[i].bytes;
            if (b.size() < 2 || b[b.size() - 2] != 0x83 || b.back() != 0x87) continue;
            std::uint64_t prev = 0, longest = 0;
            for (const emu::ftdi_pin_event& e : pins) {
                if (!e.high || e.transfer != i) continue;
                if (prev != 0) longest = std::max(longest, e.t_ns - prev);
                prev = e.t_ns;
            }
            lengths.push_back(static_cast<double>(longest));
            first = std::min(first, i);
            last = i;
        }
    }
    pulses = lengths.size();
    transfers = pulses == 0 ? 0 : last - first + 1;
    return lengths;
}

int pulses(const char* kvbench) {
    struct series {
        const char* name;
        int board, key, count;
        unsigned hold_units;
    };
    const series all[] = {{"Tank Fire (1 unit)", 0, 3, 100, 1}, {"Hyperspace (34 units)", 7, 5, 5, 34}};
    std::printf("\n%-34s %9s %9s %9s %8s %11s\n", "pulse error at the pins (us)", "median", "p99", "max",
                "CPU %", "transfers/p");
    for (const series& s : all) {
        const std::uint64_t hold_ns = s.hold_units * kv::DELAY_UNIT_NS;
        for (const bool mpsse : {false, true}) {
            // The same run without the pulses first: what the start, the
            // reset and the exit cost is taken off the CPU time.
            child_run runs[2];
            std::unique_ptr<emu::ftdi_emulator> kept;
            for (const int count : {0, s.count}) {
                auto chip = std::make_unique<emu::ftdi_emulator>();
                if (!chip->ok()) {
                    std::fprintf(stderr, "ftdi_transfer: %s\n", chip->why().c_str());
                    return 1;
                }
                char dir[] = "/tmp/kv_ftdi_bench.XXXXXX";
                if (::mkdtemp(dir) == nullptr) return 1;
                const std::string script = std::string(dir) + "/pulses.kvs";
                {
                    std::ofstream out(script);
                    out << "board " << s.board << "\n";
                    for (int i = 0; i < count; ++i) out << "fire " << s.key << "\n";
                }
                std::vector<std::string> argv{kvbench, "--ftdi", "--run", script, "378"};
                if (mpsse) argv.insert(argv.begin() + 2, "--ftdi-mpsse");
                const child_run r = run_child(*chip, argv);
                std::remove(script.c_str());
                ::rmdir(dir);
                if (r.status != 0) {
                    std::fprintf(stderr, "ftdi_transfer: %s exited with %d\n", kvbench, r.status);
                    return 1;
                }
                runs[count == 0 ? 0 : 1] = r;
                kept = std::move(chip);
            }
            const emu::ftdi_emulator& chip = *kept;
            const double held_s = static_cast<double>(s.count) * static_cast<double>(hold_ns) / 1e9;
            const double cpu_share = std::max(0.0, runs[1].cpu_s - runs[0].cpu_s) / held_s;
            std::size_t transfers = 0, n = 0;
            std::vector<double> err;
            for (double len : pulse_lengths(chip, mpsse, hold_ns, transfers, n))
                err.push_back((len - static_cast<double>(hold_ns)) / 1000.0);
            const stats e = stats_of(err);
            const std::string label = std::string(s.name) + (mpsse ? ", MPSSE" : ", bit-bang");
            std::printf("%-34s %9.1f %9.1f %9.1f %8.2f %11.2f\n", label.c_str(), e.median, e.p99, e.max,
                        100.0 * cpu_share, n == 0 ? 0.0 : static_cast<double>(transfers) / static_cast<double>(n));
        }
    }
    std::printf("(bit-bang: from the on send's transfer arriving at the emulator to the off send's; MPSSE: the\n"
                " hold between the two sends on the emulated chip's clock. CPU: the kvbench process's user+system\n"
                " time, less that of the same run without the pulses, over the time held; under umockdev\n"
                " libusb polls the emulated node while a transfer is pending. Transfers per pulse: from the\n"
                " first pulse's to the last's, per pulse.)\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--inside") == 0) return measure();
    emu::ftdi_emulator chip;
    if (!chip.ok()) {
        std::fprintf(stderr, "ftdi_transfer: %s\n", chip.why().c_str());
        return 1;
    }
    std::vector<std::string> env = child_env(chip);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        char inside[] = "--inside";
        char* child_argv[] = {argv[0], inside, nullptr};
        execve("/proc/self/exe", child_argv, envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    return argc > 1 ? pulses(argv[1]) : 0;
}
