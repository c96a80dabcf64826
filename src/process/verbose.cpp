// SPDX-License-Identifier: GPL-3.0-or-later
#include "process/verbose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace kv {

namespace {

// Prints diagnostic lines on standard error through a descriptor of its own, which set_verbosity
// opens and verbose_line writes to. While that descriptor is negative, verbose_line returns at
// once, so set_verbosity has to run first. A line that put cannot finish raises the drop count,
// and say_dropped reports that count ahead of a later line or when the level is set again.
// Descriptor, time origin and count are plain shared variables with no lock.
int fd = -1;
std::uint64_t origin = 0;
unsigned long dropped = 0;

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// True when the whole line went out.
bool put(const char* text, std::size_t n) {
    while (n != 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        // On the non-blocking descriptor a full pipe ends up here with EAGAIN, so the line is
        // given up rather than waited for.
        if (w <= 0) return false;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void say_dropped() {
    if (dropped == 0) return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "kvbench: %lu verbose line(s) dropped: standard error did not take them\n",
                                dropped);
    // The count is cleared only once the notice is out; otherwise it carries over to the next try.
    if (put(line, static_cast<std::size_t>(n))) dropped = 0;
}

} // namespace

void set_verbosity(int level, std::uint64_t origin_ns) {
    if (fd >= 0) {
        say_dropped();
        ::close(fd);
        fd = -1;
    }
    dropped = 0;
    origin = origin_ns;
    verbose_detail::level = level;
    if (level <= 0) return;
    struct stat st{};
    if (::fstat(STDERR_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
        fd = ::open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A file or a socket: its own descriptor, blocking as standard error is.
    if (fd < 0) fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // Without a descriptor the level drops to 0, so verbose() turns false and callers skip working
    // out arguments.
    if (fd < 0) verbose_detail::level = 0;
}

void verbose_line(const char* format, ...) {
    if (fd < 0) return;
    say_dropped();
    char line[512];
    const std::uint64_t t = now_ns() - origin;
    int n = std::snprintf(line, sizeof line, "kvbench: %llu.%06llu ", static_cast<unsigned long long>(t / 1'000'000'000),
                          static_cast<unsigned long long>(t % 1'000'000'000 / 1000));
    va_list args;
    va_start(args, format);
    const int body = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what fitted, so a cut line is clamped to 510 and
    // the line feed still lands inside the buffer.
    n = body < 0 ? n : std::min<int>(n + body, static_cast<int>(sizeof line) - 2);
    line[n++] = '\n';
    if (!put(line, static_cast<std::size_t>(n))) ++dropped;
}

const char* hex_bytes(const std::uint8_t* data, std::size_t n, char* out, std::size_t size, std::size_t max) {
    std::size_t at = 0;
    if (size == 0) return out;
    out[0] = 0;
    // Another " XX" with its NUL needs four bytes: with size 8 two bytes fit as "7F 00", and the
    // third is left out.
    for (std::size_t i = 0; i < n && i < max && at + 4 < size; ++i)
        at += static_cast<std::size_t>(std::snprintf(out + at, size - at, i == 0 ? "%02X" : " %02X", data[i]));
    if (n > max && at < size) std::snprintf(out + at, size - at, " ... (%zu bytes)", n);
    return out;
}

} // namespace kv
