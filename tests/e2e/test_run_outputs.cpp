// SPDX-License-Identifier: GPL-3.0-or-later
// The files of an unattended run: outputs that would destroy an input or
// each other are refused before any is opened, standard output by any name,
// a step-log reader that stalls or goes, names that are not UTF-8, and
// writes that fail.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listen/capture.h"
#include "pty_session.h"
#include "support/child.h"

namespace e2e {
namespace {

std::string write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Two seconds of silence at 48 kHz.
void write_silence(const std::string& path) {
    kv::audio_take t;
    t.rate = 48000;
    t.samples.assign(96000, 0);
    std::string error;
    ASSERT_TRUE(kv::write_wav(path, t, error)) << error;
}

// `kvbench ARGS` in `dir` without a terminal (standard input /dev/null, its
// own session), standard output into a pipe whose read end `out_read` is
// the caller's, standard error into dir/err.
struct piped_run {
    pid_t pid = -1;
    int out_read = -1;
    std::string err_path;

    piped_run(const std::string& dir, const std::vector<std::string>& args) : err_path(dir + "/err") {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_s{kvbench_path()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            kv::test::die_with_parent(parent);
            setsid();
            if (chdir(dir.c_str()) != 0) _exit(126);
            const int in = open("/dev/null", O_RDONLY);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(p[1], 1);
            dup2(err, 2);
            std::vector<char*> argv;
            for (std::string& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        out_read = p[0];
    }
    ~piped_run() {
        if (pid > 0) {
            kill(-pid, SIGKILL); // its group: it leads its own session
            waitpid(pid, nullptr, 0);
        }
        if (out_read >= 0) close(out_read);
    }
    // Exit status, or -1 when it still runs after `limit`.
    int wait(std::chrono::milliseconds limit) { return kv::test::wait_child(pid, limit); }
    std::string err() const { return read_file(err_path); }
};

// The last line of `text` that is not empty.
std::string last_line(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

// The last byte a trace file wrote to the parallel port at 278.
int last_lpt_byte(const std::string& path) {
    std::vector<port_write> w;
    std::string error;
    EXPECT_TRUE(parse_trace(read_file(path), w, error)) << error;
    int last = -1;
    for (const port_write& p : w)
        if (p.addr == 0x278) last = p.byte;
    return last;
}

TEST(RunOutputs, AnOutputThatIsAnInputOrAnotherOutputIsRefusedBeforeAnyIsOpened) {
    const struct {
        std::vector<std::string> args; // in the scratch directory: s.kvs and in.wav exist
        bool headless;
        std::string error;
    } cases[] = {
        {{"--run", "s.kvs", "--log", "s.kvs"}, true, "kvbench: --log s.kvs would overwrite the input --run s.kvs; write it to another file"},
        {{"--run", "s.kvs", "--trace", "./s.kvs"}, true, "kvbench: --trace ./s.kvs would overwrite the input --run s.kvs; write it to another file"},
        {{"--run", "s.kvs", "--listen", "wav:in.wav", "--wav", "in.wav", "--log", "l"}, true,
         "kvbench: --wav in.wav would overwrite the input --listen wav:in.wav; write it to another file"},
        {{"--run", "s.kvs", "--listen", "wav:in.wav", "--spectrogram", "./in.wav", "--log", "l"}, true,
         "kvbench: --spectrogram ./in.wav would overwrite the input --listen wav:in.wav; write it to another file"},
        {{"--run", "s.kvs", "--listen", "wav:in.wav", "--log", "in.wav"}, true,
         "kvbench: --log in.wav would overwrite the input --listen wav:in.wav; write it to another file"},
        // Two outputs, neither made yet.
        {{"--run", "s.kvs", "--trace", "f", "--log", "./f"}, true,
         "kvbench: --log ./f and --trace f are the same file; give each output a file of its own"},
        {{"--run", "s.kvs", "--trace", "t", "--vcd", "t", "--log", "l"}, true,
         "kvbench: --trace t and --vcd t are the same file; give each output a file of its own"},
        {{"--run", "s.kvs", "--trace", "-"}, true,
         "kvbench: the step log (standard output without --log) and --trace - both write to standard output; give one of them a file"},
        {{"--run", "s.kvs", "--log", "-", "--trace", "/dev/stdout"}, true,
         "kvbench: --log - and --trace /dev/stdout both write to standard output; give one of them a file"},
        // Nothing that sends, for ever.
        {{"--run", "nothing.kvs", "--loop"}, true,
         "kvbench: nothing.kvs: nothing in it writes to the board, so --loop would run for ever doing nothing"},
        {{"--run", "/dev/zero"}, true, "kvbench: /dev/zero: larger than a script may be (1048576 bytes)"},
    };
    for (const auto& c : cases) {
        const std::string dir = scratch_dir();
        const std::string script = "board 0\nfire 3\n";
        write_text(dir + "/s.kvs", script);
        write_text(dir + "/nothing.kvs", "# steps to come\nwait 1ms\n");
        write_silence(dir + "/in.wav");
        const std::string wav = read_file(dir + "/in.wav");
        std::string cmd = "cd " + dir + " && setsid " + std::string(kvbench_path()) + " --sim";
        for (const std::string& a : c.args) cmd += " " + a;
        cmd += " </dev/null >out 2>err";
        const int st = std::system(cmd.c_str());
        const std::string what = cmd;
        EXPECT_EQ(WEXITSTATUS(st), 2) << what;
        EXPECT_EQ(read_file(dir + "/err"), c.error + "\n") << what;
        EXPECT_EQ(read_file(dir + "/out"), "") << what;
        EXPECT_EQ(read_file(dir + "/s.kvs"), script) << what;
        EXPECT_EQ(read_file(dir + "/in.wav"), wav) << what;
        for (const char* made : {"f", "t", "l"}) EXPECT_FALSE(std::filesystem::exists(dir + "/" + made)) << what << ": " << made;
    }
}

// `-` is standard output; by any name, the table then goes to standard error.
TEST(RunOutputs, StandardOutputByAnyNameKeepsOnlyItsOwnLines) {
    const std::string dir = scratch_dir();
    write_text(dir + "/s.kvs", "board 0\nfire 3\n");
    write_silence(dir + "/in.wav");
    const struct {
        std::string args;
        const char* first; // what standard output starts with
    } cases[] = {
        {"--log - --listen wav:in.wav --lead-in 100ms", "{\"t\":"},
        {"--log /dev/stdout --listen wav:in.wav --lead-in 100ms", "{\"t\":"},
        {"--log " + dir + "/o --listen wav:in.wav --lead-in 100ms", "{\"t\":"}, // the file standard output goes to
        {"--trace - --log l --listen wav:in.wav --lead-in 100ms", "0."},
        {"--vcd /dev/stdout --log l --listen wav:in.wav --lead-in 100ms", "$"},
    };
    for (const auto& c : cases) {
        const std::string cmd = "cd " + dir + " && rm -f l && setsid " + std::string(kvbench_path()) + " --sim --run s.kvs " +
                                c.args + " </dev/null >o 2>e";
        const int st = std::system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(st), 0) << cmd << read_file(dir + "/e");
        const std::string out = read_file(dir + "/o"), err = read_file(dir + "/e");
        EXPECT_EQ(out.rfind(c.first, 0), 0u) << cmd << "\n" << out;
        EXPECT_EQ(out.find("Listened on"), std::string::npos) << cmd;
        EXPECT_NE(err.find("Listened on wav:in.wav"), std::string::npos) << cmd << "\n" << err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/-")) << cmd;
    }
    // Every line of a log on standard output is JSON, the end line last.
    ASSERT_EQ(std::system(("cd " + dir + " && setsid " + std::string(kvbench_path()) + " --sim --run s.kvs --log - </dev/null >o 2>e").c_str()), 0);
    std::istringstream in(read_file(dir + "/o"));
    std::string line, last;
    while (std::getline(in, line)) {
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
        last = line;
    }
    EXPECT_EQ(nlohmann::json::parse(last)["status"], "done");
}

// A reader that stops reading never holds the run: the log waits in its
// buffer up to the bound, then the run ends as a lost output does, with the
// board reset; a reader that goes ends it at once the same way.
TEST(RunOutputs, AStalledOrGoneLogReaderEndsTheRunWithTheReset) {
    // What the board's reset leaves on the port.
    const std::string ref = scratch_dir();
    write_text(ref + "/s.kvs", "board 0\n");
    ASSERT_EQ(std::system(("cd " + ref + " && setsid " + std::string(kvbench_path()) + " --sim --run s.kvs --trace t </dev/null >/dev/null 2>&1").c_str()), 0);
    const int reset = last_lpt_byte(ref + "/t");
    for (const bool gone : {false, true}) {
        const std::string dir = scratch_dir();
        // Stalled: toggles without a wait, lines faster than any pipe takes
        // them unread. Gone: slow enough that the buffer cannot fill first.
        write_text(dir + "/s.kvs", gone ? "board 0\nrepeat 1000000 {\ntoggle 0\nwait 1ms\n}\n" : "board 0\nrepeat 1000000 {\ntoggle 0\n}\n");
        piped_run run(dir, {"--sim", "--run", "s.kvs", "--loop", "--trace", "t"});
        ASSERT_GT(run.pid, 0);
        if (gone) {
            char buf[256];
            ASSERT_GT(read(run.out_read, buf, sizeof buf), 0); // it runs
            close(run.out_read);
            run.out_read = -1;
        }
        const int status = run.wait(std::chrono::seconds(20));
        ASSERT_EQ(status, 1) << (gone ? "gone" : "stalled") << ": " << run.err();
        EXPECT_EQ(last_line(run.err()), std::string("kvbench: the step log on standard output is incomplete: ") +
                                            (gone ? "its reader is gone" : "its reader stopped taking the lines"));
        EXPECT_EQ(last_lpt_byte(dir + "/t"), reset) << (gone ? "gone" : "stalled");
    }
}

// A file name with a Latin-1 byte ends in the log escaped, the run complete.
TEST(RunOutputs, NamesThatAreNotUtf8AreEscapedInTheLog) {
    const std::string dir = scratch_dir();
    write_text(dir + "/s.kvs", "board 0\nfire 3\n");
    write_silence(dir + "/caf\xE9.wav");
    const std::string cmd = "cd " + dir + " && setsid " + std::string(kvbench_path()) +
                            " --sim --run s.kvs --lead-in 100ms --listen 'wav:caf\xE9.wav' --wav 'take\xE9.wav' --log l </dev/null >o 2>e";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(dir + "/e");
    std::istringstream in(read_file(dir + "/l"));
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_GE(lines.size(), 2u);
    const nlohmann::json& rep = lines[lines.size() - 2];
    EXPECT_EQ(rep["listen"], "wav:caf\\xE9.wav");
    EXPECT_EQ(rep["wav"], "take\\xE9.wav");
    EXPECT_EQ(lines.back()["status"], "done");
    EXPECT_TRUE(std::filesystem::exists(dir + "/take\xE9.wav"));
}

// A device that refuses every write, as /dev/full does (made here: the
// machine's own may be missing).
std::string full_device(const std::string& dir) {
    const std::string path = dir + "/full";
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) return path;
    struct stat st{};
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) return "/dev/full";
    return {};
}

TEST(RunOutputs, AWriteThatFailsOnAnyOutputExitsOneWithTheReason) {
    const std::string dir = scratch_dir();
    const std::string full = full_device(dir);
    if (full.empty()) GTEST_SKIP() << "no device that refuses writes (mknod needs root)";
    write_text(dir + "/s.kvs", "board 0\nfire 3\n");
    write_silence(dir + "/in.wav");
    const struct {
        std::string args;
        std::string error; // the last line of standard error
    } cases[] = {
        {"--sim --run s.kvs --listen wav:in.wav --lead-in 100ms --log l --wav " + full + " >o", "kvbench: cannot write " + full},
        {"--sim --run s.kvs --log " + full + " >o", "kvbench: the step log " + full + " is incomplete: No space left on device"},
        {"--sweep 2 --print-script >" + full, "kvbench: standard output is incomplete: No space left on device"},
        {"--list >" + full, "kvbench: standard output is incomplete: "},
    };
    for (const auto& c : cases) {
        const std::string cmd = "cd " + dir + " && setsid " + std::string(kvbench_path()) + " " + c.args + " </dev/null 2>e";
        const int st = std::system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(st), 1) << cmd;
        const std::string err = read_file(dir + "/e");
        EXPECT_EQ(last_line(err).rfind(c.error, 0), 0u) << cmd << "\n" << err;
        EXPECT_EQ(read_file(dir + "/o").find("The capture is in"), std::string::npos) << cmd;
    }
}

} // namespace
} // namespace e2e
