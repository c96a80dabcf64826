// SPDX-License-Identifier: GPL-3.0-or-later
// The console device on the controlling terminal. This file owns every
// ncurses call of the program.
//
// ncurses draws, but never touches the terminal itself after start-up: it
// writes into a memory file, and send() copies that to the terminal without
// blocking; what a stalled terminal does not take waits a bounded time and is
// then dropped for a full redraw. Keys are read here too, byte by byte into a
// key_reader, in one wait that ends only for input, a signal, a hang-up or a
// time limit that runs only inside an escape sequence or for owed output.
#include "console/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "process/output_queue.h"
#include "process/signals.h"
#include "process/stop.h"

#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

namespace kv {

namespace {

using clock = std::chrono::steady_clock;

// How long the rest of an escape sequence may take to arrive.
constexpr auto ESC_DELAY = std::chrono::milliseconds(25);
// How long output may wait for a terminal that does not read (a stalled
// link); what it has not taken then is dropped and the screen redrawn later.
constexpr auto SEND_WAIT = std::chrono::milliseconds(100);
// More output than this waiting for a terminal is dropped at once.
constexpr std::size_t UNSENT_LIMIT = 1 << 16;
// Room for what ncurses writes between two sends (a full redraw is a few KiB).
constexpr std::size_t SCREEN_OUT_SIZE = 1 << 20;

bool has_cap(const char* s) { return s != nullptr && s != reinterpret_cast<char*>(-1); }

std::string term_name() {
    const char* t = std::getenv("TERM");
    return t != nullptr && *t != 0 ? t : "(unset)";
}

char printable(char c) { return c >= 0x20 && c < 0x7f ? c : '?'; }

// The key strings of the terminal description now set up (cur_term).
std::vector<key_string> described_keys() {
    std::vector<key_string> table;
    for (const key_cap& c : key_caps()) {
        const char* s = tigetstr(c.name);
        if (has_cap(s) && s[0] == '\x1b' && s[1] != 0) table.push_back({s, c.key});
    }
    return table;
}

std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void on_winch(int) { resized.store(true, std::memory_order_relaxed); }

// ppoll's timeout for what is left until `deadline`.
timespec left_until(clock::time_point deadline) {
    const auto ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now()).count());
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

class terminal final : public console_device {
public:
    terminal() = default;
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;
    ~terminal() override;

    bool open(std::string& error);

    std::uint16_t read_key() override;
    bool key_ready() override;
    bool hung_up() override;
    void show(screen_model& screen) override;
    void end(screen_model& screen) override;

private:
    std::optional<pc_key> next_key(bool wait);
    void read_input();
    void wait_input(const clock::time_point* deadline);
    bool take(pc_key k);
    void lose();
    void on_resize();
    void paint(const screen_model& screen, bool last);
    void queue(const char* s);
    void send(bool last);
    void finish(const screen_model* screen);

    int fd_ = -1; // the terminal, non-blocking
    int ncurses_fd_ = -1; // where ncurses writes: a memory file send() empties
    const char* screen_out_ = nullptr; // that file, mapped
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
    SCREEN* sp_ = nullptr;
    termios saved_{};
    bool have_saved_ = false;
    struct sigaction old_winch_ {};
    bool winch_set_ = false;

    key_reader keys_;
    clock::time_point last_input_{};
    std::array<std::uint16_t, 2> queue_{}; // one key: its code, then a scan code
    std::size_t head_ = 0, queued_ = 0;
    bool lost_ = false;
    bool ended_ = false;

    output_queue unsent_;
    bool sending_ = false; // the terminal is set up for send()
    std::optional<clock::time_point> owed_since_; // unsent_ has waited since then
    bool redraw_owed_ = false; // output was dropped: redraw once the terminal takes output
    clock::time_point end_by_{}; // the end's restore gives up here

