// SPDX-License-Identifier: GPL-3.0-or-later
// -v's lines: their form on standard error, nothing when off, and a reader
// that stalls costing lines (counted) instead of holding the program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/options.h"
#include "process/verbose.h"

namespace kv::test {
namespace {

// Standard error moved onto `fd` for the test's life, then put back.
class stderr_on {
public:
    // The copy of the old standard error is taken in the initializer, before dup2 replaces it in
    // the body; the other order would save the wrong descriptor.
    explicit stderr_on(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~stderr_on() {
        // Verbose output is switched off while the test's descriptor is still in place, so no late
        // line reaches the real standard error.
        set_verbosity(0);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // A copy would put the saved descriptor back and close it a second time.
    stderr_on(const stderr_on&) = delete;
    stderr_on& operator=(const stderr_on&) = delete;

private:
    int saved_;
};

std::string read_all(int fd) {
    std::string s;
    // The rewind below is needed because descriptors made by dup2 share one file offset, which the
    // verbose lines have left at the end. The function therefore suits files, not pipes.
    char b[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) s.append(b, static_cast<std::size_t>(n));
    return s;
}

// The text of a verbose line, "kvbench: S.UUUUUU text": nullopt when the
// line is not of that form.
std::optional<std::string> line_body(const std::string& l) {
    const std::string head = "kvbench: ";
    if (l.compare(0, head.size(), head) != 0) return std::nullopt;
    // Finds the end of the seconds, which need at least one digit.
    const std::size_t dot = l.find_first_not_of("0123456789", head.size());
    if (dot == head.size() || dot == std::string::npos || l[dot] != '.') return std::nullopt;
    const std::size_t space = l.find_first_not_of("0123456789", dot + 1);
    // Exactly six digits must follow the dot. In "kvbench: 0.000123 x" the dot is at 10 and the
    // space at 17, and the body is "x". When no space is found the first test already fails, so l
    // is not indexed past its end.
    if (space != dot + 7 || l[space] != ' ') return std::nullopt;
    return l.substr(space + 1);
}

// The name is removed at once, but the file lives until its last descriptor is closed, so nothing
// is left behind if a test fails. The descriptor is open for reading and writing, which lets
// read_all use it too.
int temp_file() {
    char name[] = "/tmp/kv-verbose-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    return fd;
}

TEST(Verbose, LinesAtTheirLevelOnlyWithTheTraceClock) {
    const int fd = temp_file();
    ASSERT_GE(fd, 0);
    {
        stderr_on redirect(fd);
        set_verbosity(0);
        EXPECT_FALSE(verbose(1));
        // Had this line been written, the count of three bodies below would be four.
        verbose_line("never %d", 1); // off: nowhere to go
        set_verbosity(1, 0);
        EXPECT_TRUE(verbose(1));
        EXPECT_FALSE(verbose(2));
        verbose_line("chip: %s at %s", "FT232H", "d:1/5");
        set_verbosity(2, 0);
        EXPECT_TRUE(verbose(2));
        const std::uint8_t bytes[] = {0x7F, 0x00, 0x3C};
        char hex[64];
        verbose_line("write %s", hex_bytes(bytes, sizeof bytes, hex, sizeof hex));
        // Far longer than a line may be, to make the cut happen.
        verbose_line("%s", std::string(2000, 'x').c_str());
    }
    // Read only after the redirect has ended, so a failed check prints to the real standard error.
    const std::string text = read_all(fd);
    ::close(fd);
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "a line without its line feed";
        const std::string l = text.substr(at, nl - at);
        const std::optional<std::string> body = line_body(l);
        ASSERT_TRUE(body.has_value()) << l;
        bodies.push_back(*body);
        at = nl + 1;
    }
    ASSERT_EQ(bodies.size(), 3u) << text;
    EXPECT_EQ(bodies[0], "chip: FT232H at d:1/5");
    EXPECT_EQ(bodies[1], "write 7F 00 3C");
    // A long line is cut, never split into two.
    EXPECT_LT(bodies[2].size(), 512u);
    EXPECT_EQ(bodies[2].find_first_not_of('x'), std::string::npos);
}

TEST(Verbose, AStalledPipeCostsLinesNotTheProgram) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The pipe's real capacity is asked for, since the amount needed to fill it depends on the
    // system.
    const int pipe_size = ::fcntl(p[1], F_GETPIPE_SZ);
    int lines = 0;
    {
        stderr_on redirect(p[1]);
        set_verbosity(2, 0);
        // Twice what the pipe holds: a blocking write would never return.
        for (int written = 0; written < 2 * pipe_size; written += 100, ++lines) verbose_line("%090d", lines);
        // The reader comes back: the count goes out ahead of the next line.
        ::fcntl(p[0], F_SETFL, O_NONBLOCK);
        char drain[1 << 16];
        // Ends when the emptied pipe returns an error. Without O_NONBLOCK the read would wait for
        // ever, as this process still holds the write end.
        while (::read(p[0], drain, sizeof drain) > 0) {
        }
        // The first line after the stall, so it is the one that brings out the count of lost
        // lines.
        verbose_line("after");
        ::close(p[1]);
        set_verbosity(0);
    }
    std::string rest;
    char b[4096];
    // End of file comes only because both write ends are gone: p[1] was closed above, and the
    // redirect's end took standard error off the pipe.
    for (ssize_t n; (n = ::read(p[0], b, sizeof b)) > 0;) rest.append(b, static_cast<std::size_t>(n));
    ::close(p[0]);
    const std::string said = " verbose line(s) dropped: standard error did not take them\n";
    const std::size_t end = rest.find(said);
    ASSERT_NE(end, std::string::npos) << rest;
    // Searches back from the message to the start of its own line; the 9 below is the length of
    // "kvbench: ". This line has no time, so only the count stands between the two: "12" for
    // twelve lost lines.
    const std::size_t start = rest.rfind("kvbench: ", end);
    ASSERT_NE(start, std::string::npos) << rest;
    const std::string count = rest.substr(start + 9, end - start - 9);
    ASSERT_FALSE(count.empty());
    ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << rest;
    EXPECT_GT(std::stoi(count), 0);
    // Fewer than all, since the pipe took lines until it was full.
    EXPECT_LT(std::stoi(count), lines);
    EXPECT_NE(rest.find(" after\n"), std::string::npos) << rest;
}

TEST(Verbose, HexBytesStopsAtItsMaximum) {
    std::uint8_t data[40];
    for (int i = 0; i < 40; ++i) data[i] = static_cast<std::uint8_t>(i);
    char out[128];
    EXPECT_STREQ(hex_bytes(data, 3, out, sizeof out), "00 01 02");
    // Past the maximum the text names the full size, so a reader can tell that 36 of the 40 bytes
    // are not shown.
    EXPECT_STREQ(hex_bytes(data, 40, out, sizeof out, 4), "00 01 02 03 ... (40 bytes)");
    EXPECT_STREQ(hex_bytes(data, 0, out, sizeof out), "");
}

// The level is the number of v's over all words, so -vv counts 2 and three separate uses count 3.
// After "--" a -v is no longer an option and becomes the port address.
TEST(Verbose, OptionCountsEachUse) {
    const struct {
        std::vector<const char*> args;
        int level;
        const char* port_arg;
    } cases[] = {
        {{"--sim"}, 0, nullptr},
        {{"-v", "--sim"}, 1, nullptr},
        {{"--sim", "-vv"}, 2, nullptr},
        {{"--verbose", "--sim", "--verbose", "-v"}, 3, nullptr},
        // Not all v's: the port address, as any word that is no option.
        {{"--sim", "-vx"}, 0, "-vx"},
        {{"--sim", "--", "-v"}, 0, "-v"},
    };
    for (const auto& c : cases) {
        // Laid out like main's arguments, with the program name first. The casts only fit the
        // parameter type.
        std::vector<char*> argv{const_cast<char*>("kvbench")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // Fresh for each case, so the level counted in one cannot carry into the next.
        options o;
        std::string err;
        ASSERT_TRUE(parse_options(static_cast<int>(argv.size()), argv.data(), o, err)) << err;
        EXPECT_EQ(o.verbose, c.level) << c.args.back();
        if (c.port_arg == nullptr) {
            EXPECT_EQ(o.port_arg, nullptr);
        } else {
            EXPECT_STREQ(o.port_arg, c.port_arg);
        }
    }
}

} // namespace
} // namespace kv::test
