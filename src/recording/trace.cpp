#include "recording/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

namespace {
port_recorder* bound = nullptr;

char hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }
} // namespace

std::size_t format_trace_line(const port_event& e, char* out, std::size_t size) {
    // "S.NNNNNNNNN AAA BB": seconds, address with at least three digits, byte.
    char tmp[48];
    std::size_t n = 0;
    char sec[24];
    std::size_t ns = 0;
    std::uint64_t s = e.t_ns / 1'000'000'000u;
    do {
        sec[ns++] = static_cast<char>('0' + s % 10);
        s /= 10;
    } while (s != 0);
    while (ns != 0) tmp[n++] = sec[--ns];
    tmp[n++] = '.';
    std::uint64_t frac = e.t_ns % 1'000'000'000u;
    for (int i = 8; i >= 0; --i) {
        tmp[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    n += 9;
    tmp[n++] = ' ';
    if (e.address > 0xFFF) tmp[n++] = hex_digit(e.address >> 12);
    tmp[n++] = hex_digit(e.address >> 8);
    tmp[n++] = hex_digit(e.address >> 4);
    tmp[n++] = hex_digit(e.address);
    tmp[n++] = ' ';
    tmp[n++] = hex_digit(e.byte >> 4);
    tmp[n++] = hex_digit(e.byte);
    if (n > size) return 0;
    std::memcpy(out, tmp, n);
    return n;
}

file_sink::file_sink(const std::string& path, const char* kind) : path_(path), kind_(kind) {
    f_ = std::fopen(path.c_str(), "w");
    if (f_ == nullptr) {
        error_ = "kvbench: cannot write " + kind_ + " file " + path + ": " + std::strerror(errno);
        return;
    }
    opened_ = true;
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
}

file_sink::~file_sink() { finish(); }

void file_sink::fail() {
    if (incomplete_) return;
    incomplete_ = true;
    error_ = "kvbench: the " + kind_ + " file " + path_ + " is incomplete: " + std::strerror(errno);
}

void file_sink::put(const char* text, std::size_t n) {
    if (f_ != nullptr && std::fwrite(text, 1, n, f_) != n) fail();
}

void file_sink::push() {
    if (f_ != nullptr && std::fflush(f_) != 0) fail();
}

void file_sink::finish() {
    if (f_ == nullptr) return;
    if (std::fclose(f_) != 0) fail();
    f_ = nullptr;
}

void trace_file::take(const port_event* events, std::size_t n) {
    char line[48];
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = format_trace_line(events[i], line, sizeof line - 1);
        line[len] = '\n';
        put(line, len + 1);
    }
    push();
}

void port_recorder::add_sink(event_sink& s) {
    if (nsinks_ < sinks_.size()) sinks_[nsinks_++] = &s;
}

void port_recorder::flush() {
    if (n_ == 0) return;
    for (std::size_t i = 0; i < nsinks_; ++i) sinks_[i]->take(buf_.data(), n_);
    n_ = 0;
}

void port_recorder::finish() {
    if (finished_) return;
    flush();
    for (std::size_t i = 0; i < nsinks_; ++i) sinks_[i]->finish();
    finished_ = true;
}

port_recorder* active_recorder() { return bound; }

void bind_recorder(port_recorder* r) { bound = r; }

} // namespace kv
