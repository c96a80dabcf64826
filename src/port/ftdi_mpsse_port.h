// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --ftdi-mpsse: the data byte on the C pins of an H-series chip in MPSSE
// mode, each send's bytes and each pulse's and burst's waits run by the
// chip on its own clock (port/ftdi_mpsse.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/ftdi_mpsse.h"
#include "port/ftdi_sys.h"
#include "port/output_port.h"

namespace kv {

class ftdi_mpsse_port final : public output_port {
public:
    // `sys` has the channel open; enter() must succeed before any send.
    // `fifo` is the chip's buffer from the host: a sequence whose stream
    // does not fit is left to the write loop's timing.
    ftdi_mpsse_port(std::unique_ptr<ftdi_sys> sys, std::string name, std::uint16_t address, int rate, std::size_t fifo);
    // Closes still in MPSSE mode: the C pins hold the last byte.
    ~ftdi_mpsse_port() override;
    ftdi_mpsse_port(const ftdi_mpsse_port&) = delete;
    ftdi_mpsse_port& operator=(const ftdi_mpsse_port&) = delete;

    // MPSSE mode, synchronised (the chip echoes two bad opcodes), the clock
    // and pins set up. False with a one-line `error`.
    bool enter(std::string& error);

    bool out(std::uint8_t byte) override;
    // The queued bytes as one transfer: each a SET_HIGH held a byte time.
    flush_result flush() override;
    // The sends as one stream in one transfer, each gap on the chip's
    // clock from the last byte before it, then a pin read-back and SEND
    // IMMEDIATE; the host sleeps (with `watch`) until the chip should be
    // done, then reads that answer. A stop during the sleep purges what the
    // chip has not started (the wait running, MAX_WAIT_CLOCKS at most,
    // ends) and returns how many sends it had begun. Lost after the
    // hand-over (no answer), all of them, unconfirmed, with fault() set: the
    // chip took them. Each report's times: the end of the hand-over plus the
    // chip-clock offsets; submit_ns and done_ns the host's own readings.
    std::optional<std::size_t> send_sequence(const timed_send* sends, std::size_t n, send_report* reports,
                                             wait_watcher& watch) override;
    // The C pins as GET_HIGH reads them, once what was queued is out.
    std::optional<std::uint8_t> read_lines() override;
    const char* describe() const override { return name_.c_str(); }
    std::string fault() const override { return failure_; }

private:
    bool transfer(const std::vector<std::uint8_t>& bytes);
    // The pin read-back the stream ends with; false, the adapter lost, without it.
    bool await_answer(std::uint8_t* pins = nullptr);
    // `unconfirmed`: the chip had taken a sequence it did not confirm.
    void lose(const std::string& why, bool unconfirmed = false);

    std::unique_ptr<ftdi_sys> sys_;
    std::string name_;
    std::uint64_t byte_clocks_;
    std::size_t fifo_;
    std::vector<std::uint8_t> queue_;  // port bytes of the send under way
    std::vector<std::uint8_t> stream_; // the commands of one transfer
    std::vector<mpsse::stream_send> sends_;
    std::vector<mpsse::send_clocks> at_;
    std::string failure_;
};

} // namespace kv
