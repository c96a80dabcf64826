#pragma once
// The exerciser: program driver, board screen, sound actions, command loop.
#include <cstdint>
#include <optional>

#include "catalog/catalog.h"
#include "process/watch.h"

namespace kv {

inline constexpr std::uint16_t DEFAULT_PORT = 0x278;
inline constexpr std::uint16_t NO_INDEX = 0xFFFF;
inline constexpr std::uint16_t DELAY_UNIT = 31400;

// Upper case of a key or name character: only 'a' to 'z' change.
constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The board the operator picked; nullptr until then, never changed afterwards.
extern const board_rec* cur_board;

// Thrown by quit_program so the program ends through main's destructors
// (terminal, port, recordings); carries the exit status.
struct program_exit {
    int code;
};

// The command-line address: hexadecimal with optional blanks, sign and 0x
// prefix, saturating at the 32-bit limits; the low 16 bits are the address.
std::uint16_t parse_port_adr(const char* text);

std::uint16_t key_to_index(std::uint16_t key);
std::uint16_t pick_index(std::uint16_t limit);
char index_label(std::uint16_t i);
[[noreturn]] void quit_program(int code);
void draw_frame();

// Draws the board menu (on the frame) and returns the board index picked.
int pick_board_from_menu();

// The screen phases, from the key wait on: timer, board menu, board screen,
// command loop. Ends only by throwing program_exit.
[[noreturn]] void run_exerciser();

struct screen_pos {
    int col;
    int row;
};
void init_board(const board_rec& board);
void draw_board(const board_rec& board);
screen_pos sound_pos(std::uint16_t i);

// The watcher of the exerciser's waits and key reads: shows the screen and
// flushes the recordings before blocking; stops for a stop request or a
// hung-up terminal.
wait_watcher& screen_watch();
// While on, screen_watch() also reads the keys waiting during a wait and
// ends it at an ESC (unattended runs, where no other key means anything).
void watch_escape(bool on);
// True once screen_watch() has seen an ESC with watch_escape on.
bool escape_seen();

// When a pulse or burst switched its input on and back off for good: the
// recorded time of the last write of each send; none without a recording.
struct action_times {
    std::optional<std::uint64_t> on_ns, off_ns;
};

// With `times`, a pulse or burst stores its on and off times there.
void do_action(std::uint16_t i, std::uint16_t action, std::uint16_t value, const sound_rec* sounds,
               action_times* times = nullptr);

int prompt_row(const board_rec& board);
// The command prompt, with the value-entry row below it cleared.
void draw_prompt(const board_rec& board);
// The sub-prompt of 'T' or 'S' ("Toggle sound: ") over the prompt.
void draw_sub_prompt(const board_rec& board, const char* label);
[[noreturn]] void run_commands();
std::uint16_t read_value(std::uint16_t max);

// Puts the driver's state (cur_board) back to program start. For tests and fuzzing.
void front_clear();

} // namespace kv
