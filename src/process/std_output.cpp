// SPDX-License-Identifier: GPL-3.0-or-later
#include "process/std_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool is_std_output(const char* path) {
    if (std::strcmp(path, "-") == 0) return true;
    struct stat out{}, st{};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path, &st) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

} // namespace kv
