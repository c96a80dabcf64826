// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/step_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "exerciser/utf8.h"
#include "process/signals.h"
#include "process/stop.h"

namespace kv {

namespace {

// Seconds on the trace's clock, as its lines give them (to the nanosecond).
double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// How long the end waits for a slow reader (the board is reset by then);
// after a stop, as long as the recordings do.
constexpr int CLOSE_WAIT_MS = 1000;
constexpr int CLOSE_WAIT_STOPPED_MS = 100;


} // namespace


std::string json_text(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const std::size_t n = utf8_length(s);
        if (n != 0) {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(s[0]));
        out += hex;
        // Drops only the one bad byte, so reading resumes at the next: 0xE9 followed by "t"
        // becomes the text \xE9 and then t.
        s.remove_prefix(1);
    }
    return out;
}

step_log::step_log(int fd, bool own, std::string name) : fd_(fd), name_(std::move(name)) {
    // A file shared with others (standard output as a socket) gets its flags back at the end.
    const int flags = ::fcntl(fd_, F_GETFL);
    // Stays -1 for a file of the program's own, or when the flags could not be read; release then
    // leaves them alone.
    if (!own) restore_flags_ = flags;
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

step_log::~step_log() { release(); }

void step_log::release() {
    // Lets the destructor run after close() without closing the descriptor twice.
    if (fd_ < 0) return;
    if (restore_flags_ >= 0) ::fcntl(fd_, F_SETFL, restore_flags_);
    // Closing can still report an earlier write's failure, so it counts against the log too.
    if (::close(fd_) != 0 && !failed_) fail(std::strerror(errno));
    fd_ = -1;
}

std::string step_log::error() const { return "kvbench: the step log " + name_ + " is incomplete: " + why_; }

void step_log::fail(const char* why, bool keep) {
    if (failed_) return;
    failed_ = true;
    why_ = why;
    // A reader that is slow but there still gets the lines held for it, and the end line after them.
    if (!keep) out_.clear();
    if (running_) request_stop(1);
}

void step_log::write_out(int wait_ms) {
    const output_queue::state st =
        wait_ms == 0 ? out_.write_some(fd_)
                     : out_.write_until(fd_, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), false);
    if (st == output_queue::state::failed) fail(out_.error() == EPIPE ? "its reader is gone" : std::strerror(out_.error()));
}

void step_log::line(const std::string& text) {
    if (failed_ || fd_ < 0) return;
    // Whole lines only: one that would leave more than the buffer held back
    // is not begun. A file takes any line at once, so its size never counts.
    if (!out_.empty() && out_.size() + text.size() + 1 > STEP_LOG_BUFFER) {
        fail("its reader stopped taking the lines", true);
        return;
    }
    out_.append(text);
    out_.append("\n");
    write_out(0);
    if (!failed_ && out_.size() > STEP_LOG_BUFFER) fail("its reader stopped taking the lines", true);
}

void step_log::run_started(std::uint64_t) { running_ = true; }

void step_log::step_done(const step_record& r) {
    nlohmann::ordered_json j;
    // The time of the first write if the step made one, else its start.
    j["t"] = seconds(r.t_first_write_ns.value_or(r.t_start_ns));
    if (r.board >= 0) {
        j["board"] = r.board;
        j["board_name"] = r.board_name;
    }
    if (r.sound) {
        j["key"] = std::string(1, r.key);
        j["sound"] = r.sound_name;
    }
    j["action"] = step_action_name(r.action);
    if (r.action == step_action::wait) {
        j["length"] = seconds(r.wait_ns);
    } else if (r.action != step_action::init) {
        j["value"] = r.value;
    }
    if (r.t_on_ns) j["on"] = seconds(*r.t_on_ns);
    if (r.t_off_ns) j["off"] = seconds(*r.t_off_ns);
    if (r.t_submit_ns) j["host_submit"] = seconds(*r.t_submit_ns);
    if (r.t_done_ns) j["host_done"] = seconds(*r.t_done_ns);
    j["end"] = seconds(r.t_end_ns);
    line(j.dump());
}

void step_log::run_ended(std::uint64_t t_ns, const run_status& s) {
    // Cleared first, so that a failure while closing does not request a stop.
    running_ = false;
    end_t_ns_ = t_ns;
    end_ = s;
}

void step_log::close(int exit_code) {
    if (fd_ < 0) return;
    if (end_t_ns_) {
        // From the final status: a signal after the run's end (listening's
        // tail) stopped it all the same, and a log that lost lines is a failure.
        run_status end = end_;
        if (end.end == run_end::done && stop_code() > 128 && exit_code == stop_code()) {
            end.end = run_end::stopped;
            end.signal = stop_code() - 128;
            end.why = stop_signal_name(end.signal);
        }
        if (failed_ && exit_code == 0) exit_code = 1;
        nlohmann::ordered_json j;
        j["t"] = seconds(*end_t_ns_);
        j["status"] = end.end == run_end::done ? "done" : "stopped";
        if (end.end == run_end::stopped) {
            j["by"] = end.why;
            if (end.signal != 0) j["signal"] = end.signal;
        }
        j["exit"] = exit_code;
        // Past a refusal too: the lines held back, then this one.
        if (failed_ && fd_ >= 0 && out_.error() == 0) {
            out_.append(j.dump());
            out_.append("\n");
        } else {
            line(j.dump());
        }
        end_t_ns_.reset();
    }
    write_out(stop_code() != 0 ? CLOSE_WAIT_STOPPED_MS : CLOSE_WAIT_MS);
    if (!failed_ && !out_.empty()) fail("its reader stopped taking the lines");
    release();
}

} // namespace kv
