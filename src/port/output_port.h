// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The output the channel sends go to (the data lines D0-D7, the parallel
// port's data register or what stands in for it), and the one write loop
// every send goes through.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "process/watch.h"
#include "recording/trace.h"

namespace kv {

// One channel send, built before any of it is written: the data-register
// bytes in write order, and which of them the board takes the value on.
// Fits the longest send (a 16-bit shift register).
struct port_bytes {
    static constexpr std::size_t CAPACITY = 64;
    std::array<std::uint8_t, CAPACITY> bytes{};
    std::size_t count = 0;
    // The byte the board takes the value with: a direct line's one write, a
    // register's strobe rising or latch enable falling (the last but one).
    std::size_t taken = 0;
    // Appends one byte. Precondition: count < CAPACITY.
    void add(std::uint8_t byte) { bytes[count++] = byte; }
};

// Which of a send's times its report is to hold. The clock is read only
// for those (every write is read anyway while a recording is bound), so an
// unobserved send costs no readings.
enum class send_stamps : std::uint8_t {
    none,  // no times (mark_ns too is 0, unless recording)
    mark,  // mark_ns only: what a timed send after it is timed from
    all,   // first_ns, taken_ns, last_ns and mark_ns
};

// What a send did, on the bound clock. Times are clock readings taken just
// before the write they stamp, the ones the trace stamps the writes with;
// those send_stamps left out are 0.
struct send_report {
    bool ok = true;         // false: the output was lost, or a stop came before a timed send's deadline
    bool wrote = false;     // at least one byte reached the output
    std::uint64_t first_ns = 0;  // the first write
    std::uint64_t taken_ns = 0;  // the write the board takes the value with (port_bytes::taken)
    std::uint64_t last_ns = 0;   // the last write
    // What a hold after the send is timed from: the last write, or for a
    // backend whose flush puts the bytes on the lines, the flush's return.
    std::uint64_t mark_ns = 0;
    // A send of a sequence the output timed itself (output_port::send_sequence):
    // the host's own readings, when it started handing the sequence over and
    // when the output said it was done; its write times above are the
    // output's clock placed on the host's. 0 for the write loop's sends.
    std::uint64_t submit_ns = 0;
    std::uint64_t done_ns = 0;
    // False for a send the output took but was lost before it said it had
    // run (a chip unplugged mid-hold): its writes are recorded, but the
    // last of them may not have reached the lines.
    bool confirmed = true;
};

// One send of a timed sequence (a pulse, a burst): `send` goes out
// `gap_ns` after the previous one's mark (the first: at once).
struct timed_send {
    const port_bytes* send;
    std::uint64_t gap_ns;
};

// Result of a flush.
enum class flush_result : std::uint8_t {
    none,  // nothing was queued, or the backend writes at once
    sent,  // the queued bytes reached the lines as the flush returned
    lost,  // the device went away; fault() says why
};

// A place the data byte goes: the real port (ppdev, raw I/O), an FTDI
// adapter, eight GPIO lines, or the simulated port.
class output_port {
public:
    virtual ~output_port() = default;
    // The data-register address the backend was opened for (for the other
    // outputs the address the command line gave); it labels the trace.
    std::uint16_t address() const { return address_; }
    // Puts `byte` on D0-D7 (or queues it for flush()). Called in write
    // order; must not allocate or block. False when the device went away:
    // fault() then says why, and the write loop writes nothing more.
    virtual bool out(std::uint8_t byte) = 0;
    // Ends one channel send: what out() took since the last flush reaches the
    // lines now (an adapter sends it as one transfer). Backends that write at
    // once have nothing to do. Never called inside a timed wait. `sent`: its
    // end (not the last out()) is when the lines changed, so a hold is timed
    // from the flush's return.
    virtual flush_result flush() { return flush_result::none; }
    // A whole timed sequence on the backend's own clock (one transfer for a
    // pulse, say): how many sends went out, as port_send_sequence counts
    // them, each reported in `reports` with the times its bytes reached the
    // lines (evenly spaced from first_ns to last_ns). Fewer than `n` after a
    // stop (`watch` asked, or a stop request), or when the device went away
    // (fault() then says why). nullopt, having written nothing, when the
    // backend leaves the timing to the write loop (the default). A backend
    // that takes it must honour each gap as a minimum, and return within
    // the sequence's length or soon after a stop.
    virtual std::optional<std::size_t> send_sequence(const timed_send* sends, std::size_t n, send_report* reports,
                                                     wait_watcher& watch) {
        (void)sends, (void)n, (void)reports, (void)watch;
        return std::nullopt;
    }
    // Why the port stopped taking writes mid-run (the device went away), as
    // one line naming the device; empty while every write has gone out.
    virtual std::string fault() const { return {}; }
    // The levels on D0-D7 as the device reads its pins back; nullopt when it cannot.
    virtual std::optional<std::uint8_t> read_lines() { return std::nullopt; }
    // Drives the lines in `outputs` at `levels`, leaving the others undriven
    // where the device can (a wiring check drives one line alone, so that a
    // line tied to it is not fought by a second driver); a device that
    // cannot puts `levels` on all eight. False when the output was lost.
    virtual bool drive_lines(std::uint8_t outputs, std::uint8_t levels) {
        (void)outputs;
        return out(levels) && flush() != flush_result::lost;
    }
    // The board's silent sequence (its reset's sends in order), handed over
    // whenever the board is reset: an output that can play it by itself when
    // the host goes quiet keeps it. The default keeps nothing.
    virtual void silent_sequence(const port_bytes* sends, std::size_t n) { (void)sends, (void)n; }
    // Told before each send whether any input of the board is on once it is
    // out: an output that silences the board by itself keeps a lease on it
    // while one is. The default does nothing.
    virtual void inputs_on(bool on) { (void)on; }
    // Short name of the device ("simulated", "/dev/parport0", "raw I/O at
    // 378"). The tests check with it which device was opened; a timed send
    // calls it to bring the backend's table into the cache before its spin.
    virtual const char* describe() const = 0;

protected:
    explicit output_port(std::uint16_t address) : address_(address) {}

private:
    std::uint16_t address_;
};

// Port that takes every byte and drives nothing; lets the program run without a board.
class sim_port final : public output_port {
public:
    explicit sim_port(std::uint16_t address) : output_port(address) {}
    bool out(std::uint8_t) override { return true; }
    const char* describe() const override { return "simulated"; }
};

class clock_source;
class port_recorder;

// The one write loop of a run: every send goes through it to `port`, read
// on `clock`, and (with --trace/--vcd) recorded by `recorder`, each write
// stamped with the clock reading taken just before it. A write or flush
// that fails loses the output: what it sent is not recorded, a note marks
// the loss in the recording, and a stop with status 1 is requested; later
// sends write nothing. The run context owns one; the channel sends are given it.
class output_link {
public:
    output_link(output_port& port, clock_source& clock, port_recorder* recorder)
        : port_(port), clock_(clock), recorder_(recorder) {}
    output_link(const output_link&) = delete;
    output_link& operator=(const output_link&) = delete;

