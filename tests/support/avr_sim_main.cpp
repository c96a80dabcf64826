// SPDX-License-Identifier: GPL-3.0-or-later
// kv_avr_sim: the bridge firmware in simavr, by hand. Prints the pty to give
// --bridge, then each byte the lines take with its time on the MCU clock.
//   kv_avr_sim [atmega328p|atmega2560] [ELF]
//   kv_avr_sim --bootloader HEX ADDRESS [atmega328p|atmega2560]   (ADDRESS in hex, bytes)
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "support/avr_sim.h"

namespace {
volatile std::sig_atomic_t done = 0;
void on_signal(int) { done = 1; }
} // namespace

int main(int argc, char** argv) {
    const bool boot = argc > 3 && std::string(argv[1]) == "--bootloader";
    const std::string mcu = boot ? (argc > 4 ? argv[4] : "atmega328p") : argc > 1 ? argv[1] : "atmega328p";
    const std::string elf = boot ? argv[2] : argc > 2 ? argv[2] : kv::test::firmware_elf(mcu);
    if (elf.empty()) {
        std::fprintf(stderr, "kv_avr_sim: no firmware for %s was built (gcc-avr missing?); give its ELF\n", mcu.c_str());
        return 2;
    }
    kv::test::avr_sim sim = boot ? kv::test::avr_sim(kv::test::avr_sim::bootloader{elf, static_cast<std::uint32_t>(std::stoul(argv[3], nullptr, 16))}, mcu)
                                 : kv::test::avr_sim(elf, mcu);
    if (!sim.ok()) {
        std::fprintf(stderr, "kv_avr_sim: %s\n", sim.error().c_str());
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("%s on %s: kvbench --bridge %s\n", elf.c_str(), mcu.c_str(), sim.port().c_str());
    std::fflush(stdout);
    std::size_t shown = 0;
    while (done == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto ev = sim.events();
        for (; shown < ev.size(); ++shown) {
            if (!ev[shown].completes) continue;
            std::printf("%14.3f us  %02X  (driven %02X)\n", static_cast<double>(ev[shown].cycle) / 16.0, ev[shown].lines,
                        ev[shown].driven);
        }
        std::fflush(stdout);
    }
    return 0;
}
