// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The 80x25 text console: an exact model of cells and cursor, shown on a
// terminal, and the keyboard. Positions are (column, row) from 1.
#include <array>
#include <cstdint>
#include <string>

#include "process/watch.h"

namespace kv {

inline constexpr int CON_COLS = 80;
inline constexpr int CON_ROWS = 25;

// Key codes con_getkey returns.
inline constexpr std::uint16_t KEY_ESC = 27, KEY_ENTER = 13, KEY_BS = 8;

// Cells and cursor with the console's writing rules (line feed keeps the
// column, backspace stops at column 1, wrap after column 80, scroll after row 25).
class screen_model {
public:
    screen_model() {
        clear();
        live_ = false;
    }
    void clear();
    void clear_eol();
    void go(int col, int row); // ignored outside the screen
    void put(char c);          // one character with the control rules
    int col() const { return col_; }
    int row() const { return row_; }
    // One cell; kept on purpose for the fuzz target, which reads the value fields.
    char at(int col, int row) const { return cells_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(col - 1)]; }
    // Row `row` as 80 characters.
    std::string line(int row) const;
    // Bells rung since the last call.
    int take_bells();
    // Bumped on every change, so a terminal redraws only when needed.
    std::uint64_t version() const { return version_; }
    // False until the first clear: before it the terminal keeps what the
    // command-line phase wrote and nothing is painted.
    bool live() const { return live_; }

private:
    void scroll();
    std::array<std::array<char, CON_COLS>, CON_ROWS> cells_{};
    int col_ = 1, row_ = 1;
    int bells_ = 0;
    std::uint64_t version_ = 0;
    bool live_ = false;
};

// Where keys come from and where the model is shown.
class console_device {
public:
    virtual ~console_device() = default;
    // Next key as the console reports it (a two-part key gives 0 then its scan
    // code on the next call). Blocks; returns KEY_ESC once a stop was requested.
    virtual std::uint16_t read_key() = 0;
    // True when a key, or the second half of a two-part key, is waiting.
    virtual bool key_ready() = 0;
    // True once the terminal has gone (hung up); never blocks. Waits ask it
    // so that a lost terminal ends a long hold too.
    virtual bool hung_up() { return false; }
    // Makes the terminal show `screen` (nothing while !screen.live()); cheap
    // when nothing changed; rings the bells the model collected.
    virtual void show(screen_model& screen) = 0;
    // Shows `screen` a last time and gives the terminal back as it was, the
    // last screen left visible and the cursor where the model has it.
    // Idempotent; the device's destructor does it too.
    virtual void end(screen_model& screen) = 0;
    // False when nothing shows the screen, so the quit path leaves no line feed.
    virtual bool has_screen() const { return true; }
};

// No terminal (an unattended run from cron or CI): nothing is shown and no
// key comes; a key read gets ESC.
class no_terminal final : public console_device {
public:
    std::uint16_t read_key() override { return KEY_ESC; }
    bool key_ready() override { return false; }
    void show(screen_model&) override {}
    void end(screen_model&) override {}
    bool has_screen() const override { return false; }
};

// Makes `dev` (or none, nullptr) the console and `idle` the watcher told
// before every blocking key read; the model starts blank. The run binding is
// its one caller.
void con_bind(console_device* dev, wait_watcher& idle);

// The model behind the con_* operations. Kept on purpose for the tests and
// the fuzz target, which compare it as text; the program draws through con_*.
screen_model& con_screen();
// Shows the model on the bound device now (before a wait and before reading keys).
void con_show();

// The bound device's hung_up(); false without one.
bool con_hung_up();
// The bound device's has_screen(); false without one.
bool con_has_screen();
// Ends the console: see console_device::end.
void con_end();
// The line feed on standard output that ends the program's output. Standard
// output is often the terminal itself: one that stopped reading does not take
// it, and after 100 ms it is given up rather than hold the program's end (and
// the recordings' completion) for ever.
void con_line_feed();

void con_goto(int col, int row);
void con_clear();
void con_clear_eol();
void con_puts(const char* text);
// Conversions: %c %s %u %4u %03X, as in printf.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void con_putc(char c);
std::uint16_t con_getkey();
int con_key_ready();
int con_col();
int con_row();

} // namespace kv