    output_port& port() const { return port_; }
    clock_source& clock() const { return clock_; }
    port_recorder* recorder() const { return recorder_; }
    // True once the output was lost mid-run (a write failed): from then on
    // nothing more is written or recorded, and a stop (status 1) was requested.
    bool lost() const { return lost_; }

    // The output's silent_sequence() and inputs_on(), unless it was lost.
    void silent_sequence(const port_bytes* sends, std::size_t n) {
        if (!lost_) port_.silent_sequence(sends, n);
    }
    void inputs_on(bool on) {
        if (!lost_) port_.inputs_on(on);
    }

    // The bytes of `send` back to back, then the output's flush().
    send_report send(const port_bytes& send, send_stamps stamps = send_stamps::none);
    // send() at `deadline`, a time of the clock: spins for it, then writes,
    // so that the first byte goes out within one clock reading of the
    // deadline. Call it once a sleep has brought the deadline within
    // SPIN_MARGIN_NS (timer_sleep_until): it spins for as long as it is given.
    // Not ok, having written nothing, when a stop was requested before the deadline.
    send_report send_at(const port_bytes& send, std::uint64_t deadline, send_stamps stamps = send_stamps::mark);
    // A timed sequence (a pulse, a burst): the first send at once, each later
    // one `gap_ns` after the mark of the one before it, slept for with `watch`
    // and spun out; or the output's own send_sequence when it takes the whole.
    // Returns how many sends went out, `reports` holding theirs: fewer than `n`
    // when a stop came first (or the output was lost), and the caller decides
    // what to send instead (a pulse's off, at once).
    // Every send's mark is read (the next is timed from it); `stamps` all reads the rest.
    std::size_t send_sequence(const timed_send* sends, std::size_t n, send_report* reports, wait_watcher& watch,
                              send_stamps stamps = send_stamps::mark);

private:
    send_report write_out(const port_bytes& send, std::uint64_t not_before, send_stamps stamps);
    void record_sequence(const timed_send* sends, std::size_t done, const send_report* reports);
    void lose(port_recorder* rec, std::size_t undo, port_note note = port_note::output_lost);

    output_port& port_;
    clock_source& clock_;
    port_recorder* recorder_;
    bool lost_ = false;
};

} // namespace kv
