// SPDX-License-Identifier: GPL-3.0-or-later
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/pty.h"

namespace e2e {

const char* kvbench_path() { return KVBENCH_PATH; }

// Callbacks libvterm calls with the session as `user`, the pointer the constructor registers. They
// run inside calls on the terminal, so they only record what happened.
struct vterm_hooks {
    // Collects the bytes the terminal would send to the program: encoded keys and answers to
    // queries. They are not written here because write_master may pump, which would feed the
    // terminal again from inside its own callback; flush_keyboard sends them afterwards.
    static void output(const char* s, size_t len, void* user) {
        static_cast<pty_session*>(user)->keyboard_.append(s, len);
    }
    // alt_active_ follows the present state, while alt_seen_ stays set once the alternate screen
    // has been used.
    static int settermprop(VTermProp prop, VTermValue* val, void* user) {
        auto* p = static_cast<pty_session*>(user);
        if (prop == VTERM_PROP_ALTSCREEN) {
            p->alt_active_ = val->boolean != 0;
            if (p->alt_active_) p->alt_seen_ = true;
        }
        return 1;
    }
};

namespace {

// The slots go by position, and the fourth is settermprop. The table has static lifetime because
// libvterm keeps the pointer to it.
const VTermScreenCallbacks screen_callbacks = {
    nullptr, nullptr, nullptr, &vterm_hooks::settermprop, nullptr, nullptr, nullptr, nullptr,
};

// Reads errno for the message, so call it straight after the call that failed.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Non-blocking, so that the read loops in drain end with EAGAIN instead of hanging; close-on-exec,
// so that a program started later does not inherit the descriptor.
void set_flags(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A process that has gone, or a file that cannot be opened, gives an empty string, which
// proc_field then turns into -1.
std::string slurp_proc(pid_t pid, const char* name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Takes the first place the label occurs. That matters for "voluntary_ctxt_switches:", which is
// also the tail of the "nonvoluntary" line; Linux lists the voluntary count first. strtol skips
// the blanks after the label.
long proc_field(const std::string& text, const char* label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + std::strlen(label), nullptr, 10);
}

// Bytes the child has taken with read(2) so far, its own files included.
long bytes_read_by(pid_t pid) { return proc_field(slurp_proc(pid, "io"), "rchar:"); }

// Whether a wait syscall has no time limit (only its input ends it), from
// its arguments as /proc/PID/syscall shows them. Empty when it is no wait.
std::optional<bool> wait_without_limit(long nr, const unsigned long long* a) {
    // The time limit sits in a different argument for each call. poll and the epoll calls take
    // milliseconds, negative for no limit, and the cast to int brings back the sign of a value
    // shown as 0xffffffff. The select family and ppoll take a pointer, null for no limit. The
    // older calls are under #ifdef because some architectures do not have them.
    switch (nr) {
#ifdef SYS_poll
    case SYS_poll: return static_cast<int>(a[2]) < 0;
#endif
#ifdef SYS_select
    case SYS_select: return a[4] == 0;
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait: return static_cast<int>(a[3]) < 0;
#endif
    case SYS_epoll_pwait: return static_cast<int>(a[3]) < 0;
    case SYS_ppoll: return a[2] == 0;
    case SYS_pselect6: return a[4] == 0;
    default: return std::nullopt;
    }
}

} // namespace

pty_session::pty_session(std::vector<std::string> args) : pty_session(session_options{.args = std::move(args)}) {}

// The terminal and its callbacks are set up before start() runs the child, so the first output
// read already has a screen to go to. libvterm takes the rows before the columns.
pty_session::pty_session(session_options opt) : opt_(std::move(opt)) {
    vt_ = vterm_new(opt_.rows, opt_.cols);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &vterm_hooks::output, this);
    vs_ = vterm_obtain_screen(vt_);
    // Enabled so that a switch to the alternate screen takes effect and shows.
    vterm_screen_enable_altscreen(vs_, 1);
    vterm_screen_set_callbacks(vs_, &screen_callbacks, this);
    vterm_screen_reset(vs_, 1);
    start();
}

// A child already reaped is not signalled, since its number may belong to another process by then.
// Otherwise waitpid follows the kill so that no zombie stays behind. Descriptors closed earlier
// are -1 and are skipped.
pty_session::~pty_session() {
    if (pid_ > 0 && !exited_) {
        // The whole group: the child leads it (its own session).
        kill(-pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    for (int fd : {master_, slave_, out_fd_, err_fd_, pidfd_})
        if (fd >= 0) close(fd);
    if (vt_ != nullptr) vterm_free(vt_);
}

// Gives the child a terminal for its screen and two separate pipes for stdout and stderr, so that
// tests can tell the three apart.
void pty_session::start() {
    int out_p[2], err_p[2];
    if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) fail("pipe2");
    kv::test::pty_spawn sp;
    sp.argv.push_back(opt_.program);
    sp.argv.insert(sp.argv.end(), opt_.args.begin(), opt_.args.end());
    sp.env = opt_.env;
    sp.cols = opt_.cols;
    sp.rows = opt_.rows;
    sp.out_fd = out_p[1];
    sp.err_fd = err_p[1];
    // Our own copy of the child's side of the terminal: wait_idle asks it for unread input and
    // output_full for free room. wait_exit closes it.
    sp.keep_slave = true;
    const kv::test::pty_child child = kv::test::spawn_on_pty(sp);
    master_ = child.master;
    slave_ = child.slave;
    slave_name_ = child.slave_name;
    pid_ = child.pid;
    set_flags(master_);
    out_fd_ = out_p[0];
    err_fd_ = err_p[0];
    set_flags(out_fd_);
    set_flags(err_fd_);
    // A pidfd turns readable when the child ends, which wakes poll at once. If the call fails the
    // value is -1, and the waiting loops fall back to looking every millisecond.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // -1 means nothing has been sent yet; write_master takes the baseline at the first write.
    sent_base_ = -1;
}

// Writes all the bytes and counts them, so that wait_idle can tell when the child has taken them.
// Does nothing once the child has been reaped.
void pty_session::write_master(std::string_view bytes) {
    if (bytes.empty() || exited_) return;
    // The child's read count also covers its own files, so what it read before the first key is
    // taken as the baseline. If that is 5000 and three bytes are sent, the input counts as taken
    // from 5003 on.
    if (sent_base_ < 0) {
        sent_base_ = bytes_read_by(pid_);
        sent_count_ = 0;
    }
    sent_count_ += static_cast<long>(bytes.size());
    // The descriptor is non-blocking, so a write may take only part of the bytes; the rest goes
    // round again, as does a write interrupted by a signal.
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pump(1); // the child reads its input: let it catch up
        } else if (n < 0 && errno != EINTR) {
            return; // the child has gone
        }
    }
}

