// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --ftdi-mpsse: the data byte on the C pins of an H-series chip in MPSSE
// mode, each send's bytes and each pulse's and burst's waits run by the
// chip on its own clock (port/ftdi_mpsse.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port/ftdi_mpsse.h"
#include "port/ftdi_sys.h"
#include "port/lpt.h"
#include "process/watch.h"

namespace kv {

// How a sequence the chip timed went, on the host's clock: when the host
// handed the stream over and when the chip's answer came; each send's edges
// are the hand-over's end plus the chip-clock offsets (the host cannot see
// them).
struct chip_sequence {
    bool ok = false;               // every send went out as built
    std::size_t sent = 0;          // how many sends reached the pins (a stop cuts it short)
    std::uint64_t submit_ns = 0;   // the host started the transfer
    std::uint64_t written_ns = 0;  // the chip had the whole stream
    std::uint64_t done_ns = 0;     // the chip's answer arrived: the last send's last byte has had its hold
    std::vector<mpsse::send_clocks> at; // each send's bytes, in clocks from the stream's start
};

class ftdi_mpsse_port final : public lpt_backend {
public:
    // `sys` has the channel open; enter() must succeed before any send.
    // `fifo` is the chip's buffer from the host: a sequence whose stream
    // does not fit is left to the host's timing.
    ftdi_mpsse_port(std::unique_ptr<ftdi_sys> sys, std::string name, std::uint16_t address, int rate, std::size_t fifo);
    // Closes still in MPSSE mode: the C pins hold the last byte.
    ~ftdi_mpsse_port() override;
    ftdi_mpsse_port(const ftdi_mpsse_port&) = delete;
    ftdi_mpsse_port& operator=(const ftdi_mpsse_port&) = delete;

    // MPSSE mode, synchronised (the chip echoes two bad opcodes), the clock
    // and pins set up. False with a one-line `error`.
    bool enter(std::string& error);

    void out(std::uint16_t address, std::uint8_t byte) override;
    // The queued bytes as one transfer: each a SET_HIGH held one byte time.
    bool flush() override;
    const char* describe() const override { return name_.c_str(); }
    std::string fault() const override { return failure_; }

    // Sends `n` sends as one stream, each `gap_ns` after the one before it
    // (the first at once), timed by the chip; sleeps with `watch` until the
    // chip should be done, then reads its answer. A stop during the wait
    // purges what the chip has not started and puts the last send (the off)
    // on the pins at once. False, with nothing sent, for a stream longer
    // than the chip's buffer.
    bool run_sequence(const mpsse::stream_send* sends, std::size_t n, wait_watcher& watch, chip_sequence& result);

    std::uint64_t byte_clocks() const { return byte_clocks_; }

private:
    bool transfer(const std::vector<std::uint8_t>& bytes);
    bool await_answer(std::uint8_t& byte);
    void lose(const char* what);

    std::unique_ptr<ftdi_sys> sys_;
    std::string name_;
    std::uint64_t byte_clocks_;
    std::size_t fifo_;
    std::vector<std::uint8_t> queue_;  // port bytes of the send under way
    std::vector<std::uint8_t> stream_; // the commands of one transfer
    std::string failure_;
};

} // namespace kv
