// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/parport_sys.h"

#include "process/stop.h"
#include "process/verbose.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
// Carries out the kernel calls behind both parallel-port backends and builds the two port classes
// on top of them. The calls report errors as negative errno values, which the open functions flip
// back to positive for their messages. Opening a ppdev port runs open, exclusive, claim, mode
// check and direction in that order, and the destructor undoes whatever was reached. A raw port
// needs only the I/O permission, which it holds until it is destroyed. This macro decides at build
// time whether the raw calls do anything.
#define KV_HAVE_RAW_IO 1
#else
#define KV_HAVE_RAW_IO 0
#endif

namespace kv {

namespace {

// Empty on purpose: a caught signal makes the sleeping ioctl return EINTR, whereas an ignored one
// would not wake it.
extern "C" void wake_claim(int) {}

// PPGETMODES' bits by name, for -v.
std::string mode_names(unsigned modes) {
    static constexpr struct {
        unsigned bit;
        const char* name;
    } NAMES[] = {{PARPORT_MODE_PCSPP, "PCSPP"}, {PARPORT_MODE_TRISTATE, "TRISTATE"}, {PARPORT_MODE_EPP, "EPP"},
                 {PARPORT_MODE_ECP, "ECP"},     {PARPORT_MODE_COMPAT, "COMPAT"},     {PARPORT_MODE_DMA, "DMA"},
                 {PARPORT_MODE_SAFEININT, "SAFEININT"}};
    std::string text;
    for (const auto& n : NAMES)
        if ((modes & n.bit) != 0) text += (text.empty() ? "" : " ") + std::string(n.name);
    // Names are joined by single spaces, so PCSPP and EPP together read "PCSPP EPP". Bits outside
    // the table are not shown, and a value with only such bits also reads "none".
    return text.empty() ? "none" : text;
}

// Holds no state of its own, so one shared instance can serve every port.
class kernel_port_sys final : public parport_sys {
public:
    int open_rw(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // One int carries both outcomes: descriptors are zero or above, errors below zero.
        return fd >= 0 ? fd : -errno;
    }

    int ioctl_ptr(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg) == 0 ? 0 : -errno;
    }

    // PPCLAIM sleeps interruptibly while another device holds the port, so a
    // repeating SIGALRM without SA_RESTART bounds it; repeating, because one
    // that lands just before the sleep would be lost.
    int claim(int fd, int timeout_ms) override {
        sigset_t alrm, old_mask;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        struct sigaction wake {}, old_action {};
        wake.sa_handler = wake_claim;
        sigemptyset(&wake.sa_mask);
        wake.sa_flags = 0;
        // Nothing has been changed yet at this point, so there is nothing to restore.
        if (::sigaction(SIGALRM, &wake, &old_action) != 0) return -errno;
        ::sigprocmask(SIG_UNBLOCK, &alrm, &old_mask); // a blocked alarm would not bound anything
        // First tick after 100 ms, then one every 100 ms.
        const itimerval tick{{0, 100000}, {0, 100000}};
        itimerval old_timer{};
        const bool armed = ::setitimer(ITIMER_REAL, &tick, &old_timer) == 0;
        // 1 marks "still waiting"; final results are 0 or negative, so the loop ends as soon as
        // one is stored. If the timer could not be armed, the loop is skipped, since the claim
        // would have no bound.
        int result = armed ? 1 : -errno;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (result == 1) {
            // The claim is tried before the clock is looked at, so a free port is taken at once
            // even with a timeout of 0. The deadline is tested only after an interruption, so a
            // 3000 ms wait can run over by about one tick.
            if (::ioctl(fd, PPCLAIM) == 0) {
                result = 0;
            } else if (errno != EINTR) {
                result = -errno;
            } else if (stop_code() != 0) {
                result = -EINTR; // the operator asked to end: no point waiting on
            } else if (std::chrono::steady_clock::now() >= deadline) {
                result = -ETIMEDOUT;
            }
        }
        // Stop the ticks and swallow one still pending before the old action
        // (perhaps the default, which ends the process) comes back.
        ::sigprocmask(SIG_BLOCK, &alrm, nullptr);
        // Puts back whatever timer the process had before; skipped if ours never replaced it.
        if (armed) ::setitimer(ITIMER_REAL, &old_timer, nullptr);
        sigset_t pending;
        sigemptyset(&pending);
        // sigwait would sleep if no alarm were pending, so it is called only when one is.
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGALRM) == 1) {
            int sig = 0;
            ::sigwait(&alrm, &sig);
        }
        ::sigaction(SIGALRM, &old_action, nullptr);
        ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        return result;
    }

    void close_fd(int fd) override { ::close(fd); }

    int io_permission(std::uint16_t base, unsigned count, bool on) override {
#if KV_HAVE_RAW_IO
        return ::ioperm(base, count, on ? 1 : 0) == 0 ? 0 : -errno;
#else
        (void)base, (void)count, (void)on;
        // open_raw asks raw_io_supported first, so there this case ends earlier with its own
        // message.
        return -ENOSYS;
#endif
    }

    void out_byte(std::uint16_t port, std::uint8_t byte) override {
#if KV_HAVE_RAW_IO
        ::outb(byte, port);
#else
        (void)port, (void)byte;
#endif
    }

    unsigned effective_uid() override { return ::geteuid(); }

    invoker real_ids() override { return {::getuid(), ::getgid()}; }

    // The order is essential: once the uid is no longer root, the process may not change its
    // groups or gid. Setting real, effective and saved ids together leaves no saved root id to
    // switch back to.
    int drop_root(const invoker& user) override {
        const auto uid = static_cast<uid_t>(user.uid);
        const auto gid = static_cast<gid_t>(user.gid);
        // The user's own supplementary groups (lp among them), not root's.
        const passwd* pw = ::getpwuid(uid);
        // A uid without a passwd entry has no group list to load, so the set shrinks to the one
        // gid.
        const int groups = pw != nullptr ? ::initgroups(pw->pw_name, gid) : ::setgroups(1, &gid);
        if (groups != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return -errno;
        // Confirms the outcome rather than relying on the return values alone.
        if (::geteuid() != uid || ::getegid() != gid) return -EPERM;
        return 0;
    }
};

} // namespace

