// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kv {

namespace {

// Upper-case digits are refused: the accepted alphabet is exactly the one new_token() writes, and
// token_equal() compares byte for byte.
bool is_token(std::string_view t) {
    if (t.size() != TOKEN_CHARS) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string fault(const std::string& path, const char* what) {
    return "kvbench: --token-file " + path + ": " + what;
}

} // namespace

std::optional<std::string> new_token() {
    std::array<unsigned char, TOKEN_CHARS / 2> bits{};
    // getrandom may deliver fewer bytes than asked, so `got` marks where the next call continues.
    // An interrupted call is repeated; any other error, or zero bytes, gives up.
    std::size_t got = 0;
    while (got < bits.size()) {
        const ssize_t n = getrandom(bits.data() + got, bits.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bits) {
        // High half first: byte 0x3f becomes "3f", so 16 bytes give the 32 characters is_token()
        // expects.
        t += HEX[b >> 4];
        t += HEX[b & 15];
    }
    return t;
}

bool token_equal(std::string_view a, std::string_view b) {
    // The loop below indexes `b` by the length of `a`, so it relies on this check.
    if (a.size() != b.size()) return false;
    // Every byte is looked at, whatever the first difference; volatile keeps
    // the compiler from ending the loop early.
    volatile unsigned char diff = 0;
    // Differing bits are ORed in and never cleared: 'a' (0x61) against 'c' (0x63) leaves 0x02,
    // whatever follows.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

std::optional<std::string> token_from_file(const std::string& path, std::string& error) {
    // Never followed, never waited on: a FIFO opens at once here and is then
    // refused as what it is.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
        error = fault(path, "is a symbolic link; name the token file itself");
        return std::nullopt;
    }
    if (fd < 0 && errno == ENOENT) {
        std::optional<std::string> t = new_token();
        if (!t) {
            error = "kvbench: the system's random generator gave no token (getrandom failed)";
            return std::nullopt;
        }
        // O_EXCL makes this fail if the name has appeared since the first open, so a file made
        // meanwhile is not overwritten.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = fault(path, std::strerror(errno));
            return std::nullopt;
        }
        const std::string line = *t + "\n";
        const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // close comes first in the condition so that the descriptor is released even after a short
        // write. The partial file is removed, or the next start would refuse it as holding no
        // token.
        if (close(fd) != 0 || !ok) {
            unlink(path.c_str());
            error = fault(path, "cannot be written whole");
            return std::nullopt;
        }
        return t;
    }
    if (fd < 0) {
        error = fault(path, std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    // One byte more than 32 digits and a newline: a longer file fills all 34, keeps at least 33
    // after the newline is cut, and fails is_token().
    std::array<char, TOKEN_CHARS + 2> buf{};
    ssize_t n = -1;
    // Checked on the open descriptor, so the file examined is the file read. Mode 0640 leaves 040
    // under the mask and is refused; 0400 passes.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
        n = read(fd, buf.data(), buf.size());
    close(fd);
    if (!S_ISREG(st.st_mode)) {
        error = fault(path, "is not a plain file (a FIFO, a device or a folder); name a file, or a new name to make one");
        return std::nullopt;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        error = fault(path, "must be a file of this user with mode 0600 (chmod 600 it)");
        return std::nullopt;
    }
    // A failed read leaves `n` at -1, which becomes empty text and is refused below.
    std::string_view text(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!is_token(text)) {
        error = fault(path, "holds no token (32 hexadecimal digits); remove it to make a new one");
        return std::nullopt;
    }
    return std::string(text);
}

} // namespace kv
