// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a front asks the bench to do. The key loop, the script runner and the
// bench page only turn their input into these; the executor runs them.
#include <cstdint>

namespace kv {

enum class command_kind : std::uint8_t {
    // `board`: index in `boards`. The board left behind is silenced first;
    // the new one is reset and drawn.
    pick_board,
    // `sound`'s key at the prompt: the sound's own action (toggle, pulse,
    // burst); a set-kind sound takes `value` when `has_value`, else asks
    // for it, as 'S' does.
    sound,
    // 'T' with `sound`'s key. Without a sound (NO_SOUND) only its sub-prompt
    // is drawn: the key loop sends that when 'T' is typed, the key to come.
    toggle,
    // 'S' with `sound`'s key, and `value` when `has_value`; without one the
    // value prompt is drawn and a `value` command completes the set. Without
    // a sound only the sub-prompt is drawn, as for toggle.
    set,
    // The value for the set waiting for one; `has_value` false: cancelled
    // (Enter before any digit), nothing sent.
    value,
    // 'I': the board reset and redrawn.
    initialise,
    // A script's wait of `wait_ns`, ended early by ESC or a stop.
    wait,
    // ESC, or the run over: the board silenced and the run ended.
    quit,
};

inline constexpr std::uint16_t NO_SOUND = 0xFFFF;

struct command {
    command_kind kind = command_kind::quit;
    int board = -1;                  // pick_board
    std::uint16_t sound = NO_SOUND;  // sound, toggle, set: index on the board
    std::uint16_t value = 0;         // set, value
    bool has_value = false;          // set, value
    std::uint64_t wait_ns = 0;       // wait

    static command pick(int board) { return {command_kind::pick_board, board}; }
    static command key(std::uint16_t sound) { return {command_kind::sound, -1, sound}; }
    static command key(std::uint16_t sound, std::uint16_t value) { return {command_kind::sound, -1, sound, value, true}; }
    static command toggle(std::uint16_t sound) { return {command_kind::toggle, -1, sound}; }
    static command set(std::uint16_t sound) { return {command_kind::set, -1, sound}; }
    static command set(std::uint16_t sound, std::uint16_t value) { return {command_kind::set, -1, sound, value, true}; }
    static command entered(std::uint16_t value) { return {command_kind::value, -1, NO_SOUND, value, true}; }
    static command cancelled() { return {command_kind::value}; }
    static command initialise() { return {command_kind::initialise}; }
    static command wait(std::uint64_t ns) { return {command_kind::wait, -1, NO_SOUND, 0, false, ns}; }
    static command quit() { return {command_kind::quit}; }
};

} // namespace kv