void pty_session::flush_keyboard() {
    if (keyboard_.empty()) return;
    // Moved out before the write: write_master may pump, and drain then calls this method again,
    // which must not find the same bytes. The clear() is needed because a moved-from string has no
    // specified content.
    const std::string bytes = std::move(keyboard_);
    keyboard_.clear();
    write_master(bytes);
}

// Goes through the terminal's keyboard rather than straight to the child, so that each key is
// encoded for the modes the program has set.
void pty_session::type(std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '\r': vterm_keyboard_key(vt_, VTERM_KEY_ENTER, VTERM_MOD_NONE); break;
        case '\b':
        case '\x7f': vterm_keyboard_key(vt_, VTERM_KEY_BACKSPACE, VTERM_MOD_NONE); break;
        case '\x1b': vterm_keyboard_key(vt_, VTERM_KEY_ESCAPE, VTERM_MOD_NONE); break;
        case '\t': vterm_keyboard_key(vt_, VTERM_KEY_TAB, VTERM_MOD_NONE); break;
        // One byte is one code point here, so the text should be ASCII; the byte 0xC3 would be
        // typed as U+00C3. send_raw passes bytes on unchanged.
        default: vterm_keyboard_unichar(vt_, static_cast<unsigned char>(c), VTERM_MOD_NONE); break;
        }
        flush_keyboard();
    }
}

