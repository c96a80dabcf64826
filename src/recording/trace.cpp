// SPDX-License-Identifier: GPL-3.0-or-later
#include "recording/trace.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "process/signals.h"
#include "process/std_output.h"
#include "process/stop.h"

namespace kv {

namespace {
port_recorder* bound = nullptr;

char hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }
} // namespace

std::size_t format_trace_line(const port_event& e, char* out, std::size_t size) {
    // "S.NNNNNNNNN AAA BB": seconds, address with at least three digits, byte.
    char tmp[48];
    std::size_t n = 0;
    char sec[24];
    std::size_t ns = 0;
    std::uint64_t s = e.t_ns / 1'000'000'000u;
    do {
        sec[ns++] = static_cast<char>('0' + s % 10);
        s /= 10;
    } while (s != 0);
    while (ns != 0) tmp[n++] = sec[--ns];
    tmp[n++] = '.';
    std::uint64_t frac = e.t_ns % 1'000'000'000u;
    for (int i = 8; i >= 0; --i) {
        tmp[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    n += 9;
    tmp[n++] = ' ';
    if (e.address > 0xFFF) tmp[n++] = hex_digit(e.address >> 12);
    tmp[n++] = hex_digit(e.address >> 8);
    tmp[n++] = hex_digit(e.address >> 4);
    tmp[n++] = hex_digit(e.address);
    tmp[n++] = ' ';
    tmp[n++] = hex_digit(e.byte >> 4);
    tmp[n++] = hex_digit(e.byte);
    if (n > size) return 0;
    std::memcpy(out, tmp, n);
    return n;
}

namespace {
// What a sink buffers for a file that does not take it at once.
constexpr std::size_t SINK_BUFFER = 1 << 20;
// How long a full buffer, and the completion at the end, wait for room.
constexpr int SINK_WAIT_MS = 100;
} // namespace

file_sink::file_sink(const std::string& path, const char* kind) : path_(path == "-" ? "on standard output" : path), kind_(kind) {
    // "-": standard output, made non-blocking only where that is the program's own open file.
    const output_fd out = path == "-" ? open_std_output()
                                      : output_fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), true};
    fd_ = out.fd;
    if (fd_ < 0) {
        error_ = "kvbench: cannot write " + kind_ + " file " + path_ + ": " + std::strerror(errno);
        return;
    }
    if (out.own) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    opened_ = true;
    buf_.resize(SINK_BUFFER);
}

file_sink::~file_sink() { finish(); }

void file_sink::fail(const char* why) {
    if (incomplete_) return;
    incomplete_ = true;
    error_ = "kvbench: the " + kind_ + " file " + path_ + " is incomplete: " + why;
}

void file_sink::write_out(int wait_ms, bool after_stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            fail(std::strerror(errno));
            used_ = 0;
            return;
        }
        if ((!after_stop && stop_code() != 0) || std::chrono::steady_clock::now() >= deadline) break;
        // The stop signals are let through only inside ppoll, so none slips
        // in between the check and the sleep.
        sigset_t block = stop_signals(), old;
        ::pthread_sigmask(SIG_BLOCK, &block, &old);
        if (after_stop || stop_code() == 0) {
            pollfd p{fd_, POLLOUT, 0};
            const auto left = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count());
            const timespec t{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            ::ppoll(&p, 1, &t, &old);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    std::memmove(buf_.data(), buf_.data() + done, used_ - done);
    used_ -= done;
}

void file_sink::put(const char* text, std::size_t n) {
    if (fd_ < 0 || incomplete_) return;
    if (used_ + n > buf_.size()) write_out(SINK_WAIT_MS, false);
    if (used_ + n > buf_.size()) {
        // Dropped data would leave a gap: the file ends here.
        fail("its reader stopped taking the data");
        used_ = 0;
        return;
    }
    std::memcpy(buf_.data() + used_, text, n);
    used_ += n;
}

void file_sink::push() {
    if (fd_ >= 0 && !incomplete_) write_out(0, false);
}

void file_sink::finish() {
    if (fd_ < 0) return;
    if (!incomplete_) write_out(SINK_WAIT_MS, true);
    if (used_ > 0) fail("its reader stopped taking the data");
    if (::close(fd_) != 0) fail(std::strerror(errno));
    fd_ = -1;
}

void trace_file::take(const port_event* events, std::size_t n) {
    char line[48];
    for (std::size_t i = 0; i < n; ++i) {
        if (events[i].bus == port_bus::note) {
            // "# S.NNNNNNNNN text": a comment, at the time of the note.
            std::size_t len = format_trace_line(events[i], line, sizeof line);
            const char* const end = static_cast<const char*>(std::memchr(line, ' ', len));
            len = end != nullptr ? static_cast<std::size_t>(end - line) : len;
            const std::string text = "# " + std::string(line, len) + " " +
                                     port_note_text(static_cast<port_note>(events[i].byte)) + "\n";
            put(text.data(), text.size());
            continue;
        }
        const std::size_t len = format_trace_line(events[i], line, sizeof line - 1);
        line[len] = '\n';
        put(line, len + 1);
    }
    push();
}

void port_recorder::add_sink(event_sink& s) {
    if (nsinks_ < sinks_.size()) sinks_[nsinks_++] = &s;
}

void port_recorder::flush() {
    if (n_ == 0) return;
    for (std::size_t i = 0; i < nsinks_; ++i) sinks_[i]->take(buf_.data(), n_);
    n_ = 0;
}

void port_recorder::finish() {
    if (finished_) return;
    flush();
    for (std::size_t i = 0; i < nsinks_; ++i) sinks_[i]->finish();
    finished_ = true;
}

port_recorder* active_recorder() { return bound; }

void bind_recorder(port_recorder* r) { bound = r; }

} // namespace kv
