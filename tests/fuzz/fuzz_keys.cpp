// Arbitrary key streams through the board menu and the command loop on a
// simulated port in virtual time. At every key read (the screen is settled
// then) the value fields on screen, get_field and the board-side decoding of
// every port write so far must agree for every sound.
//
// Input bytes are keys as con_getkey returns them, with two markers:
//   0x00 s  a key without a character: 0, then scan code s as its second half
//   0xFF    the next key is typed ahead together with the previous one
//   0xFE    a stop request from outside (as SIGTERM), then keys continue
//   0xFD n  the next n bytes as the terminal sends them, read by the key
//           reader (xterm's key strings) with the escape delay passed at the
//           end; the keys they give arrive together
// After the last byte every read gives ESC.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "board/decoder.h"
#include "exerciser/exerciser.h"
#include "output/output.h"
#include "time/clock.h"
#include "console/console.h"
#include "console/terminal.h"
#include "port/lpt.h"
#include "time/pit.h"
#include "process/stop.h"
#include "recording/trace.h"

namespace {

using namespace kv;

[[noreturn]] void fail(const char* what, int sound, unsigned a, unsigned b) {
    std::fprintf(stderr, "fuzz_keys: %s disagree for sound %d: %u vs %u\n", what, sound, a, b);
    std::abort();
}

class null_port final : public lpt_backend {
public:
    void out(std::uint16_t, std::uint8_t) override {}
    const char* describe() const override { return "fuzz"; }
};

class event_list final : public event_sink {
public:
    void take(const port_event* e, std::size_t n) override { events.insert(events.end(), e, e + n); }
    void finish() override {}
    std::vector<port_event> events;
};

event_list* recorded = nullptr;
// The decoder's view as of the last check and the number of events it covers:
// it only changes with new writes, and decoding is the costly part.
board_view view;
std::size_t view_events = 0;

// The three views of the chosen board must agree.
void check_board() {
    if (cur_board == nullptr) return;
    if (view_events != recorded->events.size() || view.board < 0) {
        view = decode_events(static_cast<int>(board_index(cur_board)), recorded->events);
        view_events = recorded->events.size();
    }
    for (std::uint16_t i = 0; i < cur_board->count; ++i) {
        const std::uint16_t v = get_field(cur_board->sounds[i]);
        const screen_pos p = sound_pos(i);
        unsigned shown = 0;
        for (int c = p.col + 4; c < p.col + 8; ++c) {
            const char ch = con_screen().at(c, p.row);
            if (ch == ' ') continue;
            if (ch < '0' || ch > '9') fail("screen field (not a number) and get_field", i, static_cast<unsigned>(ch), v);
            shown = shown * 10 + static_cast<unsigned>(ch - '0');
        }
        if (shown != v) fail("screen and get_field", i, shown, v);
        if (i >= view.final_values.size() || !view.final_values[i]) fail("decoder (undefined) and get_field", i, 0, v);
        if (*view.final_values[i] != v) fail("decoder and get_field", i, *view.final_values[i], v);
    }
}

class byte_console final : public console_device {
public:
    byte_console(const std::uint8_t* d, std::size_t n) : data_(d), size_(n) {}
    std::uint16_t read_key() override {
        check_board();
        if (second_half_) {
            second_half_ = false;
            return scan_;
        }
        for (;;) {
            if (stop_code() != 0) return KEY_ESC;
            if (!decoded_.empty()) {
                const std::uint16_t k = decoded_.front();
                decoded_.pop_front();
                return k;
            }
            if (pos_ >= size_) return KEY_ESC;
            const std::uint8_t b = data_[pos_++];
            if (b == 0xFF) continue;
            if (b == 0xFD) {
                terminal_bytes();
                continue;
            }
            if (b == 0xFE) {
                request_stop(143);
                continue;
            }
            if (b == 0x00) {
                scan_ = pos_ < size_ ? data_[pos_++] : 0;
                second_half_ = true;
            }
            return b;
        }
    }
    bool key_ready() override {
        if (stop_code() != 0) return false;
        return second_half_ || !decoded_.empty() || (pos_ < size_ && data_[pos_] == 0xFF);
    }
    void show(screen_model&) override {}
    void end(screen_model&) override {}

private:
    void terminal_bytes() {
        static const std::vector<key_string> xterm = terminal_keys("xterm").value_or(std::vector<key_string>{});
        const std::size_t n = pos_ < size_ ? data_[pos_++] : 0;
        const std::size_t len = std::min(n, size_ - pos_);
        key_reader reader(xterm);
        reader.feed(std::string_view(reinterpret_cast<const char*>(data_ + pos_), len));
        pos_ += len;
        for (bool timed_out : {false, true})
            while (const auto k = reader.next(timed_out)) {
                decoded_.push_back(k->code);
                if (k->code == 0) decoded_.push_back(k->scan);
            }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool second_half_ = false;
    std::uint8_t scan_ = 0;
    std::deque<std::uint16_t> decoded_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    virtual_clock clock{50};
    null_port port;
    byte_console console(data, size);
    event_list events;
    recorded = &events;
    view = board_view{};
    view_events = 0;
    {
        clock_binding cb(clock);
        lpt_binding pb(port);
        console_binding kb(console, screen_watch());
        port_recorder rec(0);
        rec.add_sink(events);
        recorder_binding rb(rec);
        output_clear();
        front_clear();
        clear_stop();
        pit::reset();
        port_adr = 0x278;
        try {
            run_exerciser();
        } catch (const program_exit&) {
        }
        // quit_program's reset: everything reads 0 on every view.
        rec.flush();
        check_board();
        for (std::uint16_t i = 0; cur_board != nullptr && i < cur_board->count; ++i)
            if (get_field(cur_board->sounds[i]) != 0) fail("quit reset and 0", i, get_field(cur_board->sounds[i]), 0);
    }
    clear_stop();
    recorded = nullptr;
    return 0;
}