void pty_session::press(key k) {
    VTermKey vk = VTERM_KEY_NONE;
    switch (k) {
    case key::enter: vk = VTERM_KEY_ENTER; break;
    case key::escape: vk = VTERM_KEY_ESCAPE; break;
    case key::backspace: vk = VTERM_KEY_BACKSPACE; break;
    case key::tab: vk = VTERM_KEY_TAB; break;
    case key::up: vk = VTERM_KEY_UP; break;
    case key::down: vk = VTERM_KEY_DOWN; break;
    case key::left: vk = VTERM_KEY_LEFT; break;
    case key::right: vk = VTERM_KEY_RIGHT; break;
    case key::home: vk = VTERM_KEY_HOME; break;
    case key::end: vk = VTERM_KEY_END; break;
    case key::page_up: vk = VTERM_KEY_PAGEUP; break;
    case key::page_down: vk = VTERM_KEY_PAGEDOWN; break;
    case key::insert: vk = VTERM_KEY_INS; break;
    case key::del: vk = VTERM_KEY_DEL; break;
    default:
        // Function keys are worked out by distance from f1: f1 gives 1, f5 gives 5. This needs f1
        // and those after it to be consecutive in the enum, and a new key of another kind to get
        // its own case above.
        vk = static_cast<VTermKey>(VTERM_KEY_FUNCTION(1 + static_cast<int>(k) - static_cast<int>(key::f1)));
        break;
    }
    vterm_keyboard_key(vt_, vk, VTERM_MOD_NONE);
    flush_keyboard();
}

// Skips the terminal's key encoding, but the bytes are still counted for wait_idle.
void pty_session::send_raw(std::string_view bytes) { write_master(bytes); }

// Types without taking any of the child's output, so the terminal can stay full while keys go in.
// Each key has to show up in the child's read count before the next is sent. Returns false on
// timeout or when the child ends.
bool pty_session::type_unread(std::string_view keys) {
    const auto deadline = std::chrono::steady_clock::now() + opt_.timeout;
    long base = bytes_read_by(pid_);
    for (const char c : keys) {
        while (::write(master_, &c, 1) != 1) {
            if (expired(deadline)) return false;
            // The terminal took no byte: wait up to a millisecond for room, then try again.
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 1);
        }
        ++base;
        while (bytes_read_by(pid_) < base) {
            if (expired(deadline)) return false;
            // A child that has ended reads nothing more, so reaping it is what ends this loop
            // before the deadline.
            reap(false);
            if (exited_) return false;
        }
    }
    return true;
}

// Asks on the child's side whether a write would find room, without taking any output. Needs
// slave_ open, so call it before wait_exit: poll passes over a negative descriptor and returns 0,
// the same answer as for a full terminal.
bool pty_session::output_full() const {
    pollfd p{slave_, POLLOUT, 0};
    return poll(&p, 1, 0) == 0;
}

// Waits for the end as wait_exit does, but leaves the output unread. Returns -1 on timeout.
int pty_session::wait_exit_unread() {
    const auto deadline = std::chrono::steady_clock::now() + opt_.timeout;
    while (!exited_) {
        if (expired(deadline)) return -1;
        pollfd p{pidfd_, POLLIN, 0};
        // With no pidfd, poll gets no descriptors and is just a 1 ms sleep between looks. With
        // one, it wakes at the child's end, and the 20 ms limit only serves to check the deadline.
        poll(&p, pidfd_ >= 0 ? 1 : 0, pidfd_ >= 0 ? 20 : 1);
        reap(false);
    }
    return status_;
}

// Puts /dev/null in place of the terminal's controlling side, which closes this copy as a lost
// connection would. master_ stays a valid number: later reads see end of file, and later writes
// fail because it is open for reading only, which makes write_master give up.
void pty_session::hang_up() {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    ::dup2(null_fd, master_);
    ::close(null_fd);
}

