// SPDX-License-Identifier: GPL-3.0-or-later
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
#include <string_view>
#include <vector>

#include "board/decoder.h"
#include "catalog/catalog.h"
#include "console/keys.h"
#include "console/terminal.h"
#include "exerciser/board_screen.h"
#include "exerciser/menu.h"
#include "exerciser/run_context.h"
#include "channel/channel.h"
#include "support/fakes.h"

namespace {

using namespace kv;
using namespace kv::test;

[[noreturn]] void fail(const char* what, int sound, unsigned a, unsigned b) {
    std::fprintf(stderr, "fuzz_keys: %s disagree for sound %d: %u vs %u\n", what, sound, a, b);
    std::abort();
}

// The decoder's view as of the last check and the number of events it covers:
// it only changes with new writes, and decoding is the costly part.
board_view view;
std::size_t view_events = 0;

// The three views of the chosen board must agree.
void check_board(const run_context& run, const event_list& recorded) {
    const board_rec* const board = run.cur_board;
    if (board == nullptr) return;
    if (view_events != recorded.events.size() || view.board < 0) {
        view = decode_events(static_cast<int>(board - boards.data()), recorded.events);
        view_events = recorded.events.size();
    }
    for (std::uint16_t i = 0; i < board->count; ++i) {
        const std::uint16_t v = get_field(run.bank, board->sounds[i]);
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

// The keys the key reader makes of `bytes` as the terminal sent them, a
// two-part key as 0 and its scan code.
std::vector<std::uint16_t> terminal_bytes(std::string_view bytes) {
    static const std::vector<key_string> xterm = terminal_keys("xterm").value_or(std::vector<key_string>{});
    key_reader reader(xterm);
    reader.feed(bytes);
    std::vector<std::uint16_t> keys;
    for (bool timed_out : {false, true})
        while (const auto k = reader.next(timed_out)) {
            keys.push_back(k->code);
            if (k->code == 0) keys.push_back(k->scan);
        }
    return keys;
}

// The input bytes as a key script (see the grammar above).
void script_keys(const std::uint8_t* data, std::size_t size, scripted_console& console) {
    bool ahead = false;
    for (std::size_t pos = 0; pos < size;) {
        const std::uint8_t b = data[pos++];
        if (b == 0xFF) {
            ahead = true;
            continue;
        }
        if (b == 0xFD) {
            const std::size_t n = pos < size ? data[pos++] : 0;
            const std::size_t len = std::min(n, size - pos);
            const std::vector<std::uint16_t> keys =
                terminal_bytes(std::string_view(reinterpret_cast<const char*>(data + pos), len));
            pos += len;
            if (keys.empty()) continue;
            for (std::size_t i = 0; i < keys.size(); ++i) console.keys.push_back({keys[i], i == 0 ? ahead : true});
        } else if (b == 0xFE) {
            console.keys.push_back({0, ahead, 143});
        } else {
            console.keys.push_back({b, ahead});
            if (b == 0x00) console.keys.push_back({pos < size ? data[pos++] : std::uint8_t{0}, true});
        }
        ahead = false;
    }
    // A key typed ahead after the last byte: the ESC that every read gives then.
    if (ahead) console.keys.push_back({KEY_ESC, true});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hook_clock clock{50};
    recording_port port{0x278};
    port.keep = false;
    scripted_console console;
    script_keys(data, size, console);
    event_list events;
    view = board_view{};
    view_events = 0;
    clear_stop();
    {
        port_recorder rec(0);
        rec.add_sink(events);
        run_context run(port, clock, console, &rec);
        // At every key read the screen is settled: check the three views there.
        console.on_read = [&] { check_board(run, events); };
        run_exerciser(run);
        // quit_program's reset: everything reads 0 on every view.
        rec.flush();
        check_board(run, events);
        for (std::uint16_t i = 0; run.cur_board != nullptr && i < run.cur_board->count; ++i)
            if (get_field(run.bank, run.cur_board->sounds[i]) != 0)
                fail("quit reset and 0", i, get_field(run.bank, run.cur_board->sounds[i]), 0);
    }
    clear_stop();
    return 0;
}
