// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/flash.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <vector>

extern char** environ;

namespace kv {

namespace {

// Uno and today's Nano run optiboot at 115200; Nanos sold before 2018 the
// older bootloader at 57600; the Mega 2560 an STK500v2 one ("wiring").
constexpr std::array<bridge_board_kind, 4> BOARDS{{
    {"uno", "an Arduino Uno", "optiboot (an Uno or a new Nano)", "arduino", "m328p", 115200, "kvbench-bridge-atmega328p.hex"},
    {"nano", "an Arduino Nano", "optiboot (an Uno or a new Nano)", "arduino", "m328p", 115200,
     "kvbench-bridge-atmega328p.hex"},
    {"nano-old", "an Arduino Nano with the old bootloader", "an old Nano's (57600 baud)", "arduino", "m328p", 57600,
     "kvbench-bridge-atmega328p.hex"},
    {"mega", "an Arduino Mega 2560", "a Mega 2560's (STK500v2)", "wiring", "m2560", 115200, "kvbench-bridge-atmega2560.hex"},
}};

// The order the bootloader is asked in: each try resets the board, and a
// wrong guess costs avrdude's retries (about 1.3 s each for STK500v1).
constexpr std::array<const char*, 3> ASK_ORDER{"uno", "mega", "nano-old"};

// `prog` on PATH, as execvp would find it; empty when it is not.
std::string on_path(const char* prog) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string file = dir + "/" + prog;
        if (::access(file.c_str(), X_OK) == 0) return file;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

std::string command_text(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs avrdude (no shell: the arguments as they are), its output to ours
// or, `quiet`, to /dev/null. Its exit status, or -1 when it did not start.
int run_avrdude(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
        errno = r;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string program_dir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

int fail(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

// avrdude's argument vector for `kind` on `device`: writing `hex`, or, with
// `hex` empty, only reading the signature (what identifies the board).
std::vector<std::string> avrdude_args(const bridge_board_kind& kind, const std::string& device, const std::string& hex) {
    std::vector<std::string> a{"avrdude", "-c", kind.programmer, "-p", kind.part, "-P", device, "-b", std::to_string(kind.baud)};
    // The STK500v2 bootloader erases each page as it writes it, and refuses a chip erase.
    if (std::string_view(kind.programmer) == "wiring") a.push_back("-D");
    if (!hex.empty()) {
        a.push_back("-U");
        a.push_back("flash:w:" + hex + ":i");
    } else if (std::string_view(kind.programmer) == "arduino") {
        // Asking: a board that does not answer STK500v1 costs two tries, not ten.
        a.push_back("-x");
        a.push_back("attempts=2");
    }
    return a;
}

// The firmware file `name`: next to the program (a build tree's firmware/),
// else where the package installs it. Empty when neither has it; `looked`
// then names the places.
std::string find_firmware(const std::string& name, std::string& looked) {
    const std::string here = program_dir() + "/firmware";
    const std::string installed = KV_FIRMWARE_INSTALL_DIR;
    for (const std::string& dir : {here, installed})
        if (::access((dir + "/" + name).c_str(), R_OK) == 0) return dir + "/" + name;
    looked = here + " and " + installed;
    return {};
}

} // namespace

const bridge_board_kind* find_bridge_board(const std::string& name) {
    for (const bridge_board_kind& b : BOARDS)
        if (name == b.name) return &b;
    return nullptr;
}

int flash_bridge(const std::string& device, const std::string& board) {
    if (on_path("avrdude").empty())
        return fail("kvbench: --flash-bridge needs avrdude, which is not installed: sudo apt install avrdude");
    struct stat st{};
    if (::stat(device.c_str(), &st) != 0)
        return fail("kvbench: --flash-bridge " + device + ": " + std::strerror(errno) +
                    " (kvbench --probe lists the serial ports; is the board plugged in?)");
    if (!S_ISCHR(st.st_mode)) return fail("kvbench: --flash-bridge " + device + " is not a serial port (a device such as /dev/ttyACM0)");
    if (::access(device.c_str(), R_OK | W_OK) != 0)
        return fail("kvbench: --flash-bridge " + device + ": " + std::strerror(errno) +
                    ": join group dialout (sudo usermod -aG dialout $USER, then log in again)");

    const bridge_board_kind* kind = find_bridge_board(board);
    if (kind == nullptr) {
        // Only the bootloader can tell an Uno from a Mega behind the same USB chip.
        std::fprintf(stderr, "kvbench: no --bridge-board given: asking the bootloader on %s (each try resets the board)\n",
                     device.c_str());
        for (const char* name : ASK_ORDER) {
            const bridge_board_kind& k = *find_bridge_board(name);
            const std::vector<std::string> ask = avrdude_args(k, device, {});
            std::fprintf(stderr, "kvbench: %s\n", command_text(ask).c_str());
            std::fflush(stderr);
            if (run_avrdude(ask, true) == 0) {
                kind = &k;
                break;
            }
        }
        if (kind == nullptr)
            return fail("kvbench: no bootloader answered on " + device +
                        " as an Uno, Mega or old Nano; give --bridge-board (uno, nano, nano-old, mega), or press the "
                        "board's reset button just as avrdude starts");
        std::fprintf(stderr, "kvbench: the bootloader answers as %s: --bridge-board %s\n", kind->bootloader, kind->name);
    }
    std::string looked;
    const std::string hex = find_firmware(kind->hex, looked);
    if (hex.empty())
        return fail(std::string("kvbench: the bridge firmware ") + kind->hex + " is in neither " + looked +
                    ": install the kvbench package, or build with gcc-avr and avr-libc installed");
    const std::vector<std::string> args = avrdude_args(*kind, device, hex);
    std::fprintf(stderr, "kvbench: %s\n", command_text(args).c_str());
    std::fflush(stderr);
    const int r = run_avrdude(args, false);
    if (r < 0) return fail("kvbench: avrdude did not start: " + std::string(std::strerror(errno)) + ": sudo apt install avrdude");
    if (r != 0)
        return fail(std::string("kvbench: avrdude could not flash ") + kind->title + " on " + device + " (exit " +
                    std::to_string(r) + "): check --bridge-board, close any program on the port, and try again");
    std::fprintf(stderr, "kvbench: the board on %s runs the bridge firmware now: kvbench --bridge %s\n", device.c_str(),
                 device.c_str());
    return 0;
}

} // namespace kv