    const screen_model* seen_ = nullptr; // for repaints after a resize or a drop
    bool painted_ = false;
    bool notice_ = false; // the too-small notice is on screen
    bool dirty_ = true;
    std::uint64_t shown_version_ = 0;
    std::array<std::string, CON_ROWS> rows_shown_; // what ncurses holds, to redo only changed rows
};

bool terminal::open(std::string& error) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        error = std::string("kvbench: no terminal (/dev/tty: ") + std::strerror(errno) + ")";
        return false;
    }
    // Check the capabilities before newterm, which already prepares the screen.
    int status = 0;
    if (setupterm(nullptr, fd_, &status) != OK) {
        error = "kvbench: unknown terminal type " + term_name();
        return false;
    }
    const bool addressing = has_cap(tigetstr("cup"));
    keys_ = key_reader(described_keys());
    del_curterm(cur_term);
    if (!addressing) {
        error = "kvbench: terminal " + term_name() + " has no cursor addressing";
        return false;
    }
    have_saved_ = ::tcgetattr(fd_, &saved_) == 0;

    // Resizes are this file's: with a handler in place ncurses installs none
    // of its own (which would make it ask the memory file for the size).
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    winch_set_ = ::sigaction(SIGWINCH, &sa, &old_winch_) == 0;

    const int out_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    const int in_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (out_fd >= 0) out_ = ::fdopen(out_fd, "w");
    if (in_fd >= 0) in_ = ::fdopen(in_fd, "r");
    if (out_ == nullptr || in_ == nullptr) {
        if (out_ == nullptr && out_fd >= 0) ::close(out_fd);
        if (in_ == nullptr && in_fd >= 0) ::close(in_fd);
        error = std::string("kvbench: cannot use the terminal: ") + std::strerror(errno);
        return false;
    }
    sp_ = newterm(nullptr, out_, in_);
    if (sp_ == nullptr) {
        error = "kvbench: cannot start the terminal " + term_name();
        return false;
    }
    // No alternate screen, so the last screen stays when the program ends.
    enter_ca_mode = nullptr;
    exit_ca_mode = nullptr;
    raw();
    noecho();
    nonl();
    typeahead(-1); // keys are read here, never by ncurses

    // From here ncurses writes into memory. What newterm has queued (the
    // alternate-screen switch) is thrown away.
    const int mem = ::memfd_create("kvbench-screen", MFD_CLOEXEC);
    void* map = MAP_FAILED;
    if (mem >= 0 && ::ftruncate(mem, SCREEN_OUT_SIZE) == 0)
        map = ::mmap(nullptr, SCREEN_OUT_SIZE, PROT_READ, MAP_SHARED, mem, 0);
    if (map == MAP_FAILED || ::dup3(mem, out_fd, O_CLOEXEC) < 0) {
        error = std::string("kvbench: cannot start the terminal: ") + std::strerror(errno);
        if (mem >= 0) ::close(mem);
        if (map != MAP_FAILED) ::munmap(map, SCREEN_OUT_SIZE);
        return false;
    }
    ::close(mem);
    screen_out_ = static_cast<const char*>(map);
    ncurses_fd_ = out_fd;
    curs_set(1); // flushes ncurses' output queue
    send(false);
    unsent_.clear();
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    sending_ = true;
    // Keypad transmit mode, as the key strings of the description assume.
    queue(tigetstr("smkx"));
    send(false);
    return true;
}

terminal::~terminal() {
    if (sp_ != nullptr) {
        finish(seen_);
        delscreen(sp_);
    }
    if (out_ != nullptr) std::fclose(out_);
    if (in_ != nullptr) std::fclose(in_);
    if (screen_out_ != nullptr) ::munmap(const_cast<char*>(screen_out_), SCREEN_OUT_SIZE);
    if (winch_set_) ::sigaction(SIGWINCH, &old_winch_, nullptr);
    if (fd_ >= 0) ::close(fd_);
}

void terminal::lose() {
    lost_ = true;
    unsent_.clear();
    request_stop(1);
}

// Takes what the terminal has sent, without waiting.
void terminal::read_input() {
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            keys_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            last_input_ = clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of file, or EIO once the terminal has hung up.
        if (n == 0 || errno != EAGAIN) lose();
        return;
    }
}

