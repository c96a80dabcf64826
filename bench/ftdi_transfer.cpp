// SPDX-License-Identifier: GPL-3.0-or-later
// What one channel send costs through the real libusb and libftdi, on the
// FT232H that tests/support emulates under umockdev: the program re-runs
// itself inside the emulator's environment and times bulk transfers of the
// sizes a send has (one direct byte, a latch change, a 16-bit shift register).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "port/ftdi_port.h"
#include "port/ftdi_sys.h"
#include "support/ftdi_emulator.h"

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

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--inside") == 0) return measure();
    emu::ftdi_emulator chip;
    if (!chip.ok()) {
        std::fprintf(stderr, "ftdi_transfer: %s\n", chip.why().c_str());
        return 1;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
    for (const std::string& e : chip.env()) env.push_back(e);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
