// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The exerciser: program driver, board screen, sound actions, command loop.
#include <cstdint>
#include <optional>

#include "catalog/catalog.h"
#include "port/output_port.h"
#include "process/watch.h"
#include "time/units.h"

namespace kv {

inline constexpr std::uint16_t DEFAULT_PORT = 0x278;
inline constexpr std::uint16_t NO_INDEX = 0xFFFF;

// Upper case of a key or name character: only 'a' to 'z' change.
constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// One run of the screen phases.
struct run_state {
    // The board being driven: the one the menu picked, or a script's latest
    // 'board' step; nullptr until then. The quit path silences it.
    const board_rec* cur_board = nullptr;
    // The trace's origin on the bound clock (program start): step times are
    // reported since then.
    std::uint64_t origin_ns = 0;
};

// The command-line address: hexadecimal with optional blanks, sign and 0x
// prefix, saturating at the 32-bit limits; the low 16 bits are the address.
std::uint16_t parse_port_adr(const char* text);

// The operator's keys in the screen phases. ESC, wherever it is typed (menu,
// prompt, sub-prompt, value entry), is the way out: from it on every read
// gives nothing and quit() holds, so each reader returns to the run, which
// ends through its quit path. (An unattended run reads no keys: its waits
// watch for ESC, see watch_escape.)
class operator_keys {
public:
    // The next key; nothing once ESC was read.
    std::optional<std::uint16_t> next();
    // The last of the keys typed ahead, the earlier ones dropped; nothing once ESC was read.
    std::optional<std::uint16_t> last_typed();
    bool quit() const { return quit_; }

private:
    std::optional<std::uint16_t> take(std::uint16_t key);
    bool quit_ = false;
};

// Index of a key: '0'-'9' are 0-9, 'A'-'Z' (either case) 10-35; NO_INDEX otherwise.
std::uint16_t key_to_index(std::uint16_t key);
// Reads keys until one's index is below `limit`; nothing for ESC.
std::optional<std::uint16_t> pick_index(operator_keys& keys, std::uint16_t limit);
char index_label(std::uint16_t i);
// Silences the picked board (if any), gives the terminal back and the timer
// its mode; returns the exit status, `code` unless a stop asked for another.
int quit_program(const run_state& run, int code);
void draw_frame();

// Draws the board menu (on the frame) and returns the board index picked;
// nothing for ESC.
std::optional<std::uint16_t> pick_board_from_menu(operator_keys& keys);

class executor;
// The screen phases, from the key wait on: timer, board menu, board screen,
// command loop, until ESC or a stop; returns the exit status once the quit
// path has run. The operator's keys become commands for `exec`.
int run_exerciser(executor& exec);
// The same with an executor of its own.
int run_exerciser(run_state& run);

struct screen_pos {
    int col;
    int row;
};
// Resets the board (reset_board) and draws it; the reset's report.
send_report init_board(const board_rec& board, send_stamps stamps = send_stamps::none);
void draw_board(const board_rec& board);
screen_pos sound_pos(std::uint16_t i);

// The watcher of the exerciser's waits and key reads: shows the screen and
// flushes the recordings before blocking; stops for a stop request or a
// hung-up terminal.
wait_watcher& screen_watch();
// While on, screen_watch() also reads the keys waiting during a wait and
// ends it at an ESC (unattended runs, where no other key means anything).
void watch_escape(bool on);
// watch_escape(true) for as long as it lives.
struct escape_watch {
    escape_watch() { watch_escape(true); }
    ~escape_watch() { watch_escape(false); }
    escape_watch(const escape_watch&) = delete;
    escape_watch& operator=(const escape_watch&) = delete;
};
// True once screen_watch() has seen an ESC with watch_escape on.
bool escape_seen();

int prompt_row(const board_rec& board);
// The command prompt, with the value-entry row below it cleared.
void draw_prompt(const board_rec& board);
// The sub-prompt of 'T' (`action` ACT_TOGGLE) or 'S' (ACT_SET) over the prompt.
void draw_sub_prompt(const board_rec& board, std::uint16_t action);
// "Enter new value: " on the row below the prompt, the cursor after it.
void draw_value_prompt(const board_rec& board);
// The board screen's prompt: keys turned into commands for `exec`, one
// after the other, until ESC or the run has to end.
void run_commands(operator_keys& keys, executor& exec);
// A value from 0 to `max` typed at the cursor; nothing when Enter came before
// any digit, or for ESC (then keys.quit()).
std::optional<std::uint16_t> read_value(operator_keys& keys, std::uint16_t max);

} // namespace kv
