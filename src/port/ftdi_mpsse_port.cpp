// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/ftdi_mpsse_port.h"

#include <chrono>

#include "process/stop.h"
#include "time/clock.h"
#include "time/timer.h"

namespace kv {

namespace {

// How long the host waits for an answer past the chip's own length: a
// healthy chip answers within a USB frame or two.
constexpr std::uint64_t ANSWER_GRACE_NS = 500'000'000;

} // namespace

ftdi_mpsse_port::ftdi_mpsse_port(std::unique_ptr<ftdi_sys> sys, std::string name, std::uint16_t address, int rate,
                                 std::size_t fifo)
    : lpt_backend(address), sys_(std::move(sys)), name_(std::move(name)), byte_clocks_(mpsse::byte_clocks_for(rate)),
      fifo_(fifo) {
    queue_.reserve(lpt_send::CAPACITY * 8);
    stream_.reserve(fifo * 2);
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
    // still had to say is before that, and dropped.
    for (const std::uint8_t probe : {mpsse::BOGUS, static_cast<std::uint8_t>(mpsse::BOGUS + 1)}) {
        const std::vector<std::uint8_t> ask{probe, mpsse::SEND_IMMEDIATE};
        if (sys_->write(ask.data(), static_cast<int>(ask.size())) != static_cast<int>(ask.size())) {
            error = "kvbench: the " + name_ + " took no MPSSE command (" + sys_->last_error() + ")";
            return false;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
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
            error = "kvbench: the " + name_ + " did not answer as an MPSSE engine (no echo of the bad command 0x" +
                    (probe == mpsse::BOGUS ? std::string("AA") : std::string("AB")) + "); unplug it and plug it in again";
            return false;
        }
    }
    const std::vector<std::uint8_t> setup = mpsse::setup_commands();
    if (!transfer(setup)) {
        error = "kvbench: the " + name_ + " refused the MPSSE set-up (" + sys_->last_error() + ")";
        return false;
    }
    return true;
}

void ftdi_mpsse_port::out(std::uint16_t, std::uint8_t byte) {
    if (queue_.size() < queue_.capacity()) queue_.push_back(byte);
}

bool ftdi_mpsse_port::flush() {
    if (queue_.empty()) return false;
    const mpsse::stream_send one{queue_.data(), queue_.size(), 0};
    stream_.clear();
    mpsse::build_stream(&one, 1, byte_clocks_, false, stream_, nullptr);
    queue_.clear();
    if (!failure_.empty()) return false;
    return transfer(stream_);
}

bool ftdi_mpsse_port::transfer(const std::vector<std::uint8_t>& bytes) {
    const int size = static_cast<int>(bytes.size());
    if (sys_->write(bytes.data(), size) == size) return true;
    lose("");
    return false;
}

void ftdi_mpsse_port::lose(const char* what) {
    if (!failure_.empty()) return;
    failure_ = "kvbench: lost the FTDI adapter " + name_ + " (" + (*what != 0 ? std::string(what) : sys_->last_error()) +
               "; unplugged?): the board could not be reset";
    request_stop(1);
}

bool ftdi_mpsse_port::await_answer(std::uint8_t& byte) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ANSWER_GRACE_NS);
    while (std::chrono::steady_clock::now() < give_up) {
        // Each read waits in the kernel for the chip (its latency timer at most).
        const int got = sys_->read(&byte, 1);
        if (got < 0) break;
        if (got == 1) return true;
    }
    return false;
}

bool ftdi_mpsse_port::run_sequence(const mpsse::stream_send* sends, std::size_t n, wait_watcher& watch,
                                   chip_sequence& result) {
    result = chip_sequence{};
    result.at.resize(n);
    stream_.clear();
    const std::uint64_t clocks = mpsse::build_stream(sends, n, byte_clocks_, true, stream_, result.at.data());
    if (stream_.size() > fifo_ || n == 0) return false;
    if (!failure_.empty()) return true;
    flush();
    clock_source& clock = sys_clock();
    result.submit_ns = clock.now_ns();
    if (!transfer(stream_)) return true;
    result.written_ns = clock.now_ns();
    // The chip runs the stream by itself: the host sleeps until its end.
    const std::uint64_t end = result.written_ns + clocks * mpsse::CLOCK_NS;
    if (!timer_sleep_until(end, watch)) {
        // A stop: the command running (a wait of MAX_WAIT_CLOCKS at most)
        // ends, the rest is purged, and the last send goes out at once.
        const std::uint64_t stopped = clock.now_ns();
        if (sys_->purge() < 0) {
            lose("");
            return true;
        }
        const std::uint64_t ran = (stopped - result.written_ns) / mpsse::CLOCK_NS;
        for (std::size_t k = 0; k + 1 < n; ++k)
            if (sends[k].count != 0 && result.at[k].first <= ran) result.sent = k + 1;
        const mpsse::stream_send off{sends[n - 1].bytes, sends[n - 1].count, 0};
        stream_.clear();
        mpsse::build_stream(&off, 1, byte_clocks_, false, stream_, nullptr);
        const std::uint64_t off_at = clock.now_ns();
        if (!transfer(stream_)) return true;
        // The off send now stands where the chip put it after the purge.
        result.at[n - 1] = {(off_at - result.written_ns) / mpsse::CLOCK_NS,
                            (off_at - result.written_ns) / mpsse::CLOCK_NS + (sends[n - 1].count - 1) * byte_clocks_};
        result.done_ns = clock.now_ns();
        return true;
    }
    std::uint8_t pins = 0;
    if (!await_answer(pins)) {
        lose("no answer from the chip");
        return true;
    }
    result.done_ns = clock.now_ns();
    result.sent = n;
    result.ok = true;
    return true;
}

} // namespace kv
