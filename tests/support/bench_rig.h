#pragma once
// Test rig: a recording parallel port, a scripted keyboard over the real
// console model, and virtual time, bound for one test. Nothing sleeps.
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exerciser/exerciser.h"
#include "output/output.h"
#include "time/clock.h"
#include "console/console.h"
#include "port/lpt.h"
#include "time/pit.h"
#include "process/stop.h"
#include "recording/trace.h"

namespace kv::test {

struct port_write {
    std::uint64_t t_ns; // virtual time of the write
    std::uint16_t address;
    std::uint8_t byte;
    bool operator==(const port_write& o) const { return address == o.address && byte == o.byte; }
};

// Keeps every (address, byte) written to the parallel port, in order.
class recording_port final : public lpt_backend {
public:
    void out(std::uint16_t address, std::uint8_t byte) override {
        writes.push_back({sys_clock().now_ns(), address, byte});
    }
    const char* describe() const override { return "recording"; }
    // Bytes only, for sequence comparisons.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> b;
        for (const auto& w : writes) b.push_back(w.byte);
        return b;
    }
    std::vector<port_write> writes;
};

// Keys from a script; once it is used up every read gives ESC, so a
// session always ends through the program's own ESC path.
class scripted_console final : public console_device {
public:
    std::uint16_t read_key() override {
        if (keys.empty() && !drained) {
            // The script is used up: keep the screen as it stood for the test.
            drained = true;
            final_screen = con_screen();
            final_regs = output_registers();
            if (cur_board != nullptr)
                for (std::uint16_t i = 0; i < cur_board->count; ++i) final_values[i] = get_field(cur_board->sounds[i]);
        }
        if (stop_code() != 0 || keys.empty()) return KEY_ESC;
        const std::uint16_t k = keys.front().code;
        keys.pop_front();
        ++reads;
        return k;
    }
    // Only keys typed ahead together with the one just read are waiting.
    bool key_ready() override { return !keys.empty() && keys.front().with_previous; }
    void show(screen_model&) override { ++shows; }
    void end(screen_model&) override { ended = true; }
    // Keys typed one at a time, each after the program asked for it; the
    // keys between '[' and ']' are typed ahead in one go.
    void type(const std::string& s) {
        bool burst = false, first = false;
        for (char c : s) {
            if (c == '[') {
                burst = first = true;
                continue;
            }
            if (c == ']') {
                burst = false;
                continue;
            }
            keys.push_back({static_cast<unsigned char>(c), burst && !first});
            first = false;
        }
    }
    // A key without a character code: 0, then its scan code.
    void function_key(std::uint8_t scan) {
        keys.push_back({0, false});
        keys.push_back({scan, true});
    }
    struct key {
        std::uint16_t code;
        bool with_previous;
    };
    std::deque<key> keys;
    bool drained = false;
    screen_model final_screen; // the screen when the script ran out, before the ESC
    output_state final_regs{};
    std::array<std::uint16_t, MAX_SOUNDS> final_values{}; // get_field of each sound then
    int reads = 0;
    int shows = 0;
    bool ended = false;
};

// The output module alone on a recording port and virtual time, registers
// at program start, writing to `adr`.
class port_test : public ::testing::Test {
protected:
    explicit port_test(std::uint16_t adr) {
        output_clear();
        port_adr = adr;
    }
    virtual_clock clock{1};
    clock_binding clock_bound{clock};
    recording_port port;
    lpt_binding port_bound{port};
};

// Binds all of the above with the registers at program start.
class rig {
public:
    rig() : clock_bound_(clock), port_bound_(port), console_bound_(console, screen_watch()) {
        output_clear();
        front_clear();
        clear_stop();
        pit::reset();
        port_adr = 0x278;
    }
    ~rig() { clear_stop(); }
    // Runs the screen phases (timer, menu, board screen, loop) on the scripted
    // keys and returns the exit status.
    int run(const std::string& keys) {
        console.type(keys);
        try {
            run_exerciser();
        } catch (const program_exit& e) {
            return e.code;
        }
    }
    std::string line(int row) const { return con_screen().line(row); }
    // Text of `len` cells at (col, row) of the screen as it is now.
    std::string text(int col, int row, int len) const {
        return con_screen().line(row).substr(static_cast<std::size_t>(col - 1), static_cast<std::size_t>(len));
    }
    // The same on the screen as it stood when the key script ran out.
    std::string final_text(int col, int row, int len) const {
        return console.final_screen.line(row).substr(static_cast<std::size_t>(col - 1), static_cast<std::size_t>(len));
    }

    virtual_clock clock{50};
    recording_port port;
    scripted_console console;

private:
    clock_binding clock_bound_;
    lpt_binding port_bound_;
    console_binding console_bound_;
};

} // namespace kv::test
