// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/status_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console/terminal.h"

namespace kv {

namespace {

using clock = std::chrono::steady_clock;

// As the board screen's terminal: how long the rest of an escape sequence may take.
constexpr auto ESC_DELAY = std::chrono::milliseconds(25);

} // namespace

struct status_terminal::saved {
    termios t;
};

status_terminal::status_terminal(int fd) : fd_(fd >= 0 && isatty(fd) != 0 ? fd : -1) {
    if (fd_ < 0) return;
    // The key strings of the terminal's own description, as the board screen takes them.
    const char* term = std::getenv("TERM");
    if (term != nullptr && *term != 0)
        if (std::optional<std::vector<key_string>> table = terminal_keys(term)) keys_ = key_reader(std::move(*table));
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return;
    auto before = std::make_unique<saved>(saved{t});
    // Keys one at a time and unseen; ^C still sends its signal.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &t) == 0) saved_ = std::move(before);
}

status_terminal::~status_terminal() {
    screen_model unused;
    end(unused);
}

// Takes what the terminal has sent, without waiting.
void status_terminal::read_input() {
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The terminal went: nothing more to read from it.
            fd_ = -1;
            return;
        }
        keys_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        last_input_ = clock::now();
    }
}

bool status_terminal::key_ready() {
    if (!ready_.empty()) return true;
    read_input();
    std::optional<pc_key> k = keys_.next(false);
    if (!k && keys_.incomplete() && clock::now() >= last_input_ + ESC_DELAY) k = keys_.next(true);
    if (!k) return false;
    ready_.push_back(k->code);
    if (k->code == 0) ready_.push_back(k->scan);
    return true;
}

std::uint16_t status_terminal::read_key() {
    if (!key_ready()) return 0;
    const std::uint16_t k = ready_.front();
    ready_.pop_front();
    return k;
}

std::optional<clock::time_point> status_terminal::key_due() const {
    if (fd_ < 0 || !keys_.incomplete()) return std::nullopt;
    return last_input_ + ESC_DELAY;
}

void status_terminal::end(screen_model&) {
    if (status_fd_ >= 0) {
        // The last status stays on the screen; what follows starts below it.
        status_out_.append("\r\033[K" + last_ + "\n");
        status_out_.write_until(status_fd_, clock::now() + std::chrono::milliseconds(100), false);
        ::close(status_fd_);
        status_fd_ = -1;
    }
    if (saved_ != nullptr) {
        tcsetattr(fd_ >= 0 ? fd_ : STDIN_FILENO, TCSANOW, &saved_->t);
        saved_.reset();
    }
}

void status_terminal::start_status(const std::string& hint) {
    if (fd_ < 0 || status_fd_ >= 0) return;
    // The keys' terminal opened again: a description of its own, so the
    // shell's is not left non-blocking.
    const char* name = ttyname(fd_);
    if (name == nullptr) return;
    status_fd_ = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (status_fd_ < 0) return;
    status_out_.append(hint + "\n");
    status_out_.write_some(status_fd_);
}

void status_terminal::status(const std::string& line) {
    if (status_fd_ < 0) return;
    // A terminal that takes nothing (scrolling held) gets the newest line
    // when it takes output again, not every line since.
    if (status_out_.size() > 4096) return;
    status_out_.append("\r\033[K");
    status_out_.append(line);
    if (status_out_.write_some(status_fd_) == output_queue::state::failed) {
        ::close(status_fd_);
        status_fd_ = -1;
    }
}

} // namespace kv
