// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/options.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "exerciser/script.h"
#include "port/ftdi_port.h"
#include "port/option_spec.h"

namespace kv {

namespace {

// A heading of --help and the options under it, in the order of the table.
struct help_section {
    const char* heading;
};

constexpr help_section OUTPUTS{"Outputs (one at a time; without one, the parallel port through ppdev):"};
constexpr help_section RECORDINGS{"Recordings (with any output):"};
constexpr help_section RUNS{"Unattended runs (a terminal shows the board screen; without one, the step\n"
                            "log goes to standard output unless --log names a file):"};
constexpr help_section LISTENING{"Listening (with --run or --sweep):"};
constexpr help_section TOOLS{"Tools (they drive no board):"};
constexpr std::array<const help_section*, 5> SECTIONS{&OUTPUTS, &RECORDINGS, &RUNS, &LISTENING, &TOOLS};

constexpr const char* HELP_HEAD =
    "Usage: kvbench [options] [port_adr]\n"
    "Exercise the sound inputs of a Kestrelvision sound board wired to the data\n"
    "lines of a parallel port. port_adr is the port's address in hex (default 278).\n";

constexpr const char* HELP_TAIL =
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

// One option of the command line: how --help shows it, where it goes and
// what it must be given with.
struct option_row {
    option_spec spec;
    const help_section* section;
    // Takes the value into the options; false with a one-line error.
    bool (*take)(options& out, const option_use& use, std::string& error);
    // Refused unless one of these was given too: "--sweep", "--run or --sweep".
    const char* goes_with = nullptr;
    // The option runs a tool that drives no board, so an output is refused with it.
    bool tool = false;
};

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

// The usual rows: a flag, a file name, a board of --list or --sweep.
template <bool options::*flag>
bool set_flag(options& out, const option_use&, std::string&) {
    out.*flag = true;
    return true;
}

template <std::string options::*path>
bool set_path(options& out, const option_use& use, std::string&) {
    out.*path = use.value;
    return true;
}

template <std::optional<int> options::*board, bool options::*flag>
bool set_optional_board(options& out, const option_use& use, std::string&) {
    out.*flag = true;
    if (use.value == nullptr) return true;
    int b = 0;
    if (!board_number(use.value, b)) return false;
    out.*board = b;
    return true;
}

bool set_duration(const char* value, std::uint64_t& out) {
    const std::optional<std::uint64_t> ns = value != nullptr ? parse_duration(value) : std::nullopt;
    if (!ns) return false;
    out = *ns;
    return true;
}

constexpr const char* FTDI_FORMS = "d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL";

// Every option but the port address, in the order --help lists them.
constexpr option_row OPTIONS[] = {
    {{"--sim", option_arg::none, nullptr, "use the simulated port (no board needed)"}, &OUTPUTS,
     set_flag<&options::sim>},
    {{"--raw-io", option_arg::none, nullptr,
      "write the port with I/O instructions (x86, root) instead\nof through the kernel's ppdev driver"},
     &OUTPUTS, set_flag<&options::raw_io>},
    {{"--force", option_arg::none, nullptr, "with --raw-io: accept an address nothing lists as a\nparallel port"},
     &OUTPUTS, set_flag<&options::force>, "--raw-io"},
    {{"--gpio", option_arg::value, "CHIP:LINES",
      "put D0-D7 on eight GPIO lines: CHIP is a /dev/gpiochipN,\n"
      "its name or its label, LINES eight line offsets or names,\n"
      "D0 first (gpiochip0:17,18,27,22,23,24,25,4)"},
     &OUTPUTS,
     [](options& out, const option_use& use, std::string& error) {
         gpio_choice choice;
         if (!parse_gpio_choice(use.value != nullptr ? use.value : "", choice, error)) return false;
         out.gpio = std::move(choice);
         return true;
     }},
    {{"--ftdi", option_arg::attached, "DEVICE",
      "drive the lines from an FTDI USB adapter in bit-bang mode:\n"
      "the one FT232H, FT2232H, FT4232H or FT232R attached, or\n"
      "DEVICE as d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL\n"
      "(i:0x0403:0x6014). D0-D7 are pins ADBUS0-7 (FT232H),\n"
      "xDBUS0-7 of the channel (FT2232H, FT4232H), or TXD, RXD,\n"
      "RTS, CTS, DTR, DSR, DCD, RI (FT232R). Needs group plugdev\n"
      "and the udev rule contrib/udev/60-kvbench.rules. On exit\n"
      "the pins hold the board's reset byte (the chip stays in\n"
      "bit-bang mode)"},
     &OUTPUTS,
     [](options& out, const option_use& use, std::string& error) {
         // Only with '=': a word after --ftdi is the port address.
         out.ftdi = true;
         if (use.value == nullptr) return true;
         out.ftdi_device = use.value;
         if (out.ftdi_device.empty()) {
             error = std::string("kvbench: --ftdi= needs a device (") + FTDI_FORMS + ")";
             return false;
         }
         if (!parse_ftdi_description(out.ftdi_device)) {
             error = ftdi_description_error(out.ftdi_device);
             return false;
         }
         return true;
     }},
    {{"--ftdi-channel", option_arg::value, "C", "with --ftdi: the channel A, B, C or D (default A)"}, &OUTPUTS,
     [](options& out, const option_use& use, std::string& error) {
         const char* v = use.value;
         if (v == nullptr || v[0] < 'A' || v[0] > 'D' || v[1] != 0) {
             error = "kvbench: --ftdi-channel needs a channel letter A, B, C or D";
             return false;
         }
         out.ftdi_channel = v[0] - 'A';
         return true;
     },
     "--ftdi"},
    {{"--ftdi-rate", option_arg::value, "N",
      "with --ftdi: bytes per second on the pins, 3000 to 1000000\n"
      "(default 500000: each byte holds 2 us); the chip's UART\n"
      "divisor is set for N/16 baud, as bit-bang clocks bytes at\n"
      "16 times the baud rate"},
     &OUTPUTS,
     [](options& out, const option_use& use, std::string& error) {
         char* end = nullptr;
         const long r = use.value != nullptr ? std::strtol(use.value, &end, 10) : 0;
         if (use.value == nullptr || end == use.value || *end != 0 || r < FTDI_MIN_RATE || r > FTDI_MAX_RATE) {
             error = "kvbench: --ftdi-rate needs bytes per second from 3000 to 1000000";
             return false;
         }
         out.ftdi_rate = static_cast<int>(r);
         return true;
     },
     "--ftdi"},

    {{"--trace", option_arg::name, "FILE", "record every port write: seconds, address, byte"}, &RECORDINGS,
     set_path<&options::trace_path>},
    {{"--vcd", option_arg::name, "FILE", "record the data lines D0-D7 as a Value Change Dump"}, &RECORDINGS,
     set_path<&options::vcd_path>},

    {{"--run", option_arg::name, "FILE",
      "run the steps of a script (FILE - for standard input),\nchecked whole before anything is sent; see below"},
     &RUNS, set_path<&options::run_path>},
    {{"--sweep", option_arg::optional, "N",
      "run every sound of board N (or the board picked from the\n"
      "menu; N is needed without a terminal) alone, in catalog\n"
      "order",
      "a board number from 0 to 7"},
     &RUNS, set_optional_board<&options::sweep_board, &options::sweep>},
    {{"--dwell", option_arg::value, "TIME",
      "with --sweep: how long a toggle or value stays on\n(default 1s; TIME as 500ms, 2s, 1.5s)"},
     &RUNS,
     [](options& out, const option_use& use, std::string& error) {
         if (set_duration(use.value, out.dwell_ns)) return true;
         error = "kvbench: --dwell needs a time such as 500ms or 2s (at most 24 hours)";
         return false;
     },
     "--sweep"},
    {{"--pause", option_arg::value, "TIME", "with --sweep: the wait between two sounds (default 1s)"}, &RUNS,
     [](options& out, const option_use& use, std::string& error) {
         if (set_duration(use.value, out.pause_ns)) return true;
         error = "kvbench: --pause needs a time such as 500ms or 2s (at most 24 hours)";
         return false;
     },
     "--sweep"},
    {{"--repeat", option_arg::value, "K", "run the script or sweep K times (1 to 1000000)"}, &RUNS,
     [](options& out, const option_use& use, std::string& error) {
         if (count_of(use.value, out.repeat)) return true;
         error = "kvbench: --repeat needs a count from 1 to 1000000";
         return false;
     },
     "--run or --sweep"},
    {{"--loop", option_arg::none, nullptr, "run the script or sweep until stopped"}, &RUNS,
     [](options& out, const option_use&, std::string&) {
         out.repeat = 0;
         return true;
     },
     "--run or --sweep"},
    {{"--log", option_arg::name, "FILE", "the step log, one JSON object a line"}, &RUNS,
     set_path<&options::log_path>, "--run or --sweep"},
    {{"--print-script", option_arg::none, nullptr, "with --sweep N: print the sweep as a --run script"}, &RUNS,
     set_flag<&options::print_script>, nullptr, true},

    {{"--listen", option_arg::name, "DEVICE",
      "capture the board's audio from an ALSA device such as\n"
      "default or plughw:1,0 (arecord -l lists them), or play\n"
      "wav:FILE in as if captured, and report per step whether\n"
      "sound was heard",
      "a capture device (default, plughw:1,0) or wav:FILE"},
     &LISTENING, set_path<&options::listen>, "--run or --sweep"},
    {{"--margin", option_arg::value, "DB", "dB above the noise floor that count as heard, 1 to 80\n(default 15)"},
     &LISTENING,
     [](options& out, const option_use& use, std::string& error) {
         char* end = nullptr;
         const double db = use.value != nullptr ? std::strtod(use.value, &end) : 0;
         if (use.value == nullptr || end == use.value || *end != 0 || !(db >= 1 && db <= 80)) {
             error = "kvbench: --margin needs a number of dB from 1 to 80";
             return false;
         }
         out.margin_db = db;
         return true;
     },
     "--listen"},
    {{"--lead-in", option_arg::value, "TIME",
      "the quiet time after the board's reset that gives the\n"
      "noise floor, and after the last step, 100ms to 60s\n"
      "(default 1s)"},
     &LISTENING,
     [](options& out, const option_use& use, std::string& error) {
         std::uint64_t ns = 0;
         if (!set_duration(use.value, ns) || ns < 100'000'000 || ns > 60'000'000'000) {
             error = "kvbench: --lead-in needs a time from 100ms to 60s";
             return false;
         }
         out.lead_in_ns = ns;
         return true;
     },
     "--listen"},
    {{"--require-sound", option_arg::none, nullptr, "exit 3 when a pulse or burst was silent"}, &LISTENING,
     set_flag<&options::require_sound>, "--listen"},
    {{"--wav", option_arg::name, "FILE", "keep the capture as a WAV file"}, &LISTENING,
     set_path<&options::wav_path>, "--listen"},
    {{"--spectrogram", option_arg::name, "FILE.png", "a picture of the capture, steps marked"}, &LISTENING,
     set_path<&options::spectrogram_path>, "--listen"},
    {{"--save-reference", option_arg::name, "DIR",
      "keep each step's sound in DIR as a reference take (from a\n"
      "good board; each run adds a take of every step)"},
     &LISTENING, set_path<&options::save_reference_dir>, "--listen"},
    {{"--compare", option_arg::name, "DIR",
      "compare each step with DIR's takes of its sound: matches,\n"
      "differs (saying what: quieter, shorter, a band, the\n"
      "pitch, hum ...) or no reference"},
     &LISTENING, set_path<&options::compare_dir>, "--listen"},
    {{"--require-match", option_arg::none, nullptr, "exit 4 when a step differs from the reference"}, &LISTENING,
     set_flag<&options::require_match>, "--compare"},

    {{"--probe", option_arg::none, nullptr, "list every output kvbench can use and the option for each"}, &TOOLS,
     set_flag<&options::probe>, nullptr, true},
    {{"--list", option_arg::optional, "N", "print the wiring sheet of every board, or of board N",
      "a board number from 0 to 7"},
     &TOOLS,
     set_optional_board<&options::list_board, &options::list>, nullptr, true},
    {{"--decode", option_arg::name, "FILE", "show what the board's inputs did in a --trace or VCD file"}, &TOOLS,
     set_path<&options::decode_path>, nullptr, true},
    {{"--board", option_arg::value, "N",
      "with --decode: the board (0-7) (default: the one whose\nreset opens the recording)"},
     &TOOLS,
     [](options& out, const option_use& use, std::string& error) {
         int b = 0;
         if (!board_number(use.value, b)) {
             error = "kvbench: --board needs a board number from 0 to 7";
             return false;
         }
         out.board = b;
         return true;
     },
     "--decode"},
    {{"--help", option_arg::none, nullptr, "show this text"}, &TOOLS, set_flag<&options::help>},
    {{"--version", option_arg::none, nullptr, "show the version"}, &TOOLS, set_flag<&options::version>},
};

constexpr bool names_unique(std::span<const option_row> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(rows[i].spec.name) == rows[j].spec.name) return false;
    return true;
}
constexpr bool rows_complete(std::span<const option_row> rows) {
    for (const option_row& r : rows)
        if (!well_formed(r.spec) || r.section == nullptr || r.take == nullptr) return false;
    return true;
}
static_assert(rows_complete(OPTIONS), "an option row lacks a name, help, section or parse, or its help is too wide");
static_assert(names_unique(OPTIONS), "two option rows share a name");

// How --help shows an option: "--trace FILE", "--list [N]", "--ftdi[=DEVICE]".
std::string synopsis(const option_spec& s) {
    std::string text = s.name;
    switch (s.arg) {
    case option_arg::none: break;
    case option_arg::value:
    case option_arg::name: text += std::string(" ") + s.arg_name; break;
    case option_arg::optional: text += std::string(" [") + s.arg_name + "]"; break;
    case option_arg::attached: text += std::string("[=") + s.arg_name + "]"; break;
    }
    return text;
}

void append_option(std::string& out, const option_spec& s) {
    const std::string head = "  " + synopsis(s);
    const std::string indent(HELP_TEXT_COLUMN, ' ');
    // A synopsis too long for the column has its text start on the next line.
    out += head.size() < HELP_TEXT_COLUMN ? head + std::string(HELP_TEXT_COLUMN - head.size(), ' ') : head + "\n" + indent;
    for (const char* p = s.help; *p != 0; ++p) {
        out += *p;
        if (*p == '\n') out += indent;
    }
    out += '\n';
}

const option_row* find_row(std::string_view name) {
    for (const option_row& r : OPTIONS)
        if (name == r.spec.name) return &r;
    return nullptr;
}

} // namespace

