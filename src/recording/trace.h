// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Recording of every port write: time-stamped beside the write into a fixed
// buffer, written out to the trace and VCD files only outside the send path.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process/output_queue.h"

namespace kv {

// `note`: no write, a remark at that time (the byte holds a port_note).
enum class port_bus : std::uint8_t { lpt, pit, note };

// What a note says.
enum class port_note : std::uint8_t {
    // The output stopped taking writes: what follows was not sent, and the
    // lines keep the last state recorded before the note.
    output_lost,
    // The same, and the output had taken the sends just before the note
    // without confirming that it ran them.
    output_lost_unconfirmed,
};

struct port_event {
    std::uint64_t t_ns; // since the recording started, same clock as the waits
    std::uint16_t address;
    std::uint8_t byte;
    port_bus bus;
};

// A note's text, as the trace and the VCD carry it.
constexpr const char* port_note_text(port_note n) {
    switch (n) {
    case port_note::output_lost: return "output lost: nothing after this reached the board";
    case port_note::output_lost_unconfirmed:
        return "output lost: nothing after this reached the board, nor its reset; the adapter took the writes "
               "before this without confirming them, so the last of them (a pulse's off) may not have either";
    }
    return "?";
}

// Something that turns events into a file.
class event_sink {
public:
    virtual ~event_sink() = default;
    // Takes the next `n` events in write order.
    virtual void take(const port_event* events, std::size_t n) = 0;
    // Completes the file (called once at the end, after the last take).
    virtual void finish() = 0;
};

// A recording file. Writes never block for long: what the file does not
// take at once (a FIFO whose reader stalls) waits in a buffer, and only a
// full buffer waits a bounded time for room, not at all once a stop was
// requested (the board's reset must not wait for a reader). A write that
// fails (a full disk) or data that had to be dropped is kept, so that the
// program can say at the end that the file is incomplete; with
// end_run_when_cut() it also ends the run as a lost output does (a stop
// request with status 1).
class file_sink : public event_sink {
public:
    ~file_sink() override;
    file_sink(const file_sink&) = delete;
    file_sink& operator=(const file_sink&) = delete;
    // False when the file could not be opened; error() says why.
    bool ok() const { return opened_; }
    // True once a write or the close failed; error() says why.
    bool incomplete() const { return incomplete_; }
    const std::string& error() const { return error_; }
    // Writes what is buffered, waiting a bounded time for a slow reader, and
    // closes the file (idempotent).
    void finish() override;
    // A run nobody watches (unattended, served) ends once this file is cut short.
    // One cut short already (the VCD's header) ends it before its first step.
    void end_run_when_cut();

protected:
    // Opens `path` for writing; `kind` names the file in messages ("trace").
    file_sink(const std::string& path, const char* kind);
    void put(const char* text, std::size_t n);
    // Hands what is buffered to the system (outside the send path only).
    void push();
    bool open_now() const { return fd_ >= 0; }

private:
    void fail(const char* why);
    // Writes buffered bytes, waiting at most `wait_ms` for room (not at all
    // once a stop was requested, unless `after_stop`: the end, after the reset).
    void write_out(int wait_ms, bool after_stop);
    int fd_ = -1;
    int shared_flags_ = -1; // standard output's flags, put back at the end
    output_queue out_;
    std::string path_, kind_, error_;
    bool opened_ = false;
    bool incomplete_ = false;
    bool ends_run_ = false;
};

// `--trace FILE`: "0.026318502 278 7F", one line per write.
class trace_file final : public file_sink {
public:
    explicit trace_file(const std::string& path) : file_sink(path, "trace") {}
    void take(const port_event* events, std::size_t n) override;
};

// Formats one trace line (without the line feed) into `out`; returns its length.
std::size_t format_trace_line(const port_event& e, char* out, std::size_t size);

inline constexpr std::size_t RECORDER_CAPACITY = 8192;
inline constexpr std::size_t MAX_SINKS = 4;

// Buffers events for the sinks. Bound for the program's run; record() is on
// the port-write path: no allocation, no formatting, no system call.
class port_recorder {
public:
    explicit port_recorder(std::uint64_t origin_ns) : origin_(origin_ns) {}
    // Sinks may already be gone here: the run binding finishes them while they live.
    ~port_recorder() = default;
    port_recorder(const port_recorder&) = delete;
    port_recorder& operator=(const port_recorder&) = delete;
    void add_sink(event_sink& s);
    void record(std::uint64_t now_ns, std::uint16_t address, std::uint8_t byte, port_bus bus) {
        buf_[n_++] = port_event{now_ns - origin_, address, byte, bus};
        if (n_ == buf_.size()) flush();
    }
    // A note at `now_ns`; once per kind per recording.
    void note(std::uint64_t now_ns, port_note n) {
        if (n_ == buf_.size()) flush();
        buf_[n_++] = port_event{now_ns - origin_, 0, static_cast<std::uint8_t>(n), port_bus::note};
        if (n_ == buf_.size()) flush();
    }
    // Events buffered now, for drop_from().
    std::size_t pending() const { return n_; }
    // Takes back what was recorded since pending() gave `pos` (writes that
    // did not reach the output). Precondition: no flush since, which
    // reserve() before a send ensures.
    void drop_from(std::size_t pos) {
        if (pos < n_) n_ = pos;
    }
    // Makes room for `n` more events (flushing now if they would not fit),
    // so that the next `n` records do not flush.
    void reserve(std::size_t n) {
        if (buf_.size() - n_ < n) flush();
    }
    // reserve(), and brings what the records touch into the cache: for a
    // send that must go out without delay.
    void make_room(std::size_t n) {
        reserve(n);
        __builtin_prefetch(&origin_);
        for (std::size_t i = 0; i < n && n_ + i < buf_.size(); i += 64 / sizeof(port_event)) __builtin_prefetch(&buf_[n_ + i], 1);
    }
    // Hands buffered events to the sinks.
    void flush();
    // Flushes and completes every sink; later events are dropped.
    void finish();

private:
    std::uint64_t origin_;
    std::array<port_event, RECORDER_CAPACITY> buf_{};
    std::size_t n_ = 0;
    std::array<event_sink*, MAX_SINKS> sinks_{};
    std::size_t nsinks_ = 0;
    bool finished_ = false;
};

// The recorder the emulated timer's writes go to, or nullptr when nothing records.
port_recorder* active_recorder();

// Makes `r` (or none, nullptr) the recorder the emulated timer's writes go
// to. The run context is its one caller.
void bind_recorder(port_recorder* r);

} // namespace kv
