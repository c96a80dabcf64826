// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// -v and -vv: what the outputs opened and negotiated, and at -vv each
// transfer or ioctl, as lines on standard error. Off, a check costs one load
// and a branch; the line's arguments are only worked out behind the check:
//     if (verbose(2)) verbose_line("usb: wrote %zu bytes", n);
#include <cstddef>
#include <cstdint>

namespace kv {

namespace verbose_detail {
// Set once at start-up, before any output is opened; read-only after.
inline int level = 0;
} // namespace verbose_detail

// True at -v (at = 1) or -vv (at = 2) and above.
inline bool verbose(int at = 1) { return __builtin_expect(verbose_detail::level >= at, 0); }

// Sets the level (0: off) for the program's run; `origin_ns` is the
// trace's origin on the monotonic clock, so that the lines' times match the
// trace's. Opens standard error for the lines: a pipe or a terminal anew and
// non-blocking, so that a reader that stalls costs lines, never the board's
// timing. 0 closes it.
void set_verbosity(int level, std::uint64_t origin_ns = 0);

// "kvbench: S.NNNNNN TEXT" as one write to standard error, cut at 510 bytes.
// A line standard error does not take at once is dropped and counted; the
// count is told before the next line that goes out, and at the end.
void verbose_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes as "7F 00 3C", at most `max` of them and then "... (N bytes)",
// into `out` (NUL-terminated, cut to `size`). For -vv's transfers.
const char* hex_bytes(const std::uint8_t* data, std::size_t n, char* out, std::size_t size, std::size_t max = 16);

} // namespace kv