// The static lives until the program exits, which the ports need because they keep a reference to
// it.
parport_sys& real_parport_sys() {
    static kernel_port_sys sys;
    return sys;
}

bool raw_io_supported() { return KV_HAVE_RAW_IO != 0; }

std::unique_ptr<ppdev_port> ppdev_port::open(parport_sys& sys, const std::string& node, std::uint16_t address,
                                             ppdev_failure& failure) {
    const int fd = sys.open_rw(node);
    if (fd < 0) {
        failure = {ppdev_step::open, -fd};
        return nullptr;
    }
    // Owned from here on: every return below releases and closes.
    std::unique_ptr<ppdev_port> port(new ppdev_port(sys, node, address, fd));
    // Must come before the claim: ppdev applies exclusive access when the device is claimed and
    // refuses the request afterwards.
    if (const int r = sys.ioctl_ptr(fd, PPEXCL, nullptr); r != 0) {
        failure = {ppdev_step::exclusive, -r};
        return nullptr;
    }
    if (const int r = sys.claim(fd, CLAIM_WAIT_MS); r != 0) {
        failure = {ppdev_step::claim, -r};
        return nullptr;
    }
    // Set only after success, so the destructor sends PPRELEASE just for a port that is really
    // held.
    port->claimed_ = true;
    unsigned int modes = 0;
    if (const int r = sys.ioctl_ptr(fd, PPGETMODES, &modes); r != 0) {
        failure = {ppdev_step::modes, -r};
        return nullptr;
    }
    if ((modes & PARPORT_MODE_PCSPP) == 0) {
        // No call failed here, so err 0 tells the message code that the port lacks plain output.
        failure = {ppdev_step::modes, 0};
        return nullptr;
    }
    // Zero selects forward, the computer driving the data lines; nonzero would turn them round for
    // input.
    int forward = 0;
    if (const int r = sys.ioctl_ptr(fd, PPDATADIR, &forward); r != 0) {
        failure = {ppdev_step::direction, -r};
        return nullptr;
    }
    if (verbose(1))
        verbose_line("ppdev: %s (port %03X): PPEXCL, PPCLAIM, PPGETMODES %02X (%s), PPDATADIR forward: D0-D7 driven",
                     node.c_str(), address, modes, mode_names(modes).c_str());
    return port;
}

// Also runs when open gives up halfway. The release precedes the close because it needs the
// descriptor.
ppdev_port::~ppdev_port() {
    if (verbose(2)) verbose_line("ppdev: %s: %sclose", node_.c_str(), claimed_ ? "PPRELEASE, " : "");
    if (claimed_) sys_.ioctl_ptr(fd_, PPRELEASE, nullptr);
    sys_.close_fd(fd_);
}

bool ppdev_port::out(std::uint8_t byte) {
    // The first failure is final: later calls return false without touching the descriptor, and
    // the original fault text stays.
    if (!fault_.empty()) return false;
    unsigned char data = byte;
    const int r = sys_.ioctl_ptr(fd_, PPWDATA, &data);
    if (verbose(2)) verbose_line("ppdev: PPWDATA %02X%s%s", byte, r == 0 ? "" : ": ", r == 0 ? "" : std::strerror(-r));
    if (r == 0) return true;
    fault_ = "kvbench: lost the parallel port " + node_ + " (PPWDATA: " + std::strerror(-r) +
             "): the board could not be reset";
    return false;
}

std::unique_ptr<raw_port> raw_port::open(parport_sys& sys, std::uint16_t base, int& err) {
    // Three ports cover the data, status and control registers: base 378 grants 378 to 37A.
    if (const int r = sys.io_permission(base, 3, true); r != 0) {
        err = -r;
        return nullptr;
    }
    if (verbose(1)) verbose_line("raw I/O: ioperm %03X-%03X granted (data, status, control)", base, base + 2u);
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<raw_port>(new raw_port(sys, base));
}

// Withdraws the same three ports that open asked for; ioperm needs no privilege to turn access
// off, so this works after root is gone.
raw_port::~raw_port() { sys_.io_permission(address(), 3, false); }

// An I/O write gives no status back, so true means the byte was issued, not that a device took it.
bool raw_port::out(std::uint8_t byte) {
    sys_.out_byte(address(), byte);
    if (verbose(2)) verbose_line("raw I/O: outb %03X %02X", address(), byte);
    return true;
}

} // namespace kv
