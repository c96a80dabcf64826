// The console device on the controlling terminal. This file owns every
// ncurses call of the program.
#include "console/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "process/stop.h"

#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

namespace kv {

std::optional<pc_key> pc_key_of(int k) {
    auto scan = [](int s) { return pc_key{0, static_cast<std::uint8_t>(s)}; };
    switch (k) {
    case '\r':
    case KEY_ENTER: return pc_key{13, 0};
    case 127:
    case KEY_BACKSPACE: return pc_key{8, 0};
    case 0: return scan(3); // Ctrl-@ on a PC keyboard
    case KEY_HOME:
    case KEY_A1: return scan(71);
    case KEY_UP: return scan(72);
    case KEY_PPAGE:
    case KEY_A3: return scan(73);
    case KEY_LEFT: return scan(75);
    case KEY_B2: return scan(76);
    case KEY_RIGHT: return scan(77);
    case KEY_END:
    case KEY_C1: return scan(79);
    case KEY_DOWN: return scan(80);
    case KEY_NPAGE:
    case KEY_C3: return scan(81);
    case KEY_IC: return scan(82);
    case KEY_DC: return scan(83);
    case KEY_BTAB: return scan(15);
    default: break;
    }
    if (k >= KEY_F(1) && k <= KEY_F(10)) return scan(59 + (k - KEY_F(1)));
    if (k > 0 && k < 256) return pc_key{static_cast<std::uint8_t>(k), 0};
    return std::nullopt;
}

namespace {

// Wakes a blocked key read this often, so that a stop request is seen soon
// even when no signal interrupted the wait.
constexpr timespec POLL_PERIOD{0, 5'000'000};
constexpr timespec NO_WAIT{0, 0};
constexpr int ESC_DELAY_MS = 25;

void write_all(int fd, const char* s) {
    if (s == nullptr) return;
    std::size_t left = std::strlen(s);
    while (left > 0) {
        const ssize_t n = ::write(fd, s, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // terminal gone: nothing more to do
        s += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool has_cap(const char* s) { return s != nullptr && s != reinterpret_cast<char*>(-1); }

std::string term_name() {
    const char* t = std::getenv("TERM");
    return t != nullptr && *t != 0 ? t : "(unset)";
}

char printable(char c) { return c >= 0x20 && c < 0x7f ? c : '?'; }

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
    int next_input(bool wait);
    bool take(int ch);
    void lose();
    void on_resize();
    void paint(const screen_model& screen, bool last);
    void finish(const screen_model* screen);

    int fd_ = -1;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
    SCREEN* sp_ = nullptr;
    WINDOW* keys_ = nullptr; // a pad: reading from it never refreshes the screen

    std::array<std::uint16_t, 2> queue_{}; // one key: its code, then a scan code
    std::size_t head_ = 0, queued_ = 0;
    int failed_reads_ = 0;
    bool lost_ = false;
    bool ended_ = false;

    const screen_model* seen_ = nullptr; // for repaints after a resize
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
    del_curterm(cur_term);
    if (!addressing) {
        error = "kvbench: terminal " + term_name() + " has no cursor addressing";
        return false;
    }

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
    // newterm has already queued the switch: send the queue to /dev/null.
    enter_ca_mode = nullptr;
    exit_ca_mode = nullptr;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup3(null_fd, out_fd, O_CLOEXEC);
        curs_set(1); // flushes ncurses' output queue
        ::dup3(fd_, out_fd, O_CLOEXEC);
        ::close(null_fd);
    }

    raw();
    noecho();
    nonl();
    set_escdelay(ESC_DELAY_MS);
    keys_ = newpad(1, 1);
    if (keys_ == nullptr) {
        error = "kvbench: cannot start the terminal " + term_name();
        return false;
    }
    keypad(keys_, TRUE);
    nodelay(keys_, TRUE);
    return true;
}

terminal::~terminal() {
    if (sp_ != nullptr) {
        finish(seen_);
        if (keys_ != nullptr) delwin(keys_);
        delscreen(sp_);
    }
    if (out_ != nullptr) std::fclose(out_);
    if (in_ != nullptr) std::fclose(in_);
    if (fd_ >= 0) ::close(fd_);
}

void terminal::lose() {
    lost_ = true;
    request_stop(1);
}

// The next ncurses key, or ERR when none is waiting (wait false), or once a
// stop was requested or the terminal is gone.
int terminal::next_input(bool wait) {
    for (;;) {
        if (lost_ || stop_code() != 0) return ERR;
        const int ch = wgetch(keys_); // takes what ncurses buffered first
        if (ch != ERR) {
            failed_reads_ = 0;
            return ch;
        }
        // ppoll rather than poll: a pty test harness can then tell this wait
        // for a key from ncurses waiting out an escape sequence (poll).
        pollfd p{fd_, POLLIN, 0};
        const int r = ::ppoll(&p, 1, wait ? &POLL_PERIOD : &NO_WAIT, nullptr);
        if (r < 0) {
            if (errno != EINTR) lose();
            if (!wait) return ERR;
            continue;
        }
        if (r == 0) {
            if (!wait) return ERR;
            continue;
        }
        // Readable but nothing read, again and again: end of file.
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || ++failed_reads_ > 3) lose();
    }
}

// Queues what `ch` gives the program; false when it gives nothing.
bool terminal::take(int ch) {
    if (ch == KEY_RESIZE) {
        on_resize();
        return false;
    }
    const auto k = pc_key_of(ch);
    if (!k || (notice_ && k->code != KEY_ESC)) return false;
    queue_ = {k->code, k->scan};
    head_ = 0;
    queued_ = k->code == 0 ? 2 : 1;
    return true;
}

std::uint16_t terminal::read_key() {
    for (;;) {
        if (ended_ || lost_ || stop_code() != 0) return KEY_ESC;
        if (queued_ > 0) {
            --queued_;
            return queue_[head_++];
        }
        const int ch = next_input(true);
        if (ch == ERR) return KEY_ESC;
        take(ch);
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
        const int ch = next_input(false);
        if (ch == ERR) return false;
        take(ch);
    }
    return true;
}

void terminal::on_resize() {
    dirty_ = true;
    clearok(curscr, TRUE);
    if (seen_ != nullptr && seen_->live()) paint(*seen_, false);
}

void terminal::paint(const screen_model& screen, bool last) {
    const int h = getmaxy(stdscr), w = getmaxx(stdscr);
    const bool small = h < CON_ROWS || w < CON_COLS;
    // A full redraw after a resize or the notice; otherwise only changed rows.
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
    shown_version_ = screen.version();
}

void terminal::show(screen_model& screen) {
    if (ended_) return;
    seen_ = &screen;
    const int bells = screen.take_bells();
    if (lost_) return;
    if (screen.live() && (dirty_ || screen.version() != shown_version_)) paint(screen, false);
    if (bells > 0) beep();
}

void terminal::finish(const screen_model* screen) {
    if (ended_) return;
    ended_ = true;
    if (screen != nullptr && screen->live() && !lost_) paint(*screen, true);
    // endwin parks the cursor on the terminal's last row; put it back where the
    // program left it (or where the command-line phase left it).
    const char* save = tigetstr("sc");
    const char* restore = tigetstr("rc");
    const bool keep = !painted_ && has_cap(save) && has_cap(restore);
    if (keep) write_all(fd_, save);
    endwin();
    if (keep) {
        write_all(fd_, restore);
    } else if (painted_ && screen != nullptr) {
        const int h = getmaxy(stdscr), w = getmaxx(stdscr);
        const char* cup = tigetstr("cup");
        if (has_cap(cup)) {
            write_all(fd_, tiparm(cup, std::min(screen->row(), std::min(h, CON_ROWS)) - 1,
                                  std::min(screen->col(), std::min(w, CON_COLS)) - 1));
        }
    }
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

} // namespace kv