// Takes everything that is ready without waiting: terminal output goes into the emulated screen,
// the two pipes into out_ and err_. Returns whether anything came, which wait_idle uses as a sign
// of activity.
bool pty_session::drain() {
    bool any = false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break; // EAGAIN, or EIO once the child's side is closed
        vterm_input_write(vt_, buf, static_cast<size_t>(n));
        any = true;
    }
    for (auto [fd, sink] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
        while (*fd >= 0) {
            const ssize_t n = ::read(*fd, buf, sizeof buf);
            if (n > 0) {
                sink->append(buf, static_cast<size_t>(n));
                any = true;
            } else {
                // 0 means that all writers have closed the pipe, so it is closed here too, and the
                // -1 tells wait_exit that this stream is complete. A negative result, such as
                // EAGAIN, leaves it open for the next call.
                if (n == 0) {
                    close(*fd);
                    *fd = -1;
                }
                break;
            }
        }
    }
    flush_keyboard(); // the terminal's answers to queries
    return any;
}

void pty_session::pump(int ms) {
    pollfd fds[4];
    nfds_t n = 0;
    // The pidfd is left out once the child has been reaped: it stays readable from then on and
    // would make poll return at once every time.
    for (int fd : {master_, out_fd_, err_fd_, exited_ ? -1 : pidfd_})
        if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    // Without a pidfd the child's end is only seen by polling for it.
    const int wait = pidfd_ < 0 && !exited_ && ms > 1 ? 1 : ms;
    // The result is not needed: drain tries each open descriptor anyway, and reap asks for the
    // child's state.
    poll(fds, n, wait);
    drain();
    reap(false);
}

// Collects the exit status at most once; after that the process number may be used again and must
// not be waited for.
void pty_session::reap(bool block) {
    if (exited_ || pid_ <= 0) return;
    int st = 0;
    const pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r != pid_) return;
    exited_ = true;
    // Death by signal is reported the way shells do it, as 128 plus the signal: SIGKILL, 9, gives
    // 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool pty_session::expired(std::chrono::steady_clock::time_point deadline) const {
    return std::chrono::steady_clock::now() >= deadline;
}

// Judges from /proc what the child is doing. `blocked` means that only input can wake it, `timed`
// that a wait with a limit is running, and `busy` is the answer for everything else, including
// files that could not be read.
pty_session::wait_state pty_session::waiting() const {
    const std::string stat = slurp_proc(pid_, "stat");
    // The state letter follows the command name, which is in parentheses and may itself hold
    // spaces or a ')', so the last one is searched for. In "42 (kvbench) S 1" the letter is two
    // places after it; S is an interruptible sleep.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return wait_state::busy;
    std::istringstream sc(slurp_proc(pid_, "syscall"));
    std::string nr_text;
    sc >> nr_text;
    if (nr_text.empty() || nr_text == "running") return wait_state::busy;
    unsigned long long a[6] = {};
    // The six arguments follow the call's number in hexadecimal, while the number itself is
    // decimal.
    for (auto& v : a) {
        std::string t;
        sc >> t;
        v = std::strtoull(t.c_str(), nullptr, 16);
    }
    const long nr = std::strtol(nr_text.c_str(), nullptr, 10);
    if (const auto unlimited = wait_without_limit(nr, a)) return *unlimited ? wait_state::blocked : wait_state::timed;
    // A plain read counts as waiting for keys only if its descriptor, the first argument, leads to
    // the terminal. A read from a pipe or a file is part of the child's work.
    if (nr != SYS_read) return wait_state::busy;
    char link[256] = {};
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(a[0]);
    // readlink adds no terminating zero; the zeroed buffer and the one byte held back supply it.
    if (readlink(path.c_str(), link, sizeof link - 1) <= 0) return wait_state::busy;
    return slave_name_ == link || std::strcmp(link, "/dev/tty") == 0 ? wait_state::blocked : wait_state::busy;
}

// Voluntary switches rise each time the child goes to sleep, so two equal counts mean that it has
// not gone to sleep again in between. Both byte counts come from one reading of the file and so
// belong together.
pty_session::activity pty_session::probe() const {
    const std::string io = slurp_proc(pid_, "io");
    return {proc_field(slurp_proc(pid_, "status"), "voluntary_ctxt_switches:"), proc_field(io, "rchar:"),
            proc_field(io, "wchar:")};
}