// Sleeps until input, a hang-up, a signal, `deadline` (none: no time
// limit), or, while output is owed, room for it or the time to drop it. The
// stop signals and SIGWINCH are blocked while the flags are checked and let
// through only inside ppoll.
void terminal::wait_input(const clock::time_point* deadline) {
    const bool redraw = redraw_owed_ && seen_ != nullptr && seen_->live();
    std::optional<clock::time_point> until;
    if (deadline != nullptr) until = *deadline;
    if (owed_since_ && (!until || *owed_since_ + SEND_WAIT < *until)) until = *owed_since_ + SEND_WAIT;
    sigset_t block = stop_signals(), old;
    sigaddset(&block, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    sigdelset(&old, SIGWINCH);
    short got = 0;
    if (stop_code() == 0 && !resized.load(std::memory_order_relaxed)) {
        pollfd p{fd_, static_cast<short>(POLLIN | (owed_since_ || redraw ? POLLOUT : 0)), 0};
        timespec t{};
        if (until) t = left_until(*until);
        const int r = ::ppoll(&p, 1, until ? &t : nullptr, &old);
        if (r < 0 && errno != EINTR) lose();
        if (r > 0) got = p.revents;
        if ((got & (POLLHUP | POLLERR | POLLNVAL)) != 0) lose();
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (lost_) return;
    if (owed_since_) send(false); // sends what fits, or drops it in time
    else if (redraw && (got & POLLOUT) != 0) paint(*seen_, false);
}

// The next key, waiting for it when `wait`; nullopt once a stop was requested
// or the terminal is gone, or (no wait) when none is complete.
std::optional<pc_key> terminal::next_key(bool wait) {
    for (;;) {
        if (lost_ || stop_code() != 0) return std::nullopt;
        if (resized.exchange(false, std::memory_order_relaxed)) on_resize();
        read_input();
        if (lost_) return std::nullopt;
        auto k = keys_.next(false);
        const clock::time_point due = last_input_ + ESC_DELAY;
        if (!k && keys_.incomplete() && clock::now() >= due) k = keys_.next(true);
        if (k || !wait) return k;
        wait_input(keys_.incomplete() ? &due : nullptr);
    }
}

// Queues what `k` gives the program; false when it gives nothing.
bool terminal::take(pc_key k) {
    if (notice_ && k.code != KEY_ESC) return false;
    queue_ = {k.code, k.scan};
    head_ = 0;
    queued_ = k.code == 0 ? 2 : 1;
    return true;
}

std::uint16_t terminal::read_key() {
    for (;;) {
        if (ended_ || lost_ || stop_code() != 0) return KEY_ESC;
        if (queued_ > 0) {
            --queued_;
            return queue_[head_++];
        }
        const auto k = next_key(true);
        if (!k) return KEY_ESC;
        take(*k);
    }
}

bool terminal::hung_up() {
    if (lost_) return true;
    // No events asked for: only a hang-up or an error shows.
    pollfd p{fd_, 0, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool terminal::key_ready() {
    if (ended_ || lost_ || stop_code() != 0) return false;
    while (queued_ == 0) {
        const auto k = next_key(false);
        if (!k) return false;
        take(*k);
    }
    return true;
}

void terminal::on_resize() {
    winsize ws{};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resizeterm(ws.ws_row, ws.ws_col);
    dirty_ = true;
    clearok(curscr, TRUE);
    if (seen_ != nullptr && seen_->live()) paint(*seen_, false);
}

void terminal::paint(const screen_model& screen, bool last) {
    const int h = getmaxy(stdscr), w = getmaxx(stdscr);
    const bool small = h < CON_ROWS || w < CON_COLS;
    // A full redraw after a resize, dropped output or the notice; otherwise
    // only changed rows.
    const bool full = dirty_ || notice_ || small;
    if (full) {
        werase(stdscr);
        for (auto& r : rows_shown_) r.clear();
    }
    if (small && !last) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        mvwaddnstr(stdscr, 0, 0, "Please make the terminal at least 80x25", w);
        mvwaddnstr(stdscr, 1, 0, ("characters (it is " + size + "), or press ESC.").c_str(), w);
        wmove(stdscr, std::min(2, h - 1), 0);
    } else {
        const int rows = std::min(h, CON_ROWS), cols = std::min(w, CON_COLS);
        for (int r = 1; r <= rows; ++r) {
            std::string text = screen.line(r);
            std::transform(text.begin(), text.end(), text.begin(), printable);
            std::string& shown = rows_shown_[static_cast<std::size_t>(r - 1)];
            if (text == shown) continue;
            // The bottom right cell cannot take the cursor's advance, so ncurses
            // reports an error for it although the character is placed.
            mvwaddnstr(stdscr, r - 1, 0, text.c_str(), cols);
            shown = std::move(text);
        }
        wmove(stdscr, std::min(screen.row(), rows) - 1, std::min(screen.col(), cols) - 1);
    }
    wnoutrefresh(stdscr);
    doupdate();
    notice_ = small && !last;
    painted_ = true;
    dirty_ = false;
    redraw_owed_ = false;
    shown_version_ = screen.version();
    send(last);
}

void terminal::show(screen_model& screen) {
    if (ended_) return;
    seen_ = &screen;
    const int bells = screen.take_bells();
    if (lost_) return;
    if (screen.live() && (dirty_ || screen.version() != shown_version_)) paint(screen, false);
    if (bells > 0) {
        beep();
        send(false);
    }
}

void terminal::queue(const char* s) {
    if (has_cap(s)) unsent_.append(s);
}

// Copies what ncurses wrote, and what was queued, to the terminal, never
// waiting: what the terminal does not take stays queued (the key wait sends
// it as room comes) for SEND_WAIT at most, then it is dropped and the whole
// screen is redrawn once the terminal takes output again. `last` (the end,
// after the reset) waits for room until end_by_ instead.
void terminal::send(bool last) {
    std::fflush(out_);
    // Read through the mapping: a read() would count as terminal input for
    // whoever watches the process's read bytes.
    const off_t size = ::lseek(ncurses_fd_, 0, SEEK_CUR);
    if (size > 0) {
        unsent_.append(std::string_view(screen_out_, std::min(static_cast<std::size_t>(size), SCREEN_OUT_SIZE)));
        ::lseek(ncurses_fd_, 0, SEEK_SET);
    }
    if (lost_) unsent_.clear();
    if (!sending_) return; // start-up: open() decides what goes out
    // The end waits for room until end_by_ (the stop signals are held on the quit path).
    if ((last ? unsent_.write_until(fd_, end_by_, false) : unsent_.write_some(fd_)) == output_queue::state::failed) {
        lose();
        return;
    }
    if (unsent_.empty()) {
        owed_since_.reset();
        return;
    }
    const clock::time_point now = clock::now();
    if (!owed_since_) owed_since_ = now;
    if (last || now - *owed_since_ >= SEND_WAIT || unsent_.size() > UNSENT_LIMIT) {
        unsent_.clear();
        owed_since_.reset();
        redraw_owed_ = true;
        dirty_ = true;
        clearok(curscr, TRUE);
    }
}

void terminal::finish(const screen_model* screen) {
    if (ended_) return;
    ended_ = true;
    end_by_ = clock::now() + SEND_WAIT;
    if (screen != nullptr && screen->live() && !lost_) paint(*screen, true);
    // endwin parks the cursor on the terminal's last row; put it back where the
    // program left it (or where the command-line phase left it).
    const char* save = tigetstr("sc");
    const char* restore = tigetstr("rc");
    const bool keep = !painted_ && has_cap(save) && has_cap(restore);
    queue(tigetstr("rmkx"));
    if (keep) queue(save);
    endwin();
    send(true);
    if (keep) {
        queue(restore);
    } else if (painted_ && screen != nullptr) {
        const int h = getmaxy(stdscr), w = getmaxx(stdscr);
        const char* cup = tigetstr("cup");
        if (has_cap(cup)) {
            queue(tiparm(cup, std::min(screen->row(), std::min(h, CON_ROWS)) - 1,
                         std::min(screen->col(), std::min(w, CON_COLS)) - 1));
        }
    }
    send(true);
    // ncurses' own restore went to the memory file: the modes are put back
    // here, at once (not after the output drained, which may never happen).
    if (have_saved_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

void terminal::end(screen_model& screen) {
    seen_ = &screen;
    finish(&screen);
}

} // namespace

std::unique_ptr<console_device> open_terminal(std::string& error) {
    auto t = std::make_unique<terminal>();
    if (!t->open(error)) return nullptr;
    return t;
}

std::optional<std::vector<key_string>> terminal_keys(const char* term) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    TERMINAL* previous = cur_term;
    int status = 0;
    std::optional<std::vector<key_string>> table;
    if (setupterm(term, null_fd, &status) == OK) {
        table = described_keys();
        del_curterm(cur_term);
    }
    set_curterm(previous);
    if (null_fd >= 0) ::close(null_fd);
    return table;
}

} // namespace kv
