// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Stand-ins for what a run binds: a port that records its writes, a clock of
// virtual time, a console whose keys come from a script, and a sink that
// keeps the recorded events. The unit tests, the fuzz targets and the
// benchmarks bind these; nothing here sleeps or needs a test framework.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <functional>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "port/output_port.h"
#include "process/stop.h"
#include "process/watch.h"
#include "recording/trace.h"
#include "time/clock.h"

namespace kv::test {

struct port_write {
    std::uint64_t t_ns; // the bound clock's time of the write
    std::uint16_t address;
    std::uint8_t byte;
    bool operator==(const port_write& o) const { return address == o.address && byte == o.byte; }
};

// Keeps every byte written to the parallel port, in order, with its own
// address and the bound clock's time. `on_write` sees the index of each
// write before it is made (it may raise a signal there). With `keep` false
// it only counts. From write `fail_at` on (none by default) every write
// fails, as a device that went away.
class recording_port final : public output_port {
public:
    explicit recording_port(std::uint16_t address = 0x278) : output_port(address) {}
    bool out(std::uint8_t byte) override {
        if (on_write) on_write(count);
        if (count >= fail_at) return false;
        ++count;
        if (keep) writes.push_back({sys_clock().now_ns(), address(), byte});
        return true;
    }
    std::string fault() const override { return count >= fail_at ? "kvbench: lost the recording port" : ""; }
    const char* describe() const override { return "recording"; }
    // Bytes only, for sequence comparisons.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> b;
        for (const auto& w : writes) b.push_back(w.byte);
        return b;
    }
    void clear() {
        writes.clear();
        count = 0;
    }
    std::function<void(std::size_t)> on_write;
    bool keep = true;
    std::size_t fail_at = SIZE_MAX;
    std::size_t count = 0;
    std::vector<port_write> writes;
};

// Hands every write and flush to `to` and keeps the bytes written, split
// into sends where the output module ends one (flush).
class send_splitter final : public output_port {
public:
    explicit send_splitter(output_port& to) : output_port(to.address()), to_(to) {}
    bool out(std::uint8_t byte) override {
        if (!to_.out(byte)) return false;
        current_.push_back(byte);
        written.push_back(byte);
        return true;
    }
    flush_result flush() override {
        const flush_result sent = to_.flush();
        if (!current_.empty()) sends.push_back(current_);
        current_.clear();
        return sent;
    }
    std::string fault() const override { return to_.fault(); }
    const char* describe() const override { return "splitter"; }
    std::vector<std::vector<std::uint8_t>> sends; // each flushed send's bytes
    std::vector<std::uint8_t> written;            // every byte, in order

private:
    output_port& to_;
    std::vector<std::uint8_t> current_;
};

// Virtual time: every reading advances it by `step_ns`. A sleep first shows
// its end to `on_wait` (which may move the time or raise a signal); like the
// real clock it ends early for a stop, else it jumps there. A spin jumps to
// its deadline, ending early for a stop unless the deadline has passed.
class hook_clock final : public clock_source {
public:
    explicit hook_clock(std::uint64_t step_ns = 1) : step(step_ns) {}
    std::uint64_t now_ns() override { return t += step; }
    bool sleep_until_ns(std::uint64_t until, wait_watcher& watch) override {
        if (on_wait) on_wait(until);
        if (watch.stop_now() || stop_code() != 0) return false;
        if (until > t) t = until;
        return true;
    }
    bool spin_until_ns(std::uint64_t deadline) override {
        if (t >= deadline) return true;
        if (stop_code() != 0) return false;
        t = deadline;
        return true;
    }
    void advance(std::uint64_t ns) { t += ns; }
    std::function<void(std::uint64_t)> on_wait;
    std::uint64_t t = 0;
    std::uint64_t step;
};

// Keys from a script. Once it is used up, or a stop was requested, every
// read gives ESC, so a session always ends through the program's own ESC path.
class scripted_console final : public console_device {
public:
    struct key {
        std::uint16_t code;
        bool with_previous; // typed ahead together with the key before it
        int stop = 0;       // instead of a key: a stop request from outside with this status
    };
    std::uint16_t read_key() override {
        if (on_read) on_read();
        for (;;) {
            if (keys.empty() && !drained) {
                drained = true;
                if (on_drained) on_drained();
            }
            if (stop_code() != 0 || keys.empty()) return KEY_ESC;
            const key k = keys.front();
            keys.pop_front();
            if (k.stop != 0) {
                request_stop(k.stop);
                continue;
            }
            ++reads;
            return k.code;
        }
    }
    // Only keys typed ahead together with the one just read are waiting.
    bool key_ready() override { return stop_code() == 0 && !keys.empty() && keys.front().with_previous; }
    void show(screen_model&) override {}
    void end(screen_model&) override { ended = true; }
    // Keys typed one at a time, each after the program asked for it; the
    // keys between '[' and ']' are typed ahead in one go.
    void type(std::string_view s) {
        bool burst = false, first = false;
        for (char c : s) {
            if (c == '[') {
                burst = first = true;
                continue;
            }
            if (c == ']') {
                burst = false;
                continue;
            }
            keys.push_back({static_cast<unsigned char>(c), burst && !first});
            first = false;
        }
    }
    // A key without a character code: 0, then its scan code.
    void function_key(std::uint8_t scan) {
        keys.push_back({0, false});
        keys.push_back({scan, true});
    }
    std::deque<key> keys;
    // Called at the start of every read (the screen is settled then).
    std::function<void()> on_read;
    // Called once, at the read that finds the script used up (before its ESC).
    std::function<void()> on_drained;
    bool drained = false;
    int reads = 0;
    bool ended = false;
};

// Both buses in write order, as the trace has them.
class event_list final : public event_sink {
public:
    void take(const port_event* e, std::size_t n) override { events.insert(events.end(), e, e + n); }
    void finish() override {}
    std::vector<port_event> events;
};

// One byte through a run's write loop, as a send of its own.
inline send_report send_byte(output_link& out, std::uint8_t byte) {
    port_bytes one;
    one.add(byte);
    return out.send(one);
}

} // namespace kv::test
