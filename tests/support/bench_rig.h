// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Test rig: the fakes bound as one run, with the registers, the timer and the
// screen at program start. Nothing sleeps.
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "exerciser/menu.h"
#include "exerciser/run_context.h"
#include "channel/channel.h"
#include "support/fakes.h"

namespace kv::test {

// The output module alone on a recording port at `adr` and virtual time.
class port_test : public ::testing::Test {
protected:
    explicit port_test(std::uint16_t adr) : port(adr) {}
    hook_clock clock{1};
    recording_port port;
    scripted_console console;

    run_context run{port, clock, console, nullptr};
};

// The screen phases on scripted keys, a recording port at 278 (or the port
// given) and virtual time.
class rig {
public:
    explicit rig(output_port* other_port = nullptr)
        : state(other_port != nullptr ? *other_port : port, clock, console, nullptr) {
        clear_stop();
        console.on_drained = [this] {
            // The script is used up: keep the screen as it stood for the test.
            final_screen = con_screen();
            final_regs = output_registers(state.bank);
            if (state.cur_board != nullptr)
                for (std::uint16_t i = 0; i < state.cur_board->count; ++i)
                    final_values[i] = get_field(state.bank, state.cur_board->sounds[i]);
        };
    }
    ~rig() { clear_stop(); }
    // Runs the screen phases (timer, menu, board screen, loop) on the scripted
    // keys and returns the exit status.
    int run(const std::string& keys) {
        console.type(keys);
        return run_exerciser(state);
    }
    std::string line(int row) const { return con_screen().line(row); }
    // Text of `len` cells at (col, row) of the screen as it is now.
    std::string text(int col, int row, int len) const {
        return con_screen().line(row).substr(static_cast<std::size_t>(col - 1), static_cast<std::size_t>(len));
    }
    // The same on the screen as it stood when the key script ran out.
    std::string final_text(int col, int row, int len) const {
        return final_screen.line(row).substr(static_cast<std::size_t>(col - 1), static_cast<std::size_t>(len));
    }

    hook_clock clock{50};
    recording_port port{0x278};
    scripted_console console;
    run_context state;
    screen_model final_screen; // the screen when the script ran out, before the ESC
    output_state final_regs{};
    std::array<std::uint16_t, MAX_SOUNDS> final_values{}; // get_field of each sound then
};

} // namespace kv::test
