#include "app/options.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "port/ftdi_port.h"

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
    "  --ftdi[=DEVICE]  drive the lines from an FTDI USB adapter in bit-bang mode:\n"
    "                   the one FT232H, FT2232H, FT4232H or FT232R attached, or\n"
    "                   DEVICE as d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL\n"
    "                   (i:0x0403:0x6014). D0-D7 are pins ADBUS0-7 (FT232H),\n"
    "                   xDBUS0-7 of the channel (FT2232H, FT4232H), or TXD, RXD,\n"
    "                   RTS, CTS, DTR, DSR, DCD, RI (FT232R). Needs group plugdev\n"
    "                   and the udev rule contrib/udev/60-kvbench.rules. On exit\n"
    "                   the pins hold the board's reset byte (the chip stays in\n"
    "                   bit-bang mode)\n"
    "  --ftdi-channel C the adapter's channel A, B, C or D (default A)\n"
    "  --ftdi-rate N    bytes per second on the pins, 3000 to 1000000 (default\n"
    "                   500000: each byte holds 2 us). kvbench sets the chip's\n"
    "                   UART divisor with libftdi for N/16 baud, the bit-bang\n"
    "                   clock being 16 times the baud rate\n"
    "  --probe          list every output kvbench can use and the option for each\n"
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
        } else if (name == "--ftdi") {
            // Only with '=': a word after --ftdi is the port address.
            out.ftdi = true;
            if (value != nullptr) out.ftdi_device = value;
            if (value != nullptr && out.ftdi_device.empty()) {
                error = "kvbench: --ftdi= needs a device (d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL)";
                return false;
            }
        } else if (name == "--ftdi-channel") {
            if (value == nullptr && i + 1 < argc) value = argv[++i];
            if (value == nullptr || value[0] < 'A' || value[0] > 'D' || value[1] != 0) {
                error = "kvbench: --ftdi-channel needs a channel letter A, B, C or D";
                return false;
            }
            out.ftdi_channel = value[0] - 'A';
        } else if (name == "--ftdi-rate") {
            if (value == nullptr && i + 1 < argc) value = argv[++i];
            char* end = nullptr;
            const long r = value != nullptr ? std::strtol(value, &end, 10) : 0;
            if (value == nullptr || end == value || *end != 0 || r < FTDI_MIN_RATE || r > FTDI_MAX_RATE) {
                error = "kvbench: --ftdi-rate needs bytes per second from 3000 to 1000000";
                return false;
            }
            out.ftdi_rate = static_cast<int>(r);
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
    if ((out.ftdi_channel || out.ftdi_rate) && !out.ftdi) {
        error = std::string("kvbench: ") + (out.ftdi_channel ? "--ftdi-channel" : "--ftdi-rate") + " goes with --ftdi";
        return false;
    }
    // One port backend at a time.
    const std::pair<bool, const char*> backends[] = {
        {out.gpio.has_value(), "--gpio"}, {out.sim, "--sim"}, {out.raw_io, "--raw-io"}, {out.ftdi, "--ftdi"}};
    const char* chosen = nullptr;
    for (const auto& [on, option] : backends) {
        if (!on) continue;
        if (chosen != nullptr) {
            error = std::string("kvbench: ") + chosen + " and " + option + " exclude each other";
            return false;
        }
        chosen = option;
    }
    return true;
}

} // namespace kv
