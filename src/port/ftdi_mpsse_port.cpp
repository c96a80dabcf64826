// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/ftdi_mpsse_port.h"

#include <chrono>

#include "process/stop.h"
#include "time/clock.h"

namespace kv {

namespace {

// How long the host waits for an answer past the chip's own length (the
// messages say it too): a healthy chip answers within a USB frame or two.
constexpr auto ANSWER_GRACE = std::chrono::milliseconds(500);

// Sequences longer than this are left to the write loop (none is, from the catalog).
constexpr std::size_t MAX_SENDS = 16;

} // namespace

ftdi_mpsse_port::ftdi_mpsse_port(std::unique_ptr<ftdi_sys> sys, std::string name, std::uint16_t address, int rate,
                                 std::size_t fifo)
    : output_port(address), sys_(std::move(sys)), name_(std::move(name)), byte_clocks_(mpsse::byte_clocks_for(rate)),
      fifo_(fifo) {
    queue_.reserve(port_bytes::CAPACITY * 8);
    stream_.reserve(fifo * 2);
    sends_.reserve(MAX_SENDS);
    at_.resize(MAX_SENDS);
}

ftdi_mpsse_port::~ftdi_mpsse_port() {
    flush();
    sys_->close();
}

bool ftdi_mpsse_port::enter(std::string& error) {
    if (sys_->enter_mpsse() < 0) {
        error = "kvbench: the " + name_ + " refused MPSSE mode (" + sys_->last_error() + ")";
        return false;
    }
    // A bad opcode comes back as BAD_COMMAND and itself: whatever the chip
    // still had to say comes before that, and is dropped.
    for (const std::uint8_t probe : {mpsse::BOGUS, static_cast<std::uint8_t>(mpsse::BOGUS + 1)}) {
        const std::vector<std::uint8_t> ask{probe, mpsse::SEND_IMMEDIATE};
        if (sys_->write(ask.data(), static_cast<int>(ask.size())) != static_cast<int>(ask.size())) {
            error = "kvbench: the " + name_ + " took no MPSSE command (" + sys_->last_error() + ")";
            return false;
        }
        const auto give_up = std::chrono::steady_clock::now() + ANSWER_GRACE;
        bool echoed = false, bad = false;
        while (!echoed && std::chrono::steady_clock::now() < give_up) {
            std::uint8_t b[16];
            const int got = sys_->read(b, sizeof b);
            if (got < 0) break;
            for (int i = 0; i < got && !echoed; ++i) {
                echoed = bad && b[i] == probe;
                bad = b[i] == mpsse::BAD_COMMAND;
            }
        }
        if (!echoed) {
            error = "kvbench: the " + name_ + " did not answer as an MPSSE engine (no echo of the bad command " +
                    (probe == mpsse::BOGUS ? "0xAA" : "0xAB") + "); unplug it and plug it in again";
            return false;
        }
    }
    if (!transfer(mpsse::setup_commands())) {
        error = "kvbench: the " + name_ + " refused the MPSSE set-up (" + sys_->last_error() + ")";
        return false;
    }
    return true;
}

bool ftdi_mpsse_port::out(std::uint8_t byte) {
    if (!failure_.empty()) return false;
    if (queue_.size() == queue_.capacity() && flush() == flush_result::lost) return false;
    queue_.push_back(byte);
    return true;
}

flush_result ftdi_mpsse_port::flush() {
    if (queue_.empty()) return flush_result::none;
    const mpsse::stream_send one{queue_.data(), queue_.size(), 0};
    stream_.clear();
    mpsse::build_stream(&one, 1, byte_clocks_, false, stream_, nullptr);
    queue_.clear();
    if (!failure_.empty()) return flush_result::lost;
    return transfer(stream_) ? flush_result::sent : flush_result::lost;
}

bool ftdi_mpsse_port::transfer(const std::vector<std::uint8_t>& bytes) {
    const int size = static_cast<int>(bytes.size());
    if (sys_->write(bytes.data(), size) == size) return true;
    lose(sys_->last_error());
    return false;
}

void ftdi_mpsse_port::lose(const std::string& why, bool unconfirmed) {
    if (!failure_.empty()) return;
    failure_ = "kvbench: lost the FTDI adapter " + name_ + " (" + why + "; unplugged?): ";
    failure_ += unconfirmed ? "it took the last pulse or burst without confirming it, so its off and the board's "
                              "reset may not have reached the board"
                            : "the board could not be reset";
}

bool ftdi_mpsse_port::await_answer(std::uint8_t* pins) {
    const auto give_up = std::chrono::steady_clock::now() + ANSWER_GRACE;
    while (std::chrono::steady_clock::now() < give_up) {
        // Each read waits in the kernel for the chip (its latency timer at most).
        std::uint8_t got_pins = 0;
        const int got = sys_->read(&got_pins, 1);
        if (got == 1) {
            if (pins != nullptr) *pins = got_pins;
            return true;
        }
        if (got < 0) {
            lose(sys_->last_error(), true);
            return false;
        }
    }
    lose("no answer from the chip within 500 ms", true);
    return false;
}

std::optional<std::uint8_t> ftdi_mpsse_port::read_lines() {
    if (flush() == flush_result::lost || !failure_.empty()) return std::nullopt;
    std::uint8_t pins = 0;
    if (!transfer({mpsse::GET_HIGH, mpsse::SEND_IMMEDIATE}) || !await_answer(&pins)) return std::nullopt;
    return pins;
}

std::optional<std::size_t> ftdi_mpsse_port::send_sequence(const timed_send* sends, std::size_t n, send_report* reports,
                                                          wait_watcher& watch) {
    if (n == 0 || n > MAX_SENDS || !failure_.empty()) return std::nullopt;
    sends_.clear();
    for (std::size_t k = 0; k < n; ++k) sends_.push_back({sends[k].send->bytes.data(), sends[k].send->count, sends[k].gap_ns});
    stream_.clear();
    const std::uint64_t clocks = mpsse::build_stream(sends_.data(), n, byte_clocks_, true, stream_, at_.data());
    if (stream_.size() > fifo_) return std::nullopt;
    if (flush() == flush_result::lost) return 0;
    clock_source& clock = sys_clock();
    const std::uint64_t submit = clock.now_ns();
    if (!transfer(stream_)) return 0;
    // The chip has the whole stream: it started by now at the latest.
    const std::uint64_t written = clock.now_ns();
    auto report = [&](std::size_t k, std::uint64_t done) {
        const port_bytes& s = *sends[k].send;
        send_report& r = reports[k];
        r = send_report{};
        r.wrote = s.count != 0;
        r.first_ns = written + at_[k].first * mpsse::CLOCK_NS;
        r.taken_ns = r.first_ns + s.taken * byte_clocks_ * mpsse::CLOCK_NS;
        r.last_ns = r.mark_ns = written + at_[k].last * mpsse::CLOCK_NS;
        r.submit_ns = submit;
        r.done_ns = done;
    };
    // The chip runs the stream by itself; the host sleeps until its end
    // (no spin at the end: the chip's edges do not depend on the wake-up).
    bool slept = stop_code() == 0;
    if (slept) {
        watch.before_sleep();
        slept = clock.sleep_until_ns(written + clocks * mpsse::CLOCK_NS, watch);
    }
    if (!slept) {
        const std::uint64_t stopped = clock.now_ns();
        if (sys_->purge() < 0) {
            lose(sys_->last_error());
            return 0;
        }
        const std::uint64_t ran = (stopped - written) / mpsse::CLOCK_NS;
        std::size_t begun = 0;
        while (begun < n && at_[begun].first <= ran) ++begun;
        const std::uint64_t done = clock.now_ns();
        for (std::size_t k = 0; k < begun; ++k) report(k, done);
        return begun;
    }
    // Lost before the answer: the chip had taken every send, and ran them as
    // far as it got before it went; they are recorded as taken, unconfirmed.
    const bool answered = await_answer();
    const std::uint64_t done = answered ? clock.now_ns() : 0;
    for (std::size_t k = 0; k < n; ++k) {
        report(k, done);
        reports[k].confirmed = answered;
    }
    return n;
}

} // namespace kv