std::string help_text() {
    std::string text = HELP_HEAD;
    for (const help_section* section : SECTIONS) {
        text += std::string("\n") + section->heading + "\n";
        for (const option_row& r : OPTIONS)
            if (r.section == section) append_option(text, r.spec);
    }
    return text + "\n" + HELP_TAIL;
}

bool parse_options(int argc, char** argv, options& out, std::string& error) {
    std::vector<const option_row*> given; // in the order given
    auto was_given = [&](std::string_view name) {
        return std::any_of(given.begin(), given.end(), [&](const option_row* r) { return name == r->spec.name; });
    };
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options_end || std::strncmp(a, "--", 2) != 0) {
            if (out.port_arg == nullptr) out.port_arg = a;
            continue;
        }
        if (a[2] == 0) {
            options_end = true;
            continue;
        }
        // --name=value or --name value
        std::string name = a;
        const char* value = nullptr;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = a + eq + 1;
            name.resize(eq);
        }
        const option_row* row = find_row(name);
        if (row == nullptr) {
            error = "kvbench: unknown option " + name;
            return false;
        }
        if (was_given(name)) {
            error = "kvbench: " + name + " given twice";
            return false;
        }
        given.push_back(row);
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        const bool next_is_word = next != nullptr && std::strncmp(next, "--", 2) != 0;
        switch (row->spec.arg) {
        case option_arg::none:
            if (value != nullptr) {
                error = "kvbench: option " + name + " takes no value";
                return false;
            }
            break;
        case option_arg::value:
            if (value == nullptr && next != nullptr) value = argv[++i];
            break;
        case option_arg::name:
            // "--trace --sim" is a missing name, and an empty one would pass
            // for the option not given at all.
            if (value == nullptr && next_is_word) value = argv[++i];
            if (value == nullptr || *value == 0) {
                error = "kvbench: option " + name + " needs " + row->spec.needs;
                return false;
            }
            break;
        case option_arg::optional:
            // The word after it is its value, never the port address.
            if (value == nullptr && next_is_word) value = argv[++i];
            break;
        case option_arg::attached: break;
        }
        next = i + 1 < argc ? argv[i + 1] : nullptr;
        std::string why;
        if (!row->take(out, option_use{value, next}, why)) {
            error = why.empty() ? "kvbench: " + name + " takes " + row->spec.needs : why;
            return false;
        }
    }
    for (const option_row* r : given) {
        if (r->goes_with == nullptr) continue;
        // "--run or --sweep": any of the options named.
        bool met = false;
        for (std::string_view rest = r->goes_with; !rest.empty() && !met;) {
            const std::size_t end = std::min(rest.find(' '), rest.size());
            met = rest.substr(0, 2) == "--" && was_given(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        if (!met) {
            error = std::string("kvbench: ") + r->spec.name + " goes with " + r->goes_with;
            return false;
        }
    }
    // Pairs that exclude each other, and the sweep --print-script prints.
    const std::pair<const char*, const char*> exclusive[] = {{"--run", "--sweep"}, {"--repeat", "--loop"}};
    for (const auto& [a, b] : exclusive) {
        if (was_given(a) && was_given(b)) {
            error = std::string("kvbench: ") + a + " and " + b + " exclude each other";
            return false;
        }
    }
    if (out.print_script && !out.sweep_board) {
        error = "kvbench: --print-script goes with --sweep N";
        return false;
    }
    // One output at a time, and none for a tool.
    const option_row* output = nullptr;
    for (const option_row* r : given) {
        if (r->section != &OUTPUTS || r->goes_with != nullptr) continue;
        if (output != nullptr) {
            error = std::string("kvbench: ") + output->spec.name + " and " + r->spec.name + " exclude each other";
            return false;
        }
        output = r;
    }
    const auto tool = std::find_if(given.begin(), given.end(), [](const option_row* r) { return r->tool; });
    const auto output_option =
        std::find_if(given.begin(), given.end(), [](const option_row* r) { return r->section == &OUTPUTS; });
    if (tool != given.end() && output_option != given.end()) {
        error = std::string("kvbench: ") + (*tool)->spec.name + " drives no board: drop " + (*output_option)->spec.name;
        return false;
    }
    return true;
}

} // namespace kv
