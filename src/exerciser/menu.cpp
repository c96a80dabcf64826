// SPDX-License-Identifier: GPL-3.0-or-later
#include <cctype>
#include <cstdint>
#include <optional>

#include "exerciser/exerciser.h"
#include "exerciser/executor.h"
#include "channel/channel.h"
#include "console/console.h"
#include "process/signals.h"
#include "process/stop.h"
#include "time/timer.h"

namespace kv {

// Turns typed keys into a board pick and carries a run from the menu to its exit status.
// run_exerciser draws the frame, lets pick_board_from_menu read an index through an operator_keys
// object, has the executor run that pick, then hands the same object on to run_commands. ESC is
// remembered in that object, so once read at the menu it ends reading for good. Whichever way the
// run goes, it leaves through quit_program. The address parser stands apart from this flow.
std::uint16_t parse_port_adr(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Skipped only when a hex digit follows, so a bare "0x" reads as the digit 0 and stops at the
    // 'x'.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
    constexpr std::int64_t LIMIT = 0x7FFFFFFF;
    std::int64_t v = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        const int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::toupper(*p) - 'A' + 10);
        v = v * 16 + d;
        if (v > LIMIT + 1) v = LIMIT + 1; // keep the magnitude bounded
    }
    std::int32_t result;
    // Past the limits the sign decides the address: a negative overflow gives INT32_MIN, low bits
    // 0x0000, a positive one INT32_MAX, low bits 0xFFFF. Within them a minus wraps: "-278" gives
    // 0xFD88.
    if (negative) result = v > LIMIT ? INT32_MIN : static_cast<std::int32_t>(-v);
    else result = v > LIMIT ? INT32_MAX : static_cast<std::int32_t>(v);
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(result) & 0xFFFFu);
}

std::optional<std::uint16_t> operator_keys::take(std::uint16_t key) {
    // Only the low byte is compared, so the high byte of a key code cannot hide an ESC.
    if ((key & 0xFF) != KEY_ESC) return key;
    quit_ = true;
    return std::nullopt;
}

std::optional<std::uint16_t> operator_keys::next() {
    if (quit_) return std::nullopt;
    return take(con_getkey());
}

std::optional<std::uint16_t> operator_keys::last_typed() {
    if (quit_) return std::nullopt;
    std::uint16_t k = con_getkey();
    while (con_key_ready()) k = con_getkey();
    return take(k);
}

std::uint16_t key_to_index(std::uint16_t key) {
    const char c = to_upper(static_cast<char>(key & 0xFF));
    if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(c - '0');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint16_t>(c - 'A' + 10);
    return NO_INDEX;
}

std::optional<std::uint16_t> pick_index(operator_keys& keys, std::uint16_t limit) {
    while (const std::optional<std::uint16_t> k = keys.next()) {
        const std::uint16_t i = key_to_index(*k);
        // NO_INDEX is the largest 16-bit value and so never below `limit`: keys without an index
        // are passed over like those out of range.
        if (i < limit) return i;
    }
    return std::nullopt;
}

// The inverse of key_to_index for 0 to 35: 9 gives '9', 10 gives 'A'.
char index_label(std::uint16_t i) { return static_cast<char>(i < 10 ? '0' + i : 'A' + (i - 10)); }

void draw_frame() {
    con_goto(27, 25);
    con_puts("Press <ESC> to exit to DOS");
    con_goto(22, 18);
    con_puts("Kestrelvision Sound Board Exercisor");
    con_goto(34, 20);
    con_puts("Version 0.1");
    con_goto(29, 22);
    con_puts("Written by Orvelle");
}

int quit_program(const run_state& run, int code) {
    // From here on a further signal changes nothing; held, it cannot cut the
    // terminal's restore short.
    hold_stop_signals();
    // A stop from outside ends through here too, with its own status.
    if (stop_code() != 0) code = stop_code();
    // This draws as well as resets, so it has to come before con_end.
    if (run.cur_board != nullptr) init_board(*run.cur_board);
    con_goto(1, 25);
    const bool screen = con_has_screen();
    con_end();
    if (screen) con_line_feed();
    timer_restore();
    return code;
}

std::optional<std::uint16_t> pick_board_from_menu(operator_keys& keys) {
    con_goto(19, 2);
    con_puts("S O U N D   B O A R D   S E L E C T I O N");
    for (std::uint16_t i = 0; i < boards.size(); ++i) {
        // Boards fill the rows from 4 down, and the question stands on row 13, which leaves room
        // for nine.
        con_goto(3, i + 4);
        con_printf("%c) %s", index_label(i), boards[i].name);
    }
    con_goto(3, 13);
    con_puts("Choose a sound board: ");
    return pick_index(keys, static_cast<std::uint16_t>(boards.size()));
}

int run_exerciser(executor& exec) {
    run_state& run = exec.run_state_of();
    timer_start();
    con_clear();
    draw_frame();
    operator_keys keys;
    if (const std::optional<std::uint16_t> b = pick_board_from_menu(keys))
        if (exec.run(command::pick(*b))) run_commands(keys, exec);
    return quit_program(run, 0);
}

int run_exerciser(run_state& run) {
    executor exec(run);
    return run_exerciser(exec);
}

} // namespace kv
