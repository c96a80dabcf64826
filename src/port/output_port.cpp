// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/output_port.h"

#include <algorithm>

#include "process/stop.h"
#include "time/timer.h"
#include "time/clock.h"
#include "recording/trace.h"

namespace kv {

// The output stopped taking writes: nothing more goes to it, the recording
// says where, and the program ends as for a lost terminal.
// The recording keeps only what reached the output: the failed send's events
// (from `undo` on) are taken back, and a note marks the loss.
void output_link::lose(port_recorder* rec, std::size_t undo, port_note note) {
    lost_ = true;
    if (rec != nullptr) {
        rec->drop_from(undo);
        rec->note(clock_.now_ns(), note);
    }
    request_stop(1);
}

namespace {

// How much of a timed send's spin the write loop does itself: the way from
// the clock's spin into the loop (code and data the sleep left cold) lies
// before the deadline then, and the reading that reaches the deadline is the
// one that stamps the first write.
constexpr std::uint64_t WRITE_SPIN_NS = 5'000;

// The write loop of every send: every byte back to back, each stamped in the
// trace with the clock reading taken just before it. The first reading is
// repeated until it reaches `not_before` (0 for none; not ok, with nothing
// written, when a stop comes first). Without a trace the clock is read only
// for the writes the report names. A failed write or flush loses the output:
// the send is not recorded (a part of it may have reached the lines, but
// none of it as a send), a note in its place.
} // namespace

send_report output_link::write_out(const port_bytes& send, std::uint64_t not_before, send_stamps stamps) {
    send_report r;
    clock_source& clock = clock_;
    output_port* const port = &port_;
    const std::uint16_t address = port_.address();
    if (lost_) {
        r.ok = false;
        r.first_ns = r.taken_ns = r.last_ns = r.mark_ns = clock.now_ns();
        return r;
    }
    port_recorder* const rec = recorder_;
    if (rec == nullptr && not_before == 0 && stamps != send_stamps::all) {
        // The common send (no trace, no deadline, no times but perhaps the
        // mark): the bytes back to back, the clock read for the last at most.
        const bool mark = stamps == send_stamps::mark;
        std::uint64_t t = 0;
        for (std::size_t i = 0; i < send.count; ++i) {
            if (mark && i + 1 == send.count) t = clock.now_ns();
            if (!port->out(send.bytes[i])) {
                lose(nullptr, 0);
                r.ok = false;
                r.last_ns = r.mark_ns = t;
                return r;
            }
        }
        const flush_result f = port->flush();
        if (f == flush_result::lost) {
            lose(nullptr, 0);
            r.ok = false;
            r.last_ns = r.mark_ns = t;
            return r;
        }
        r.wrote = send.count != 0;
        r.last_ns = t;
        if (mark) r.mark_ns = f == flush_result::sent || send.count == 0 ? clock.now_ns() : t;
        return r;
    }
    std::size_t undo = 0;
    if (rec != nullptr) {
        // No flush to the files inside the send, so its events can be taken back.
        rec->reserve(send.count + 1);
        undo = rec->pending();
    }
    std::uint64_t t = 0;
    if (not_before != 0) {
        // What the first write touches, into the cache before the spin ends.
        // describe() reaches the backend through the same table as out().
        (void)port->describe();
        __builtin_prefetch(send.bytes.data());
        while ((t = clock.now_ns()) < not_before)
            if (stop_code() != 0) {
                r.ok = false;
                r.first_ns = r.taken_ns = r.last_ns = r.mark_ns = t;
                return r;
            }
    }
    const std::size_t last = send.count - 1;
    const bool each = rec != nullptr;
    const bool all = each || stamps == send_stamps::all;
    const bool mark = all || stamps == send_stamps::mark;
    std::uint64_t first = 0, taken = 0;
    for (std::size_t i = 0; i < send.count; ++i) {
        if (each || (all && (i == 0 || i == send.taken)) || (mark && i == last)) {
            if (i > 0 || not_before == 0) t = clock.now_ns();
            if (i == 0) first = t;
            if (i == send.taken) taken = t;
        }
        if (!port->out(send.bytes[i])) {
            lose(rec, undo);
            r.ok = false;
            r.first_ns = first;
            r.taken_ns = taken;
            r.last_ns = r.mark_ns = t;
            return r;
        }
        if (each) rec->record(t, address, send.bytes[i], port_bus::lpt);
    }
    r.first_ns = first;
    r.taken_ns = taken;
    // An adapter's transfer puts the send on the lines as it returns.
    const flush_result f = port->flush();
    if (f == flush_result::lost) {
        lose(rec, undo);
        r.ok = false;
        r.last_ns = r.mark_ns = t;
        return r;
    }
    r.wrote = send.count != 0;
    r.last_ns = t;
    // A reading after the flush only for a report that asked for times: a
    // traced send that asked for none (a reset's unchanged channels) reads nothing more.
    if (stamps != send_stamps::none) r.mark_ns = f == flush_result::sent || send.count == 0 ? clock.now_ns() : t;
    else r.mark_ns = t;
    if (send.count == 0) r.first_ns = r.taken_ns = r.last_ns = r.mark_ns;
    return r;
}

// The bytes of the sends an output timed itself, stamped where its report
// puts them.
void output_link::record_sequence(const timed_send* sends, std::size_t done, const send_report* reports) {
    port_recorder* const rec = recorder_;
    if (rec == nullptr) return;
    for (std::size_t k = 0; k < done; ++k) {
        const port_bytes& s = *sends[k].send;
        const send_report& r = reports[k];
        if (!r.wrote) continue;
        rec->make_room(s.count);
        const std::uint64_t span = r.last_ns - r.first_ns;
        for (std::size_t i = 0; i < s.count; ++i) {
            const std::uint64_t t = s.count > 1 ? r.first_ns + span * i / (s.count - 1) : r.first_ns;
            rec->record(t, port_.address(), s.bytes[i], port_bus::lpt);
        }
    }
}

send_report output_link::send(const port_bytes& bytes, send_stamps stamps) { return write_out(bytes, 0, stamps); }

send_report output_link::send_at(const port_bytes& bytes, std::uint64_t deadline, send_stamps stamps) {
    const std::uint64_t handover = deadline - std::min(deadline, WRITE_SPIN_NS);
    if (lost_) {
        send_report r;
        r.ok = false;
        r.first_ns = r.taken_ns = r.last_ns = r.mark_ns = clock_.now_ns();
        return r;
    }
    // Room for the send's events (and a note) now: a full buffer must not be
    // flushed to its files between the deadline and the send.
    if (recorder_ != nullptr) recorder_->make_room(bytes.count + 1);
    if (!clock_.spin_until_ns(handover)) {
        send_report r;
        r.ok = false;
        r.first_ns = r.taken_ns = r.last_ns = r.mark_ns = clock_.now_ns();
        return r;
    }
    return write_out(bytes, deadline, stamps);
}

std::size_t output_link::send_sequence(const timed_send* sends, std::size_t n, send_report* reports, wait_watcher& watch,
                                       send_stamps stamps) {
    if (n == 0) return 0;
    if (!lost_) {
        if (const std::optional<std::size_t> done = port_.send_sequence(sends, n, reports, watch)) {
            record_sequence(sends, *done, reports);
            if (!port_.fault().empty()) {
                const bool unconfirmed = *done > 0 && !reports[*done - 1].confirmed;
                lose(recorder_, recorder_ != nullptr ? recorder_->pending() : 0,
                     unconfirmed ? port_note::output_lost_unconfirmed : port_note::output_lost);
            }
            return *done;
        }
    }
    if (stamps == send_stamps::none) stamps = send_stamps::mark;
    reports[0] = send(*sends[0].send, stamps);
    if (!reports[0].ok) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const std::uint64_t deadline = reports[k - 1].mark_ns + sends[k].gap_ns;
        if (!timer_sleep_until(deadline, watch)) return k;
        reports[k] = send_at(*sends[k].send, deadline, stamps);
        if (!reports[k].ok) return k;
    }
    return n;
}

} // namespace kv
