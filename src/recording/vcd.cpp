// SPDX-License-Identifier: GPL-3.0-or-later
#include "recording/vcd.h"

#include <cstdio>
#include <string>

#include "kv_version.h"

namespace kv {

namespace {
// Identifier codes: d0-d7 are '!' to '('.
constexpr char line_id(int n) { return static_cast<char>('!' + n); }
} // namespace

vcd_file::vcd_file(const std::string& path) : file_sink(path, "VCD") {
    if (!ok()) return;
    std::string head =
        "$version kvbench " KV_VERSION " $end\n"
        "$comment parallel port data lines D0-D7, as written by the program $end\n"
        "$timescale 1 ns $end\n"
        "$scope module lpt $end\n";
    for (int n = 0; n < 8; ++n) head += std::string("$var wire 1 ") + line_id(n) + " d" + std::to_string(n) + " $end\n";
    head += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int n = 0; n < 8; ++n) head += std::string("x") + line_id(n) + "\n";
    head += "$end\n";
    put(head.data(), head.size());
    push();
}

void vcd_file::take(const port_event* events, std::size_t n) {
    if (!open_now()) return;
    for (std::size_t i = 0; i < n; ++i) {
        const port_event& e = events[i];
        if (e.bus == port_bus::note) {
            // At its own time, after any change in the same nanosecond.
            const std::uint64_t t = e.t_ns > t_ ? e.t_ns : t_;
            const std::string text = (t != t_ ? "#" + std::to_string(t) + "\n" : std::string()) + "$comment " +
                                     port_note_text(static_cast<port_note>(e.byte)) + " $end\n";
            put(text.data(), text.size());
            t_ = t;
            continue;
        }
        if (e.bus != port_bus::lpt) continue;
        if (have_ && e.byte == last_) continue;
        const std::uint8_t changed = have_ ? static_cast<std::uint8_t>(e.byte ^ last_) : 0xFF;
        // Viewers merge changes that share a time stamp, which would swallow a
        // clock pulse: a later write in the same nanosecond moves 1 ns on.
        const std::uint64_t t = e.t_ns > t_ ? e.t_ns : t_ + 1;
        char buf[48];
        int len = std::snprintf(buf, sizeof buf, "#%llu\n", static_cast<unsigned long long>(t));
        for (int b = 0; b < 8; ++b)
            if ((changed >> b) & 1u) {
                buf[len++] = (e.byte >> b) & 1u ? '1' : '0';
                buf[len++] = line_id(b);
                buf[len++] = '\n';
            }
        put(buf, static_cast<std::size_t>(len));
        t_ = t;
        last_ = e.byte;
        have_ = true;
    }
    push();
}

} // namespace kv
