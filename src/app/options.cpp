// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/options.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "exerciser/script.h"
#include "port/ftdi_port.h"

namespace kv {

const char* const HELP_TEXT =
    "Usage: kvbench [options] [port_adr]\n"
    "Exercise the sound inputs of a Kestrelvision sound board wired to the data\n"
    "lines of a parallel port. port_adr is the port's address in hex (default 278).\n"
    "\n"
    "Outputs (one at a time; without one, the parallel port through ppdev):\n"
    "  --sim            use the simulated port (no board needed)\n"
    "  --raw-io         write the port with I/O instructions (x86, root) instead\n"
    "                   of through the kernel's ppdev driver\n"
    "  --force          with --raw-io: accept an address nothing lists as a\n"
    "                   parallel port\n"
    "  --gpio CHIP:LINES\n"
    "                   put D0-D7 on eight GPIO lines: CHIP is a /dev/gpiochipN,\n"
    "                   its name or its label, LINES eight line offsets or names,\n"
    "                   D0 first (gpiochip0:17,18,27,22,23,24,25,4)\n"
    "  --ftdi[=DEVICE]  drive the lines from an FTDI USB adapter in bit-bang mode:\n"
    "                   the one FT232H, FT2232H, FT4232H or FT232R attached, or\n"
    "                   DEVICE as d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL\n"
    "                   (i:0x0403:0x6014). D0-D7 are pins ADBUS0-7 (FT232H),\n"
    "                   xDBUS0-7 of the channel (FT2232H, FT4232H), or TXD, RXD,\n"
    "                   RTS, CTS, DTR, DSR, DCD, RI (FT232R). Needs group plugdev\n"
    "                   and the udev rule contrib/udev/60-kvbench.rules. On exit\n"
    "                   the pins hold the board's reset byte (the chip stays in\n"
    "                   bit-bang mode)\n"
    "  --ftdi-channel C with --ftdi: the channel A, B, C or D (default A)\n"
    "  --ftdi-rate N    with --ftdi: bytes per second on the pins, 3000 to 1000000\n"
    "                   (default 500000: each byte holds 2 us); the chip's UART\n"
    "                   divisor is set for N/16 baud, as bit-bang clocks bytes at\n"
    "                   16 times the baud rate\n"
    "\n"
    "Recordings (with any output):\n"
    "  --trace FILE     record every port write: seconds, address, byte\n"
    "  --vcd FILE       record the data lines D0-D7 as a Value Change Dump\n"
    "\n"
    "Unattended runs (a terminal shows the board screen; without one, the step\n"
    "log goes to standard output unless --log names a file):\n"
    "  --run FILE       run the steps of a script (FILE - for standard input),\n"
    "                   checked whole before anything is sent; see below\n"
    "  --sweep [N]      run every sound of board N (or the board picked from the\n"
    "                   menu; N is needed without a terminal) alone, in catalog\n"
    "                   order\n"
    "  --dwell TIME     with --sweep: how long a toggle or value stays on\n"
    "                   (default 1s; TIME as 500ms, 2s, 1.5s)\n"
    "  --pause TIME     with --sweep: the wait between two sounds (default 1s)\n"
    "  --repeat K       run the script or sweep K times (1 to 1000000)\n"
    "  --loop           run the script or sweep until stopped\n"
    "  --log FILE       the step log, one JSON object a line\n"
    "  --print-script   with --sweep N: print the sweep as a --run script\n"
    "\n"
    "Listening (with --run or --sweep):\n"
    "  --listen DEVICE  capture the board's audio from an ALSA device such as\n"
    "                   default or plughw:1,0 (arecord -l lists them), or play\n"
    "                   wav:FILE in as if captured, and report per step whether\n"
    "                   sound was heard\n"
    "  --margin DB      dB above the noise floor that count as heard, 1 to 80\n"
    "                   (default 15)\n"
    "  --lead-in TIME   the quiet time after the board's reset that gives the\n"
    "                   noise floor, and after the last step, 100ms to 60s\n"
    "                   (default 1s)\n"
    "  --require-sound  exit 3 when a pulse or burst was silent\n"
    "  --wav FILE       keep the capture as a WAV file\n"
    "  --spectrogram FILE.png\n"
    "                   a picture of the capture, steps marked\n"
    "\n"
    "Tools (they drive no board):\n"
    "  --probe          list every output kvbench can use and the option for each\n"
    "  --list [N]       print the wiring sheet of every board, or of board N\n"
    "  --decode FILE    show what the board's inputs did in a --trace or VCD file\n"
    "  --board N        with --decode: the board (0-7) (default: the one whose\n"
    "                   reset opens the recording)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Scripts: one step a line, # starts a comment; sounds by key or by name in\n"
    "quotes, boards by number or name:\n"
    "  board 0 | board \"Tread Storm\"   pick the board (as from the menu)\n"
    "  fire 3 | fire \"Tank Fire\"       the sound's own action (a value input:\n"
    "                                  fire 7 5)\n"
    "  toggle 1                        as 'T'\n"
    "  set 8 5                         as 'S', at most the sound's maximum\n"
    "  init                            as 'I'\n"
    "  wait 500ms | wait 2s            a timed wait\n"
    "  repeat 3 { ... }                the steps inside, 3 times\n"
    "A faulty script is reported as FILE:LINE and nothing is sent (exit 2). ESC\n"
    "(with a terminal) and the stop signals end a run with the board's reset.\n"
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

bool count_of(const char* s, std::uint32_t& out) {
    if (s == nullptr || *s == 0) return false;
    std::uint64_t v = 0;
    for (const char* p = s; *p != 0; ++p) {
        if (*p < '0' || *p > '9' || p - s > 7) return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (v < 1 || v > 1'000'000) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

bool parse_options(int argc, char** argv, options& out, std::string& error) {
    bool dwell_given = false, pause_given = false, repeat_given = false, loop = false;
    bool margin_given = false, lead_in_given = false;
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
        // A value the option must have: after '=', or the next word, whatever it is.
        auto value_or_next_word = [&] {
            if (value == nullptr && i + 1 < argc) value = argv[++i];
        };
        auto take = [&](std::string& dst, const char* what = "a file name") {
            // The next word, unless it is an option itself ("--trace --sim").
            if (value == nullptr && i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) value = argv[++i];
            // An empty one would pass for the option not given at all.
            if (value == nullptr || *value == 0) {
                error = "kvbench: option " + name + " needs " + what;
                return false;
            }
            dst = value;
            return true;
        };
        // The board of --list or --sweep: after '=', or the next word when
        // `next` says it is one.
        auto optional_board = [&](bool next, std::optional<int>& board) {
            if (next) value = argv[++i];
            if (value == nullptr) return true;
            int b = 0;
            if (!board_number(value, b)) {
                error = "kvbench: " + name + " takes a board number from 0 to 7";
                return false;
            }
            board = b;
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
            value_or_next_word();
            if (out.gpio) {
                error = "kvbench: --gpio given twice";
                return false;
            }
            gpio_choice choice;
            if (!parse_gpio_choice(value != nullptr ? value : "", choice, error)) return false;
            out.gpio = std::move(choice);
        } else if (name == "--probe") {
            if (!plain()) return false;
            out.probe = true;
        } else if (name == "--ftdi") {
            // Only with '=': a word after --ftdi is the port address.
            if (out.ftdi) {
                error = "kvbench: --ftdi given twice";
                return false;
            }
            out.ftdi = true;
            if (value != nullptr) out.ftdi_device = value;
            if (value != nullptr && out.ftdi_device.empty()) {
                error = "kvbench: --ftdi= needs a device (d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL)";
                return false;
            }
            if (value != nullptr && !parse_ftdi_description(out.ftdi_device)) {
                error = "kvbench: --ftdi=" + out.ftdi_device +
                        " is not an FTDI device description (d:BUS/ADDR, i:VID:PID, i:VID:PID:INDEX or s:VID:PID:SERIAL)";
                return false;
            }
        } else if (name == "--ftdi-channel") {
            value_or_next_word();
            if (value == nullptr || value[0] < 'A' || value[0] > 'D' || value[1] != 0) {
                error = "kvbench: --ftdi-channel needs a channel letter A, B, C or D";
                return false;
            }
            out.ftdi_channel = value[0] - 'A';
        } else if (name == "--ftdi-rate") {
            value_or_next_word();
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
        } else if (name == "--run") {
            if (!take(out.run_path)) return false;
        } else if (name == "--log") {
            if (!take(out.log_path)) return false;
        } else if (name == "--listen") {
            if (!take(out.listen, "a capture device (default, plughw:1,0) or wav:FILE")) return false;
        } else if (name == "--wav") {
            if (!take(out.wav_path)) return false;
        } else if (name == "--spectrogram") {
            if (!take(out.spectrogram_path)) return false;
        } else if (name == "--require-sound") {
            if (!plain()) return false;
            out.require_sound = true;
        } else if (name == "--margin") {
            value_or_next_word();
            char* end = nullptr;
            const double db = value != nullptr ? std::strtod(value, &end) : 0;
            if (value == nullptr || end == value || *end != 0 || !(db >= 1 && db <= 80)) {
                error = "kvbench: --margin needs a number of dB from 1 to 80";
                return false;
            }
            out.margin_db = db;
            margin_given = true;
        } else if (name == "--lead-in") {
            value_or_next_word();
            const std::optional<std::uint64_t> ns = value != nullptr ? parse_duration(value) : std::nullopt;
            if (!ns || *ns < 100'000'000 || *ns > 60'000'000'000) {
                error = "kvbench: --lead-in needs a time from 100ms to 60s";
                return false;
            }
            out.lead_in_ns = *ns;
            lead_in_given = true;
        } else if (name == "--dwell" || name == "--pause") {
            value_or_next_word();
            const std::optional<std::uint64_t> ns = value != nullptr ? parse_duration(value) : std::nullopt;
            if (!ns) {
                error = "kvbench: " + name + " needs a time such as 500ms or 2s (at most 24 hours)";
                return false;
            }
            (name == "--dwell" ? out.dwell_ns : out.pause_ns) = *ns;
            (name == "--dwell" ? dwell_given : pause_given) = true;
        } else if (name == "--repeat") {
            value_or_next_word();
            if (!count_of(value, out.repeat)) {
                error = "kvbench: --repeat needs a count from 1 to 1000000";
                return false;
            }
            repeat_given = true;
        } else if (name == "--loop") {
            if (!plain()) return false;
            loop = true;
        } else if (name == "--print-script") {
            if (!plain()) return false;
            out.print_script = true;
        } else if (name == "--sweep") {
            out.sweep = true;
            // As with --list: a number after --sweep is its board.
            const bool next = value == nullptr && i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9';
            if (!optional_board(next, out.sweep_board)) return false;
        } else if (name == "--board") {
            value_or_next_word();
            int b = 0;
            if (!board_number(value, b)) {
                error = "kvbench: --board needs a board number from 0 to 7";
                return false;
            }
            out.board = b;
        } else if (name == "--list") {
            out.list = true;
            // The word after --list is its board, never the port address.
            const bool next = value == nullptr && i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0;
            if (!optional_board(next, out.list_board)) return false;
        } else {
            error = "kvbench: unknown option " + name;
            return false;
        }
    }
    // Combinations that would silently do nothing, or the wrong thing: an
    // option without the one it goes with, or two that exclude each other.
    // The first row that applies is the error.
    struct combination {
        bool broken;
        const char* option;
        const char* other;
        bool exclusive; // "A and B exclude each other"; else "A goes with B"
    };
    const bool run = unattended(out), listen = !out.listen.empty();
    const combination combinations[] = {
        {out.board && out.decode_path.empty(), "--board", "--decode", false},
        {out.force && !out.raw_io, "--force", "--raw-io", false},
        {out.ftdi_channel && !out.ftdi, "--ftdi-channel", "--ftdi", false},
        {out.ftdi_rate && !out.ftdi, "--ftdi-rate", "--ftdi", false},
        {!out.run_path.empty() && out.sweep, "--run", "--sweep", true},
        {dwell_given && !out.sweep, "--dwell", "--sweep", false},
        {pause_given && !out.sweep, "--pause", "--sweep", false},
        {repeat_given && loop, "--repeat", "--loop", true},
        {repeat_given && !run, "--repeat", "--run or --sweep", false},
        {loop && !run, "--loop", "--run or --sweep", false},
        {!out.log_path.empty() && !run, "--log", "--run or --sweep", false},
        {listen && !run, "--listen", "--run or --sweep", false},
        {margin_given && !listen, "--margin", "--listen", false},
        {lead_in_given && !listen, "--lead-in", "--listen", false},
        {out.require_sound && !listen, "--require-sound", "--listen", false},
        {!out.wav_path.empty() && !listen, "--wav", "--listen", false},
        {!out.spectrogram_path.empty() && !listen, "--spectrogram", "--listen", false},
        {out.print_script && !out.sweep_board, "--print-script", "--sweep N", false},
    };
    for (const combination& c : combinations) {
        if (!c.broken) continue;
        error = std::string("kvbench: ") + c.option + (c.exclusive ? " and " : " goes with ") + c.other +
                (c.exclusive ? " exclude each other" : "");
        return false;
    }
    if (loop) out.repeat = 0;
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
