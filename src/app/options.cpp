#include "app/options.h"

#include <cstring>
#include <utility>

namespace kv {

const char* const HELP_TEXT =
    "Usage: kvbench [options] [port_adr]\n"
    "Exercise the sound inputs of a Kestrelvision sound board wired to the data\n"
    "lines of a parallel port. port_adr is the port's address in hex (default 278).\n"
    "\n"
    "Options:\n"
    "  --sim            use the simulated port (no board needed)\n"
    "  --trace FILE     record every port write: seconds, address, byte\n"
    "  --vcd FILE       record the data lines D0-D7 as a Value Change Dump\n"
    "  --decode FILE    show what the board's inputs did in a --trace or VCD file\n"
    "  --board N        the board (0-7) for --decode (default: the one whose reset\n"
    "                   opens the recording)\n"
    "  --list [N]       print the wiring sheet of every board, or of board N\n"
    "  --raw-io         write the port with I/O instructions (x86, root) instead\n"
    "                   of through the kernel's ppdev driver\n"
    "  --force          with --raw-io: accept an address nothing lists as a\n"
    "                   parallel port\n"
    "  --gpio CHIP:LINES\n"
    "                   put D0-D7 on eight GPIO lines instead: CHIP is a\n"
    "                   /dev/gpiochipN, its name or its label, LINES eight line\n"
    "                   offsets or names, D0 first (gpiochip0:17,18,27,22,23,24,25,4)\n"
    "  --probe          list the GPIO chips this machine has\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Timing: with the right to real-time scheduling (root, CAP_SYS_NICE, or an\n"
    "rtprio limit of 1 or more) the program waits at real-time priority, its memory\n"
    "locked when the memlock limit allows, and pulses end within tens of\n"
    "microseconds of their length even with every processor busy; without it they\n"
    "still last their full length but may end milliseconds late on a busy machine.\n";

namespace {

bool board_number(const char* s, int& out) {
    if (s == nullptr || s[0] < '0' || s[0] > '7' || s[1] != 0) return false;
    out = s[0] - '0';
    return true;
}

} // namespace

bool parse_options(int argc, char** argv, options& out, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--", 2) != 0) {
            if (out.port_arg == nullptr) out.port_arg = a;
            continue;
        }
        // --name=value or --name value
        std::string name = a;
        const char* value = nullptr;
        const auto eq = name.find('=');
        if (eq != std::string::npos) {
            value = a + eq + 1;
            name.resize(eq);
        }
        auto take = [&](std::string& dst) {
            if (value == nullptr) {
                // The next word, unless it is an option itself ("--trace --sim").
                if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) {
                    error = "kvbench: option " + name + " needs a file name";
                    return false;
                }
                value = argv[++i];
            }
            dst = value;
            return true;
        };
        auto plain = [&]() {
            if (value != nullptr) {
                error = "kvbench: option " + name + " takes no value";
                return false;
            }
            return true;
        };
        if (name == "--sim") {
            if (!plain()) return false;
            out.sim = true;
        } else if (name == "--raw-io") {
            if (!plain()) return false;
            out.raw_io = true;
        } else if (name == "--force") {
            if (!plain()) return false;
            out.force = true;
        } else if (name == "--gpio") {
            if (value == nullptr && i + 1 < argc) value = argv[++i];
            if (out.gpio) {
                error = "kvbench: --gpio given twice";
                return false;
            }
            gpio_spec spec;
            if (!parse_gpio_spec(value != nullptr ? value : "", spec, error)) return false;
            out.gpio = std::move(spec);
        } else if (name == "--probe") {
            if (!plain()) return false;
            out.probe = true;
        } else if (name == "--help") {
            if (!plain()) return false;
            out.help = true;
        } else if (name == "--version") {
            if (!plain()) return false;
            out.version = true;
        } else if (name == "--trace") {
            if (!take(out.trace_path)) return false;
        } else if (name == "--vcd") {
            if (!take(out.vcd_path)) return false;
        } else if (name == "--decode") {
            if (!take(out.decode_path)) return false;
        } else if (name == "--board") {
            if (value == nullptr && i + 1 < argc) value = argv[++i];
            int b = 0;
            if (!board_number(value, b)) {
                error = "kvbench: --board needs a board number from 0 to 7";
                return false;
            }
            out.board = b;
        } else if (name == "--list") {
            out.list = true;
            int b = 0;
            if (value != nullptr) {
                if (!board_number(value, b)) {
                    error = "kvbench: --list takes a board number from 0 to 7";
                    return false;
                }
                out.list_board = b;
            } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                // The word after --list is its board, never the port address.
                if (!board_number(argv[i + 1], b)) {
                    error = "kvbench: --list takes a board number from 0 to 7";
                    return false;
                }
                out.list_board = b;
                ++i;
            }
        } else {
            error = "kvbench: unknown option " + name;
            return false;
        }
    }
    // Combinations that would silently do nothing, or the wrong thing.
    if (out.board && out.decode_path.empty()) {
        error = "kvbench: --board goes with --decode";
        return false;
    }
    if (out.force && !out.raw_io) {
        error = "kvbench: --force goes with --raw-io";
        return false;
    }
    if (out.sim && out.raw_io) {
        error = "kvbench: --sim and --raw-io exclude each other";
        return false;
    }
    if (out.gpio && (out.sim || out.raw_io)) {
        error = std::string("kvbench: --gpio and ") + (out.sim ? "--sim" : "--raw-io") + " exclude each other";
        return false;
    }
    return true;
}

} // namespace kv
