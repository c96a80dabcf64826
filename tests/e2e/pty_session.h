// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// End-to-end harness: runs a program in an 80x25 pseudo-terminal that a real
// terminal emulator (libvterm) reads, with stdout and stderr on pipes.
//
// Keys go through the emulator's keyboard encoder, so they reach the program
// as that terminal would send them (cursor keys follow the keypad mode the
// program set). Synchronisation never sleeps: wait_idle() returns once the
// program has taken every key sent and blocks reading its terminal again.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace e2e {

// Path of the kvbench binary under test.
const char* kvbench_path();

// Keys without a character of their own.
enum class key {
    enter, escape, backspace, tab,
    up, down, left, right, home, end, page_up, page_down, insert, del,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
};

struct session_options {
    std::string program = kvbench_path();
    std::vector<std::string> args; // argv[1..]
    int cols = 80;
    int rows = 25;
    // The child's whole environment; nothing is inherited from the caller.
    std::vector<std::string> env = {"TERM=xterm-256color", "LC_ALL=C", "PATH=/usr/bin:/bin"};
    // Upper bound of every wait, so that a hung program fails a test instead
    // of stalling it.
    std::chrono::milliseconds timeout{10000};
};

class pty_session {
public:
    explicit pty_session(session_options opt);
    // Shorthand: the program under test with these arguments.
    explicit pty_session(std::vector<std::string> args);
    pty_session(std::initializer_list<std::string> args) : pty_session(std::vector<std::string>(args)) {}
    ~pty_session(); // kills the child if it still runs
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;

    // Types text key by key. Besides printable characters: '\r' is Enter,
    // '\x7f' or '\b' Backspace, '\x1b' Escape, '\t' Tab.
    void type(std::string_view text);
    void press(key k);
    // Bytes exactly as given, bypassing the emulator's keyboard.
    void send_raw(std::string_view bytes);

    // A terminal that stops reading (a stalled link): keys go in one at a
    // time, each once the child has read it, and nothing of its output is
    // read. False on timeout.
    bool type_unread(std::string_view keys);
    // True when the child's output fills the terminal (its writes would block).
    bool output_full() const;
    // Waits for the child to end reading nothing of its terminal; its status,
    // or -1 on timeout.
    int wait_exit_unread();
    // The terminal goes away (its master closed; the descriptor then reads /dev/null).
    void hang_up();

    // Waits until the child has consumed everything sent and waits for its
    // terminal again with all its output drawn: blocked reading it, or, in a
    // wait with a time limit, gone back to sleep twice without reading or
    // writing. False on timeout or exit.
    bool wait_idle();
    // Pumps output until `done` holds (checked after each chunk). False on
    // timeout, or when the child exits first and `done` still fails.
    bool wait_until(const std::function<bool()>& done);
    // Waits for the child to end; returns its exit status, or 128 + signal.
    // -1 on timeout. Afterwards out() and err() are complete.
    int wait_exit();
    bool exited() const { return exited_; }
    int exit_status() const { return status_; }

    // Screen, 1-based like the program's positions. Empty cells read as blanks.
    std::string text(int col, int row, int len) const;
    std::string row(int row) const;          // the whole row
    std::vector<std::string> screen() const; // every row
    int cursor_col() const;
    int cursor_row() const;
    // Whether the terminal was ever switched to its alternate screen.
    bool alt_screen_seen() const { return alt_seen_; }
    bool alt_screen_active() const { return alt_active_; }
    // The screen with the cursor marked, for failure messages.
    std::string dump() const;

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    void start();
    void write_master(std::string_view bytes);
    void flush_keyboard();
    // Reads what is available now from the pty and the pipes; true if anything came.
    bool drain();
    // One poll round of at most `ms` milliseconds.
    void pump(int ms);
    enum class wait_state { busy, timed, blocked };
    // How the child waits: blocked reading its terminal (or polling it
    // without a time limit), in a wait with a time limit, or otherwise.
    wait_state waiting() const;
    struct activity {
        long switches, read, written; // voluntary context switches, bytes read and written
    };
    activity probe() const;
    void reap(bool block);
    bool expired(std::chrono::steady_clock::time_point deadline) const;

    session_options opt_;
    VTerm* vt_ = nullptr;
    VTermScreen* vs_ = nullptr;
    int master_ = -1;
    int slave_ = -1; // kept to see the input queue the child has not read
    std::string slave_name_;
    int out_fd_ = -1, err_fd_ = -1, pidfd_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    // Input sent since the child's read count was sampled at sent_base_:
    // idle needs the child to have read at least that much.
    long sent_base_ = -1;
    long sent_count_ = 0;
    bool alt_seen_ = false, alt_active_ = false;
    std::string out_, err_;
    std::string keyboard_; // bytes the emulator produced, not yet written

    friend struct vterm_hooks;
};

// One line of a --trace file: "S.NNNNNNNNN AAA BB".
struct port_write {
    std::uint64_t t_ns;
    std::uint16_t addr;
    std::uint8_t byte;
};

// Parses a trace. Every line must match the format exactly (nine decimals,
// upper-case hex, an address of three digits or the four an address above
// FFF needs); on the first bad line returns false with a message in `error`.
bool parse_trace(const std::string& text, std::vector<port_write>& out, std::string& error);
std::string read_file(const std::string& path);

// Timer ticks (1,193,182 Hz) to nanoseconds, rounded up.
constexpr std::uint64_t ticks_ns(std::uint64_t ticks) { return (ticks * 1'000'000'000ull + 1'193'181ull) / 1'193'182ull; }

// A fresh directory under the test temp dir, unique across processes.
std::string scratch_dir();

// "S.NNNNNNNNN" seconds as nanoseconds.
std::uint64_t parse_seconds_ns(const std::string& s);

// One change line of `kvbench --decode`: time, key and the logical value.
struct decoded_change {
    std::uint64_t t_ns;
    unsigned key;
    std::string value;
    bool operator==(const decoded_change& o) const { return key == o.key && value == o.value; }
};
// The change lines of --decode's output: after its header and column heads,
// up to "Final values:".
std::vector<decoded_change> parse_decoded_changes(const std::string& text);

// The data-line changes a VCD holds after its initial x values: each time
// stamp with the whole byte after it.
std::vector<std::pair<std::uint64_t, std::uint8_t>> parse_vcd_changes(const std::string& text);

// kvbench run to its end with `args`, standard input /dev/null.
struct command_result {
    int status = -1; // exit status; -1 when it did not exit
    std::string out, err;
};
command_result run_kvbench(const std::string& args);

} // namespace e2e