// Returns true once the child has taken all input, its output has been read and it waits for more.
// Returns false when it ends or the time runs out.
bool pty_session::wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + opt_.timeout;
    bool quiet = false; // `since` marks the start of a quiet stretch in a timed wait
    activity since{};
    for (;;) {
        const bool got = drain();
        reap(false);
        if (exited_) return false;
        int queued = 0;
        // Bytes still queued on the child's side, which it has not read yet.
        ioctl(slave_, TIOCINQ, &queued);
        const long taken = sent_base_ < 0 ? 0 : bytes_read_by(pid_) - sent_base_;
        // Three places can hold input on its way: the terminal's queue, bytes the child has not
        // yet counted as read, and answers still in keyboard_. While any of them does, a sleeping
        // child is not idle.
        const bool all_taken = queued == 0 && taken >= sent_count_ && keyboard_.empty();
        // Taken before waiting() looks at the child, so that a wake-up and new sleep in between
        // shows as a higher switch count in the second probe.
        const activity now = probe();
        const wait_state w = all_taken ? waiting() : wait_state::busy;
        if (w == wait_state::blocked) {
            // Output written before the block is in the pty now: take it,
            // then make sure the child did not wake in between.
            if (!drain() && probe().switches == now.switches && waiting() == wait_state::blocked) return true;
            // More output came or the child woke, so the next round judges afresh.
            quiet = false;
        } else if (w == wait_state::timed) {
            // A wait with a time limit may still end in work (ncurses
            // waiting out an escape sequence does): idle once the child has
            // gone back to sleep twice without reading or writing anything.
            if (!quiet || got || now.read != since.read || now.written != since.written) {
                // Anything read or written starts the stretch again from these counts.
                since = now;
                quiet = true;
            } else if (now.switches >= since.switches + 2) {
                // For example, a stretch begun at 100 switches ends here at 102 if the byte counts
                // have stayed the same.
                return true;
            }
        } else {
            quiet = false;
        }
        if (expired(deadline)) return false;
        pump(1);
    }
}

// `done` is asked after each drain, so it sees the newest screen and output.
bool pty_session::wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + opt_.timeout;
    for (;;) {
        drain();
        if (done()) return true;
        reap(false);
        if (exited_) {
            // The child may have written between the drain above and its end, so the rest is taken
            // before `done` gives the final answer.
            drain();
            return done();
        }
        if (expired(deadline)) return false;
        pump(5);
    }
}

// Returns the exit status with all output collected, or -1 on timeout. One deadline covers both
// the wait for the end and the reading of the rest.
int pty_session::wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + opt_.timeout;
    while (!exited_) {
        if (expired(deadline)) return -1;
        // Pumping while waiting keeps the output moving; a child blocked on a full pipe or
        // terminal would never end.
        pump(20);
    }
    // The child's side is closed once our copy is: the rest of its output
    // then reads to the end.
    if (slave_ >= 0) {
        close(slave_);
        slave_ = -1;
    }
    // The pipes reach their end only when the last writer has closed them, which may be later than
    // the child's own end.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        if (expired(deadline)) return -1;
        pump(20);
    }
    drain();
    return status_;
}

// Columns and rows count from 1 here and from 0 in libvterm, so column 1, row 1 is its cell {0,
// 0}. Every cell gives exactly one character, which keeps columns aligned: a blank for an empty
// one, '?' for anything outside ASCII.
std::string pty_session::text(int col, int row, int len) const {
    std::string s;
    for (int c = col; c < col + len; ++c) {
        VTermScreenCell cell{};
        const VTermPos pos{row - 1, c - 1};
        char ch = ' ';
        if (vterm_screen_get_cell(vs_, pos, &cell) != 0 && cell.chars[0] != 0)
            ch = cell.chars[0] < 0x80 ? static_cast<char>(cell.chars[0]) : '?';
        s.push_back(ch);
    }
    return s;
}

std::string pty_session::row(int r) const { return text(1, r, opt_.cols); }

std::vector<std::string> pty_session::screen() const {
    std::vector<std::string> rows;
    for (int r = 1; r <= opt_.rows; ++r) rows.push_back(row(r));
    return rows;
}

int pty_session::cursor_col() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    // libvterm counts from 0; adding 1 gives the numbering that text() takes.
    return p.col + 1;
}

int pty_session::cursor_row() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p.row + 1;
}

