// SPDX-License-Identifier: GPL-3.0-or-later
#include "recording/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "process/std_output.h"
#include "process/stop.h"

namespace kv {

namespace {
// Carries recorded port writes from memory to files. The port_recorder collects events in a fixed
// buffer and flush() hands each batch to its sinks in turn; trace_file formats the batch as text,
// and file_sink queues that text and writes it to a non-blocking descriptor. The first failure
// ends a file for good and keeps its message. The recorder shared through bound is pointed to, not
// owned.
port_recorder* bound = nullptr;

char hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }
} // namespace

// Returns 0 and leaves out untouched when the line does not fit; no terminator is written. tmp is
// ample, since the longest line has 29 characters: 11 digits of seconds, the point, 9 decimals, 4
// and 2 hex digits and two blanks.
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
    // Filled from the right, so leading zeros appear by themselves: 26318502 ns becomes 026318502.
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
    // "-": standard output; when its open file is shared with others (a
    // socket), its flags are put back at the end.
    const output_fd out = path == "-" ? open_std_output()
                                      : output_fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), true};
    fd_ = out.fd;
    if (fd_ < 0) {
        error_ = "kvbench: cannot write " + kind_ + " file " + path_ + ": " + std::strerror(errno);
        return;
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    // shared_flags_ stays -1 for a file of the program's own, and finish() then restores nothing.
    if (!out.own) shared_flags_ = flags;
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    opened_ = true;
}

file_sink::~file_sink() { finish(); }

void file_sink::fail(const char* why) {
    if (incomplete_) return;
    incomplete_ = true;
    error_ = "kvbench: the " + kind_ + " file " + path_ + " is incomplete: " + why;
    // The step log's rule: an unattended run whose record is cut short ends
    // at once, as a lost output does (the board's reset, this line at the
    // end), rather than going on for hours unrecorded. The operator at the
    // board screen is told at the end and keeps the session.
    if (ends_run_) request_stop(1);
}

void file_sink::end_run_when_cut() {
    ends_run_ = true;
    if (incomplete_) request_stop(1);
}

void file_sink::write_out(int wait_ms, bool after_stop) {
    const output_queue::state s =
        wait_ms == 0 ? out_.write_some(fd_)
                     : out_.write_until(fd_, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), !after_stop);
    if (s == output_queue::state::failed) {
        fail(std::strerror(out_.error()));
        out_.clear();
    }
}

void file_sink::put(const char* text, std::size_t n) {
    if (fd_ < 0 || incomplete_) return;
    if (out_.size() + n > SINK_BUFFER) write_out(SINK_WAIT_MS, false);
    // write_out may just have failed and emptied the queue; appending now would put text after a
    // gap.
    if (incomplete_) return;
    if (out_.size() + n > SINK_BUFFER) {
        // Dropped data would leave a gap: the file ends here.
        fail("its reader stopped taking the data");
        out_.clear();
        return;
    }
    out_.append(std::string_view(text, n));
}

void file_sink::push() {
    if (fd_ >= 0 && !incomplete_) write_out(0, false);
}

void file_sink::finish() {
    if (fd_ < 0) return;
    if (!incomplete_) write_out(SINK_WAIT_MS, true);
    if (!out_.empty()) fail("its reader stopped taking the data");
    // Done before the close, while fd_ still reaches the open file; the flags outlast this
    // descriptor for whoever shares it.
    if (shared_flags_ >= 0) ::fcntl(fd_, F_SETFL, shared_flags_);
    if (::close(fd_) != 0) fail(std::strerror(errno));
    fd_ = -1;
}

void trace_file::take(const port_event* events, std::size_t n) {
    char line[48];
    for (std::size_t i = 0; i < n; ++i) {
        if (events[i].bus == port_bus::note) {
            // "# S.NNNNNNNNN text": a comment, at the time of the note.
            std::size_t len = format_trace_line(events[i], line, sizeof line);
            // Keeps only the time stamp, which ends at the first blank; a note has no address or
            // byte to show.
            const char* const end = static_cast<const char*>(std::memchr(line, ' ', len));
            len = end != nullptr ? static_cast<std::size_t>(end - line) : len;
            const std::string text = "# " + std::string(line, len) + " " +
                                     port_note_text(static_cast<port_note>(events[i].byte)) + "\n";
            put(text.data(), text.size());
            continue;
        }
        // One character is held back for the line feed.
        const std::size_t len = format_trace_line(events[i], line, sizeof line - 1);
        line[len] = '\n';
        put(line, len + 1);
    }
    push();
}

void port_recorder::add_sink(event_sink& s) {
    // Only the pointer is kept, so a sink must live until finish() has run.
    if (nsinks_ < sinks_.size()) sinks_[nsinks_++] = &s;
}

void port_recorder::flush() {
    if (n_ == 0) return;
    for (std::size_t i = 0; i < nsinks_; ++i) sinks_[i]->take(buf_.data(), n_);
    // Positions taken from pending() before this point are no longer valid for drop_from().
    n_ = 0;
}

void port_recorder::finish() {
    if (finished_) return;
    // Must come first: a finished file_sink has closed its file and drops later text.
    flush();
    for (std::size_t i = 0; i < nsinks_; ++i) sinks_[i]->finish();
    finished_ = true;
}

port_recorder* active_recorder() { return bound; }

void bind_recorder(port_recorder* r) { bound = r; }

} // namespace kv
