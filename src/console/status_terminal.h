// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The terminal of a run that shows no screen (the bench page's): keys read
// through the key decoder as the board screen reads them, so that an arrow
// or a function key is that key and never an ESC; and one status line,
// rewritten in place without ever waiting for the terminal.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "console/console.h"
#include "console/keys.h"
#include "process/output_queue.h"

namespace kv {

class status_terminal : public console_device {
public:
    // `fd`: the terminal the program was started from (its standard input);
    // anything else gives no keys and no status line.
    explicit status_terminal(int fd);
    ~status_terminal() override;
    status_terminal(const status_terminal&) = delete;
    status_terminal& operator=(const status_terminal&) = delete;

    // The next key (a two-part key: 0, then its scan code); 0 once the
    // terminal is gone. Never waits: ask key_ready() first.
    std::uint16_t read_key() override;
    bool key_ready() override;
    void show(screen_model&) override {}
    void end(screen_model&) override;
    bool has_screen() const override { return false; }

    // Readable when key bytes wait; -1 without a terminal (or once it went).
    int fd() const { return fd_; }
    // While an escape sequence is incomplete, when it ends as it is (a lone
    // ESC is then ESC): a wait for keys ends by then. Nothing otherwise.
    std::optional<std::chrono::steady_clock::time_point> key_due() const;

    // Starts the status line under `hint`; nothing without a terminal.
    void start_status(const std::string& hint);
    // Rewrites the status line.
    void status(const std::string& line);
    // The line the status ends with (end() leaves it on the screen).
    void last_status(std::string line) { last_ = std::move(line); }

private:
    void read_input();

    int fd_;
    key_reader keys_;
    std::chrono::steady_clock::time_point last_input_{};
    std::deque<std::uint16_t> ready_; // decoded, not yet read
    int status_fd_ = -1; // the terminal again, non-blocking, for the status line
    output_queue status_out_;
    std::string last_;
    struct saved;
    std::unique_ptr<saved> saved_; // the modes to give back, once changed
};

} // namespace kv