std::string pty_session::dump() const {
    std::ostringstream os;
    os << "screen (cursor at column " << cursor_col() << ", row " << cursor_row() << ")"
       << (alt_active_ ? " [alternate screen]" : "") << ":\n";
    int r = 1;
    for (const auto& line : screen()) {
        // '>' in place of '|' marks the cursor's row; the extra blank keeps rows 1 to 9 in line
        // with the two-digit ones.
        os << (r < 10 ? " " : "") << r << (r == cursor_row() ? ">" : "|") << line << "|\n";
        ++r;
    }
    if (exited_) os << "exit status " << status_ << "\n";
    // PrintToString shows control characters as escapes, so they cannot disturb the terminal the
    // message is printed on.
    os << "stderr: " << testing::PrintToString(err_) << "\nstdout: " << testing::PrintToString(out_) << "\n";
    return os.str();
}

// Reads lines such as "0.000026200 278 FF", which gives 26200 ns, address 0x278 and byte 0xFF.
// Writes are appended to `out`; on a malformed line it returns false with `error` set, and those
// read before it stay in `out`.
bool parse_trace(const std::string& text, std::vector<port_write>& out, std::string& error) {
    // Upper case only: a lower-case digit makes the line malformed.
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    std::size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
        ++line_no;
        // Each line has to end in a line feed, so a last line that was cut off is an error.
        const auto eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            error = "line " + std::to_string(line_no) + " has no line feed";
            return false;
        }
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        auto bad = [&] {
            error = "line " + std::to_string(line_no) + " is malformed: \"" + line + "\"";
            return false;
        };
        // A note: "# S.NNNNNNNNN text", no write.
        if (line.rfind("# ", 0) == 0) {
            const auto sp = line.find(' ', 2);
            const auto d = line.find('.', 2);
            // A distance of 10 leaves nine characters between point and blank: in "# 0.123456789
            // text" they are at 3 and 13.
            if (sp == std::string::npos || d == std::string::npos || d > sp || sp - d != 10) return bad();
            continue;
        }
        const auto dot = line.find('.');
        if (dot == 0 || dot == std::string::npos) return bad();
        std::uint64_t sec = 0;
        for (std::size_t i = 0; i < dot; ++i) {
            if (line[i] < '0' || line[i] > '9') return bad();
            sec = sec * 10 + static_cast<std::uint64_t>(line[i] - '0');
        }
        std::size_t i = dot + 1;
        std::uint64_t frac = 0;
        // Exactly nine digits, so the number is nanoseconds as it stands. A tenth would fail the
        // test for a blank that follows.
        for (int d = 0; d < 9; ++d, ++i) {
            if (i >= line.size() || line[i] < '0' || line[i] > '9') return bad();
            frac = frac * 10 + static_cast<std::uint64_t>(line[i] - '0');
        }
        if (i >= line.size() || line[i] != ' ') return bad();
        const auto addr_begin = ++i;
        while (i < line.size() && is_hex(line[i])) ++i;
        const auto addr_len = i - addr_begin;
        // Addresses have at least three digits, and a fourth only when it is needed: 0x43 has to
        // be written "043", and "0278" is refused.
        if (addr_len < 3 || addr_len > 4 || (addr_len == 4 && line[addr_begin] == '0')) return bad();
        unsigned addr = 0;
        for (std::size_t k = addr_begin; k < i; ++k) addr = addr * 16 + static_cast<unsigned>(hex(line[k]));
        // Exactly a blank and two digits must remain. The length is compared first, so the
        // indexing after it stays inside the line.
        if (i + 3 != line.size() || line[i] != ' ' || !is_hex(line[i + 1]) || !is_hex(line[i + 2])) return bad();
        const auto byte = static_cast<std::uint8_t>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
        out.push_back({sec * 1'000'000'000ull + frac, static_cast<std::uint16_t>(addr), byte});
    }
    return true;
}

// A missing file reads as an empty string, the same as an empty one; log_lines relies on this.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The fraction is read as a plain count of nanoseconds, so it needs all nine digits: "1.500000000"
// gives 1500000000. std::stoull throws where it finds no number.
std::uint64_t parse_seconds_ns(const std::string& s) {
    const std::size_t dot = s.find('.');
    return std::stoull(s.substr(0, dot)) * 1'000'000'000ull + std::stoull(s.substr(dot + 1));
}

