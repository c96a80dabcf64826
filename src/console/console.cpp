// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace kv {

// Also makes the model live, which is why the constructor sets live_ back to false after calling
// this. Bells not yet taken are kept.
void screen_model::clear() {
    for (auto& r : cells_) r.fill(' ');
    col_ = 1;
    row_ = 1;
    live_ = true;
    ++version_;
}

// Blanks from the cursor's own cell on and leaves the cursor there: at column 78 it clears 78, 79
// and 80.
void screen_model::clear_eol() {
    auto& r = cells_[static_cast<std::size_t>(row_ - 1)];
    for (int c = col_; c <= CON_COLS; ++c) r[static_cast<std::size_t>(c - 1)] = ' ';
    ++version_;
}

void screen_model::go(int col, int row) {
    if (col < 1 || col > CON_COLS || row < 1 || row > CON_ROWS) return;
    col_ = col;
    row_ = row;
    ++version_;
}

// Rows are copied from the top down, so each is read before it is overwritten. The cursor and
// version_ are left to put.
void screen_model::scroll() {
    for (std::size_t r = 1; r < cells_.size(); ++r) cells_[r - 1] = cells_[r];
    cells_.back().fill(' ');
}

void screen_model::put(char c) {
    ++version_;
    switch (c) {
    case '\b':
        if (col_ > 1) --col_;
        return;
    case '\n':
        if (row_ == CON_ROWS) scroll();
        else ++row_;
        return;
    case '\r':
        col_ = 1;
        return;
    case '\a':
        ++bells_;
        return;
    default:
        break;
    }
    cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(col_ - 1)] = c;
    // The wrap comes as soon as column 80 is filled, so col_ is never 81 and the cell index above
    // stays in range. A character put at column 80 of row 25 therefore scrolls at once.
    if (++col_ > CON_COLS) {
        col_ = 1;
        if (row_ == CON_ROWS) scroll();
        else ++row_;
    }
}

std::string screen_model::line(int row) const {
    const auto& r = cells_[static_cast<std::size_t>(row - 1)];
    return std::string(r.begin(), r.end());
}

int screen_model::take_bells() {
    const int b = bells_;
    bells_ = 0;
    return b;
}

namespace {

screen_model model;
console_device* device = nullptr;
wait_watcher* idle_watch = &plain_watch();

} // namespace

// Only pointers are kept, so `dev` and `idle` must outlive their use here. The fresh model is not
// live until the next con_clear.
void con_bind(console_device* dev, wait_watcher& idle) {
    device = dev;
    idle_watch = &idle;
    model = screen_model{};
}

screen_model& con_screen() { return model; }

void con_show() {
    if (device != nullptr) device->show(model);
}

bool con_hung_up() { return device != nullptr && device->hung_up(); }

bool con_has_screen() { return device != nullptr && device->has_screen(); }

void con_end() {
    if (device != nullptr) device->end(model);
}

void con_line_feed() {
    // Nothing else is buffered for standard output by now (the step log
    // flushes each line); a byte written once poll says there is room never blocks.
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    int r = 0;
    // A signal restarts the wait with the full 100 ms.
    while ((r = ::poll(&p, 1, 100)) < 0 && errno == EINTR) {
    }
    if (r <= 0 || (p.revents & POLLOUT) == 0) return;
    while (::write(STDOUT_FILENO, "\n", 1) < 0 && errno == EINTR) {
    }
}

void con_goto(int col, int row) { model.go(col, row); }
void con_clear() { model.clear(); }
void con_clear_eol() { model.clear_eol(); }

void con_puts(const char* text) {
    for (; *text != 0; ++text) model.put(*text);
}

void con_printf(const char* format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    // Text over 255 characters is cut there, as the buffer also holds the ending zero.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    con_puts(buf);
}

void con_putc(char c) { model.put(c); }

std::uint16_t con_getkey() {
    if (device == nullptr) return KEY_ESC;
    // Shown before the read blocks, so the user sees everything written so far, such as a prompt.
    device->show(model);
    idle_watch->before_sleep();
    return device->read_key();
}

int con_key_ready() { return device != nullptr && device->key_ready() ? 1 : 0; }

int con_col() { return model.col(); }
int con_row() { return model.row(); }

} // namespace kv
