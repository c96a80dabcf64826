// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The bench page's API messages: a command as a page or a script sends it
// (JSON, one object), parsed and checked before anything acts on it, and the
// JSON texts the program sends back (board list, state, steps).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exerciser/script.h"
#include "exerciser/step_observer.h"

namespace kv {

// The largest message taken: an HTTP body or one WebSocket message.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024;

struct page_command {
    enum class kind : std::uint8_t {
        board,   // pick board `board` (the board left behind is silenced)
        key,     // a key as the terminal takes it: a sound key (its own action), 'I', or at the menu a board key
        toggle,  // 'T' then the sound's key
        set,     // 'S' then the sound's key and `value`
        silence, // the board's reset, as 'I'
        sweep,   // run the sweep of the board shown
        stop,    // end a sweep
    } what = kind::silence;
    int board = -1;             // board
    char key = 0;               // key, toggle, set: upper case
    std::optional<std::uint16_t> value; // set, and key on a value input
    std::uint64_t dwell_ns = SWEEP_DEFAULT_NS; // sweep: as --dwell reads it, 0s included
    std::uint64_t pause_ns = SWEEP_DEFAULT_NS; // sweep: as --pause reads it
    std::string id;             // the sender's own label, echoed in what the command did
};

// Parses one command message; nothing, with the reason in `error`, for
// anything else (too long, not JSON, unknown fields or values out of range).
std::optional<page_command> parse_command(std::string_view text, std::string& error);

// Why `c` cannot run on board `board` (-1: the menu), or nothing when it
// can: the same check for a command as it arrives and as it runs.
std::optional<std::string> command_refusal(const page_command& c, int board);

// The WebSocket's first message, {"token": "..."}: the token, or nothing.
std::optional<std::string> parse_hello(std::string_view text);

// True for a page's heartbeat, {"type":"ping"} (answered {"type":"pong"}).
bool is_ping(std::string_view text);

// Every board with its sounds, as the page draws them.
std::string boards_json();

// What every page shows: the board (null at the menu), each input's value,
// the data-line byte, and whether a command or a sweep is running.
struct board_view {
    int board = -1;
    std::vector<std::uint16_t> values;
    std::uint8_t lines = 0;
    bool busy = false;
    bool sweeping = false;
};
std::string state_json(const board_view& v);

// A step as the event stream tells it (the step log's fields), with the id
// of the command it came from.
std::string step_json(const step_record& r, const std::string& id);

// The step as a line of a --run script that does it again; `picked`: the
// step was a board's pick (reported as its reset), not 'I'.
std::string script_line(const step_record& r, bool picked);

// A command that did not run: refused (not valid on the board shown) or
// dropped (typed ahead while another ran, as the terminal drops keys).
std::string refusal_json(const std::string& id, const std::string& why);

} // namespace kv