std::vector<decoded_change> parse_decoded_changes(const std::string& text) {
    std::vector<decoded_change> out;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // "Board N: name (...)"
    std::getline(in, line); // column heads
    while (std::getline(in, line) && line != "Final values:") {
        std::istringstream w(line);
        // A row is a time, a key and more words, of which only the last is kept as the value. An
        // empty line before "Final values:" would make parse_seconds_ns throw.
        std::string t, value, word;
        unsigned key = 0;
        w >> t >> key;
        while (w >> word) value = word;
        out.push_back({parse_seconds_ns(t), key, value});
    }
    return out;
}

// Gives one entry per time stamp, with the state of all eight lines after the changes made at that
// time.
std::vector<std::pair<std::uint64_t, std::uint8_t>> parse_vcd_changes(const std::string& text) {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> out;
    std::size_t pos = text.find("$dumpvars");
    if (pos == std::string::npos) return out;
    // Reading starts at the end of the initial block; the values inside it are passed over and
    // `level` begins at 0.
    pos = text.find("$end\n", pos);
    std::uint8_t level = 0;
    std::uint64_t t = 0;
    bool open = false;
    while (pos != std::string::npos && pos < text.size()) {
        const auto eol = text.find('\n', pos);
        if (eol == std::string::npos) break;
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line[0] == '#') {
            // A time is complete only when the next one begins, so several changes at one time
            // make one entry: "#100", "1!", "1#" give 100 and 0x05.
            if (open) out.emplace_back(t, level);
            t = std::stoull(line.substr(1));
            open = true;
        } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1') && line[1] >= '!' && line[1] <= '(') {
            // The identifiers '!' to '(' are bits 0 to 7, so '#' is bit 2.
            const auto bit = static_cast<std::uint8_t>(1u << (line[1] - '!'));
            level = static_cast<std::uint8_t>(line[0] == '1' ? level | bit : level & ~bit);
        }
    }
    // No later time stamp follows the last one, so its entry is added here.
    if (open) out.emplace_back(t, level);
    return out;
}

// The command goes through the shell, so `args` is split and quoted by shell rules. Standard input
// is /dev/null, and each call gets its own directory for the two output files. The status is -1 if
// the shell did not exit normally.
command_result run_kvbench(const std::string& args) {
    const std::string dir = scratch_dir();
    const std::string cmd = std::string(kvbench_path()) + " " + args + " </dev/null >" + dir + "/out 2>" + dir + "/err";
    const int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(dir + "/out"), read_file(dir + "/err")};
}

namespace {

// Scratch directories go when the tests are done, unless one failed: then
// they stay for a look at the traces.
struct scratch_dirs final : testing::Environment {
    // Guards `made`, so that scratch_dir can be called from several threads.
    std::mutex m;
    std::vector<std::string> made;
    void TearDown() override {
        if (testing::UnitTest::GetInstance()->Failed()) return;
        for (const auto& d : made) {
            std::error_code ec;
            // With an error_code, a directory that cannot be removed raises no exception and the
            // others are still tried.
            std::filesystem::remove_all(d, ec);
        }
    }
};
// Registered during static initialization, ahead of the test run, as GoogleTest requires. It takes
// ownership of the object and deletes it, so nothing here may.
scratch_dirs& scratch = *static_cast<scratch_dirs*>(testing::AddGlobalTestEnvironment(new scratch_dirs));

} // namespace

std::string scratch_dir() {
    static std::atomic<int> counter{0};
    std::string base = testing::TempDir();
    if (!base.empty() && base.back() != '/') base += '/';
    std::string dir = base + "kv_e2e_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    // mkdtemp replaces the six X in place with a unique ending and creates the directory, so the
    // name in `tmpl` is the valid one afterwards, not `dir`.
    std::string tmpl = dir + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp " + tmpl);
    const std::lock_guard<std::mutex> lock(scratch.m);
    scratch.made.push_back(tmpl);
    return tmpl;
}

} // namespace e2e
