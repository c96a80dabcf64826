// SPDX-License-Identifier: GPL-3.0-or-later
#include "process/std_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

output_fd open_std_output() {
    struct stat st{};
    if (::fstat(STDOUT_FILENO, &st) != 0) return {};
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // O_NOCTTY: a program without a controlling terminal must not get one here.
        // O_NONBLOCK: a pipe whose reader is gone fails here instead of waiting for one.
        const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return {fd, true};
    }
    return {::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), false};
}

bool open_closed_std_fds() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: `fd` itself, the ones below it being open.
        const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) return false;
        if (null_fd != fd) {
            // Cannot be, with those below open; kept safe all the same.
            const bool moved = ::dup2(null_fd, fd) == fd;
            ::close(null_fd);
            if (!moved) return false;
        }
    }
    return true;
}

bool is_std_output(const char* path) {
    if (std::strcmp(path, "-") == 0) return true;
    struct stat out{}, st{};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path, &st) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

} // namespace kv
