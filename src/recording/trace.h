#pragma once
// Recording of every port write: time-stamped beside the write into a fixed
// buffer, written out to the trace and VCD files only outside the send path.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

enum class port_bus : std::uint8_t { lpt, pit };

struct port_event {
    std::uint64_t t_ns; // since the recording started, same clock as the waits
    std::uint16_t address;
    std::uint8_t byte;
    port_bus bus;
};

// Something that turns events into a file.
class event_sink {
public:
    virtual ~event_sink() = default;
    // Takes the next `n` events in write order.
    virtual void take(const port_event* events, std::size_t n) = 0;
    // Completes the file (called once at the end, after the last take).
    virtual void finish() = 0;
};

// A recording file. A write that fails (a full disk) is kept, so that the
// program can say at the end that the file is incomplete.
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
    // Closes the file (idempotent).
    void finish() override;

protected:
    // Opens `path` for writing; `kind` names the file in messages ("trace").
    file_sink(const std::string& path, const char* kind);
    void put(const char* text, std::size_t n);
    // Hands what is buffered to the system (outside the send path only).
    void push();
    bool open_now() const { return f_ != nullptr; }

private:
    void fail();
    std::FILE* f_ = nullptr;
    std::string path_, kind_, error_;
    bool opened_ = false;
    bool incomplete_ = false;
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
    // Sinks may already be gone here: recorder_binding finishes them while they live.
    ~port_recorder() = default;
    port_recorder(const port_recorder&) = delete;
    port_recorder& operator=(const port_recorder&) = delete;
    void add_sink(event_sink& s);
    void record(std::uint64_t now_ns, std::uint16_t address, std::uint8_t byte, port_bus bus) {
        const std::uint64_t t = now_ns - origin_;
        buf_[n_++] = port_event{t, address, byte, bus};
        if (bus == port_bus::lpt) {
            ++lpt_writes_;
            before_last_lpt_ns_ = last_lpt_ns_;
            last_lpt_ns_ = t;
            if (next_armed_) {
                next_armed_ = false;
                next_lpt_ns_ = t;
            }
        }
        if (n_ == buf_.size()) flush();
    }
    // `now_ns` on the recording's clock: nanoseconds since its origin.
    std::uint64_t since_origin(std::uint64_t now_ns) const { return now_ns - origin_; }
    // Parallel-port writes recorded so far, and the times of the last two as recorded.
    std::uint64_t lpt_writes() const { return lpt_writes_; }
    std::uint64_t last_lpt_ns() const { return last_lpt_ns_; }
    std::uint64_t before_last_lpt_ns() const { return before_last_lpt_ns_; }
    // Keeps the time of the next parallel-port write for next_lpt_ns(), which
    // has none until it comes.
    void watch_next_lpt() {
        next_armed_ = true;
        next_lpt_ns_.reset();
    }
    std::optional<std::uint64_t> next_lpt_ns() const { return next_lpt_ns_; }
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
    std::uint64_t lpt_writes_ = 0;
    std::uint64_t last_lpt_ns_ = 0;
    std::uint64_t before_last_lpt_ns_ = 0;
    bool next_armed_ = false;
    std::optional<std::uint64_t> next_lpt_ns_;
};

// The recorder port writes go to, or nullptr when nothing records.
port_recorder* active_recorder();

// Makes `r` the recorder for this object's lifetime; finishes it at the end.
class recorder_binding {
public:
    explicit recorder_binding(port_recorder& r);
    ~recorder_binding();
    recorder_binding(const recorder_binding&) = delete;
    recorder_binding& operator=(const recorder_binding&) = delete;

private:
    port_recorder* previous_;
};

// Hands pending events to the files; called where the program is about to wait.
inline void flush_recordings() {
    if (port_recorder* r = active_recorder()) r->flush();
}

} // namespace kv
