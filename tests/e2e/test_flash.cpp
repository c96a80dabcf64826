// SPDX-License-Identifier: GPL-3.0-or-later
// --flash-bridge: Debian's avrdude writes the built firmware through Debian's
// own bootloaders (arduino-core-avr) running in simavr, as it would through
// an Arduino's; the flashed firmware then answers --bridge. And the lines
// that name the fix when avrdude or the port is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench.h"
#ifdef KV_HAVE_SIMAVR
#include "support/avr_sim.h"
#endif

namespace e2e {
namespace {

#ifdef KV_HAVE_SIMAVR

constexpr const char* BOOTLOADERS = "/usr/share/arduino/hardware/arduino/avr/bootloaders";

struct board_case {
    const char* mcu;
    const char* bootloader; // under BOOTLOADERS
    std::uint32_t at;       // its byte address
    std::vector<std::string> board; // --bridge-board, or nothing: asked of the bootloader
    const char* avrdude;    // the command's options before -U
    const char* hex;
    const char* answered;   // what the asking found; nullptr when given
};

const board_case BOARDS[] = {
    {"atmega328p", "optiboot/optiboot_atmega328.hex", 0x7E00, {"--bridge-board", "uno"}, "-c arduino -p m328p -P {} -b 115200",
     "kvbench-bridge-atmega328p.hex", nullptr},
    {"atmega328p", "optiboot/optiboot_atmega328.hex", 0x7E00, {}, "-c arduino -p m328p -P {} -b 115200",
     "kvbench-bridge-atmega328p.hex", "optiboot (an Uno or a new Nano): --bridge-board uno"},
    {"atmega2560", "stk500v2/stk500boot_v2_mega2560.hex", 0x3E000, {"--bridge-board", "mega"},
     "-c wiring -p m2560 -P {} -b 115200 -D", "kvbench-bridge-atmega2560.hex", nullptr},
};

std::string with_port(std::string text, const std::string& port) { return text.replace(text.find("{}"), 2, port); }

TEST(FlashBridge, AvrdudeWritesTheFirmwareThroughTheBootloaderAndItAnswers) {
    if (access("/usr/bin/avrdude", X_OK) != 0) GTEST_SKIP() << "no avrdude (Debian avrdude)";
    if (kv::test::firmware_elf("atmega328p").empty()) GTEST_SKIP() << "the build made no bridge firmware (gcc-avr missing)";
    for (const board_case& c : BOARDS) {
        SCOPED_TRACE(std::string(c.mcu) + (c.board.empty() ? ", asked" : ", given"));
        const std::string boot = std::string(BOOTLOADERS) + "/" + c.bootloader;
        if (access(boot.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << boot << " (Debian arduino-core-avr)";
        kv::test::avr_sim sim(kv::test::avr_sim::bootloader{boot, c.at}, c.mcu);
        ASSERT_TRUE(sim.ok()) << sim.error();
        session_options o;
        o.args = {"--flash-bridge", sim.port()};
        o.args.insert(o.args.end(), c.board.begin(), c.board.end());
        o.timeout = std::chrono::milliseconds(50000);
        pty_session flash(o);
        ASSERT_EQ(flash.wait_exit(), 0) << flash.err();
        const std::string err = flash.err();
        const std::string firmware = std::filesystem::path(KVBENCH_PATH).parent_path().string() + "/firmware/" + c.hex;
        const std::string command = "kvbench: avrdude " + with_port(c.avrdude, sim.port()) + " -U flash:w:" + firmware + ":i\n";
        EXPECT_NE(err.find(command), std::string::npos) << err;
        if (c.answered != nullptr) {
            EXPECT_NE(err.find(std::string("kvbench: the bootloader answers as ") + c.answered + "\n"), std::string::npos) << err;
        }
        EXPECT_NE(err.find("bytes of flash verified"), std::string::npos) << err;
        EXPECT_EQ(err.substr(err.rfind("kvbench: ")), "kvbench: the board on " + sim.port() +
                                                          " runs the bridge firmware now: kvbench --bridge " + sim.port() + "\n");

        // The reset that opening the port gives runs the bootloader, which
        // starts the firmware it wrote: that answers as a bridge and drives the lines.
        session_options b;
        b.args = {"--bridge", sim.port(), "--check-lines"};
        b.timeout = std::chrono::milliseconds(30000);
        pty_session bridge(b);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
        EXPECT_NE(bridge.out().find("the harness is good"), std::string::npos) << bridge.out();
    }
}

#endif

// What stops it before avrdude runs: one line each, with the fix.
TEST(FlashBridge, NoAvrdudeOrNoPortIsOneLineNamingTheFix) {
    const std::string file = scratch_dir() + "/not-a-port";
    std::ofstream(file) << "x";
    struct scene {
        std::vector<std::string> args;
        std::string path; // PATH for the child
        std::string err;
    };
    const scene scenes[] = {
        {{"--flash-bridge", "/dev/ttyACM0"}, "/nonexistent",
         "kvbench: --flash-bridge needs avrdude, which is not installed: sudo apt install avrdude\n"},
        {{"--flash-bridge", "/dev/ttyKV9"}, "/usr/bin:/bin",
         "kvbench: --flash-bridge /dev/ttyKV9: No such file or directory (kvbench --probe lists the serial ports; is the "
         "board plugged in?)\n"},
        {{"--flash-bridge", file}, "/usr/bin:/bin",
         "kvbench: --flash-bridge " + file + " is not a serial port (a device such as /dev/ttyACM0)\n"},
        {{"--flash-bridge", "/dev/ttyACM0", "--bridge-board", "pi"}, "/usr/bin:/bin",
         "kvbench: --bridge-board takes uno, nano, nano-old or mega\nTry 'kvbench --help' for more information.\n"},
        {{"--bridge-board", "uno"}, "/usr/bin:/bin",
         "kvbench: --bridge-board goes with --flash-bridge\nTry 'kvbench --help' for more information.\n"},
        {{"--flash-bridge", "/dev/ttyACM0", "--sim"}, "/usr/bin:/bin",
         "kvbench: --flash-bridge drives no board: drop --sim\nTry 'kvbench --help' for more information.\n"},
    };
    for (const scene& sc : scenes) {
        SCOPED_TRACE(sc.args[0] + " " + sc.args[1]);
        if (sc.path == "/usr/bin:/bin" && access("/usr/bin/avrdude", X_OK) != 0 && sc.args[0] == "--flash-bridge" &&
            sc.args.size() == 2)
            GTEST_SKIP() << "no avrdude (Debian avrdude)";
        session_options o;
        o.args = sc.args;
        o.env = {"TERM=xterm-256color", "LC_ALL=C", "PATH=" + sc.path};
        pty_session s(o);
        EXPECT_EQ(s.wait_exit(), sc.err.find("Try 'kvbench") != std::string::npos ? 2 : 1);
        EXPECT_EQ(s.err(), sc.err);
    }
}

// avrdude failing, through a stand-in that keeps its arguments one a line:
// each is passed whole (a port named with a blank is one argument, no
// shell), the asking tries every bootloader in turn, and a failure ends
// with one line naming the board tried.
TEST(FlashBridge, AvrdudeGetsItsArgumentsWholeAndAFailureIsOneLine) {
    const std::string dir = scratch_dir() + "/flash";
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_directories(dir + "/a port");
    const std::string port = dir + "/a port/ttyACM0";
    std::filesystem::remove(port);
    std::filesystem::create_symlink("/dev/null", port); // a character device this user may open
    const std::string args = dir + "/args";
    std::ofstream(dir + "/bin/avrdude") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >>'" << args << "'\necho -- >>'" << args << "'\nexit 1\n";
    std::filesystem::permissions(dir + "/bin/avrdude", std::filesystem::perms::owner_all);
    const std::string hex = std::filesystem::path(KVBENCH_PATH).parent_path().string() + "/firmware/kvbench-bridge-atmega328p.hex";
    if (access(hex.c_str(), R_OK) != 0) GTEST_SKIP() << "the build made no bridge firmware (gcc-avr missing)";
    struct scene {
        std::vector<std::string> board;
        std::string calls; // the stand-in's arguments, each call ending in --
        std::string last;  // standard error's last line
    };
    const std::string p = "-P\n" + port + "\n";
    const scene scenes[] = {
        {{"--bridge-board", "nano-old"},
         "-c\narduino\n-p\nm328p\n" + p + "-b\n57600\n-U\nflash:w:" + hex + ":i\n--\n",
         "kvbench: avrdude could not flash an Arduino Nano with the old bootloader on " + port +
             " (exit 1): check --bridge-board, close any program on the port, and try again\n"},
        {{},
         "-c\narduino\n-p\nm328p\n" + p + "-b\n115200\n-x\nattempts=2\n--\n" +
             "-c\nwiring\n-p\nm2560\n" + p + "-b\n115200\n-D\n--\n" +
             "-c\narduino\n-p\nm328p\n" + p + "-b\n57600\n-x\nattempts=2\n--\n",
         "kvbench: no bootloader answered on " + port +
             " as an Uno, Mega or old Nano; give --bridge-board (uno, nano, nano-old, mega), or press the board's "
             "reset button just as avrdude starts\n"},
    };
    for (const scene& sc : scenes) {
        SCOPED_TRACE(sc.board.empty() ? "asked" : "given");
        std::filesystem::remove(args);
        session_options o;
        o.args = {"--flash-bridge", port};
        o.args.insert(o.args.end(), sc.board.begin(), sc.board.end());
        o.env = {"TERM=xterm-256color", "LC_ALL=C", "PATH=" + dir + "/bin:/usr/bin:/bin"};
        pty_session s(o);
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_EQ(read_file(args), sc.calls);
        const std::string err = s.err();
        EXPECT_EQ(err.substr(err.rfind("kvbench: ")), sc.last) << err;
    }
}

// A port without the right to it (not in group dialout): the group named.
TEST(FlashBridge, APortWithoutPermissionNamesGroupDialout) {
    std::string port;
    for (const char* p : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyACM0", "/dev/ttyUSB0"})
        if (access(p, F_OK) == 0 && access(p, R_OK | W_OK) != 0 && errno == EACCES) port = p;
    if (port.empty()) GTEST_SKIP() << "no serial port here that this user may not open (root, or in group dialout)";
    if (access("/usr/bin/avrdude", X_OK) != 0) GTEST_SKIP() << "no avrdude (Debian avrdude)";
    pty_session s({"--flash-bridge", port, "--bridge-board", "uno"});
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(s.err(), "kvbench: --flash-bridge " + port +
                           ": Permission denied: join group dialout (sudo usermod -aG dialout $USER, then log in again)\n");
}

} // namespace
} // namespace e2e
