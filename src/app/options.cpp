// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/options.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "app/flash.h"
#include "app/port_address.h"
#include "exerciser/script.h"
#include "port/option_form.h"
#if KV_WITH_SERVE
#include "serve/address.h"
#endif
#include "time/quantity.h"

namespace kv {

namespace {

// A heading of --help and the options under it, in the order of the table.
struct help_section {
    const char* heading;
};

// A section is known by its address: rows point at one of these objects, and both help_text and
// the tool check in parse_options compare pointers, not headings. Two sections with the same text
// would still be different.
constexpr help_section OUTPUTS{"Outputs (one at a time; without one, the parallel port through ppdev):"};
constexpr help_section RECORDINGS{"Recordings (with any output):"};
constexpr help_section RUNS{"Unattended runs (a terminal shows the board screen; without one, the step\n"
                            "log goes to standard output unless --log names a file):"};
#if KV_WITH_SERVE
constexpr help_section LISTENING{"Listening (with --run, --sweep or --serve):"};
#else
constexpr help_section LISTENING{"Listening (with --run or --sweep):"};
#endif
constexpr help_section SERVING{"The bench page (with any output):"};
constexpr help_section TOOLS{"Tools (they drive no board):"};
// Gives the order of --help. A section left out of this array would have its rows missing from the
// help with no error, since rows_complete only asks that a row's section is not null.
constexpr std::array<const help_section*, 6> SECTIONS{&OUTPUTS, &RECORDINGS, &RUNS, &LISTENING, &SERVING, &TOOLS};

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
    "  repeat 3 { ... }                the steps inside, 3 times (repeat forever:\n"
    "                                  until stopped)\n"
    "A faulty script is reported as FILE:LINE and nothing is sent (exit 2). ESC\n"
    "(with a terminal) and the stop signals end a run with the board's reset.\n"
    "\n"
    "Timing: with the right to real-time scheduling (root, CAP_SYS_NICE, or an\n"
    "rtprio limit of 1 or more) the program waits at real-time priority, its memory\n"
    "locked when the memlock limit allows, and pulses end within tens of\n"
    "microseconds of their length even with every processor busy; without it they\n"
    "still last their full length but may end milliseconds late on a busy machine.\n";

// Options named by another's row: any one of them will do.
struct option_names {
    // Unused slots stay nullptr and end the list, so a row that needs more alternatives than this
    // must raise MAX first.
    static constexpr std::size_t MAX = 3;
    std::array<const char*, MAX> names{};
    // Counts up to the first nullptr. A name after a gap would not be seen, which goes_with_named
    // turns into a build error.
    constexpr std::size_t size() const {
        std::size_t n = 0;
        while (n < MAX && names[n] != nullptr) ++n;
        return n;
    }
};

// One option of the command line: how --help shows it, where it goes and
// what it must be given with.
struct option_row {
    option_form form;
    // More than layout: parse_options refuses recordings, listening and the page beside a tool by
    // this pointer, so moving a row to another section can change what it may be combined with.
    const help_section* section;
    // Takes the value into the options; false with a one-line error.
    bool (*take)(options& out, const option_use& use, std::string& error);
    // Refused unless one of these was given too.
    option_names goes_with{};
    // The option runs a tool that drives no board, so an output is refused with it.
    bool tool = false;
    // Each use adds to it (--verbose) instead of being refused as given twice.
    bool repeatable = false;
};

// Refuses a missing value as well as a bad one, and leaves `out` untouched when it fails.
bool board_number(const char* s, int& out) {
    const std::optional<std::uint64_t> b = s != nullptr ? parse_whole(s, 7) : std::nullopt;
    if (!b) return false;
    out = static_cast<int>(*b);
    return true;
}

// Zero is refused here because a repeat of 0 means "until stopped", which is what --loop stores;
// --repeat 0 must not turn into an endless run.
bool count_of(const char* s, std::uint32_t& out) {
    const std::optional<std::uint64_t> v = s != nullptr ? parse_whole(s, 1'000'000) : std::nullopt;
    if (!v || *v < 1) return false;
    out = static_cast<std::uint32_t>(*v);
    return true;
}

// The usual rows: a flag, a file name, a board of --list or --sweep.
template <bool options::*flag>
bool set_flag(options& out, const option_use&, std::string&) {
    // The member is a template argument, so each instantiation is a plain function with the
    // signature of option_row::take and can sit in the constexpr table.
    out.*flag = true;
    return true;
}

template <std::string options::*path>
bool set_path(options& out, const option_use& use, std::string&) {
    // Assigns without a null check, and a std::string cannot be made from nullptr. Use it only for
    // rows of kind option_arg::name, where read_value has already refused a missing or empty
    // value.
    out.*path = use.value;
    return true;
}

template <std::optional<int> options::*board, bool options::*flag>
bool set_optional_board(options& out, const option_use& use, std::string&) {
    // The flag is set even without a number, so the two members tell the cases apart: --sweep
    // alone gives sweep true and sweep_board empty, which main takes as "pick from the menu". A
    // bad number returns false without an error text, and parse_options words it from the row's
    // `needs`.
    out.*flag = true;
    if (use.value == nullptr) return true;
    int b = 0;
    if (!board_number(use.value, b)) return false;
    out.*board = b;
    return true;
}

// On a missing or unreadable time `out` keeps what it held. Limits narrower than those of
// parse_duration are the caller's to check, as --lead-in does.
bool set_duration(const char* value, std::uint64_t& out) {
    const std::optional<std::uint64_t> ns = value != nullptr ? parse_duration(value) : std::nullopt;
    if (!ns) return false;
    out = *ns;
    return true;
}

// What the step log and listening go with: the runs, and the page where the build has it.
#if KV_WITH_SERVE
constexpr option_names RUN_SWEEP_OR_SERVE{{"--run", "--sweep", "--serve"}};
#else
constexpr option_names RUN_SWEEP_OR_SERVE{{"--run", "--sweep"}};
#endif

// Every option but the outputs' (which their rows carry), in the order --help lists them.
// Listening and the page are absent from a build without them (-DKV_LISTEN=OFF, -DKV_SERVE=OFF).
constexpr option_row OPTIONS[] = {
    {{"--verbose", option_arg::none, nullptr,
      "say on standard error what the output opened and set\n"
      "(chip, mode, divisor, latency, lines); twice, also each\n"
      "USB transfer or ioctl; -v and -vv for short"},
     &OUTPUTS,
     [](options& out, const option_use&, std::string&) {
         // Counts up just as the -v shorthand in parse_options does, so --verbose -v gives 2.
         ++out.verbose;
         return true;
     },
     {}, false, true},
    {{"--check-lines", option_arg::none, nullptr,
      "with an output that reads its pins back (not --sim nor\n"
      "the parallel port): drive each line alone high, then low,\n"
      "and name each one stuck high or low or tied to another;\n"
      "exit 0 for a good harness, 3 for a faulty one; the lines\n"
      "are left low"},
     &OUTPUTS, set_flag<&options::check_lines>},
    {{"--trace", option_arg::name, "FILE", "record every port write: seconds, address, byte\n(FILE - for standard output)"}, &RECORDINGS,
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
         // A row that writes its own error has it shown as it stands; one that leaves it empty
         // gets the general "takes ..." line built from its form.
         if (set_duration(use.value, out.dwell_ns)) return true;
         error = "kvbench: --dwell needs a time such as 500ms or 2s (at most 24 hours)";
         return false;
     },
     {{"--sweep"}}},
    {{"--pause", option_arg::value, "TIME", "with --sweep: the wait between two sounds (default 1s)"}, &RUNS,
     [](options& out, const option_use& use, std::string& error) {
         if (set_duration(use.value, out.pause_ns)) return true;
         error = "kvbench: --pause needs a time such as 500ms or 2s (at most 24 hours)";
         return false;
     },
     {{"--sweep"}}},
    {{"--repeat", option_arg::value, "K", "run the script or sweep K times (1 to 1000000)"}, &RUNS,
     [](options& out, const option_use& use, std::string& error) {
         if (count_of(use.value, out.repeat)) return true;
         error = "kvbench: --repeat needs a count from 1 to 1000000";
         return false;
     },
     {{"--run", "--sweep"}}},
    {{"--loop", option_arg::none, nullptr, "run the script or sweep until stopped"}, &RUNS,
     [](options& out, const option_use&, std::string&) {
         // 0 stands for no end. It shares the member with --repeat, so the last one given would
         // win if EXCLUSIONS did not refuse the pair.
         out.repeat = 0;
         return true;
     },
     {{"--run", "--sweep"}}},
    {{"--log", option_arg::name, "FILE", "the step log, one JSON object a line (FILE - for\nstandard output)"}, &RUNS,
     set_path<&options::log_path>, RUN_SWEEP_OR_SERVE},
    {{"--print-script", option_arg::none, nullptr, "with --sweep N: print the sweep as a --run script"}, &RUNS,
     set_flag<&options::print_script>, {}, true},

#if KV_WITH_LISTEN
    {{"--listen", option_arg::name, "DEVICE",
      "capture the board's audio from an ALSA device such as\n"
      "default or plughw:1,0 (arecord -l lists them), or play\n"
      "wav:FILE in as if captured, and report per step whether\n"
      "sound was heard",
      "a capture device (default, plughw:1,0) or wav:FILE"},
     &LISTENING, set_path<&options::listen>, RUN_SWEEP_OR_SERVE},
    {{"--margin", option_arg::value, "DB", "dB above the noise floor that count as heard, 1 to 80\n(default 15)"},
     &LISTENING,
     [](options& out, const option_use& use, std::string& error) {
         char* end = nullptr;
         const double db = use.value != nullptr ? std::strtod(use.value, &end) : 0;
         // Three ways to fail after strtod: no number at all (end still at the start), something
         // left over (for "15dB" end stops at the d), or out of range. The range is tested as a
         // negation so that "nan", for which every comparison is false, is refused too.
         if (use.value == nullptr || end == use.value || *end != 0 || !(db >= 1 && db <= 80)) {
             error = "kvbench: --margin needs a number of dB from 1 to 80";
             return false;
         }
         out.margin_db = db;
         return true;
     },
     {{"--listen"}}},
    {{"--lead-in", option_arg::value, "TIME",
      "the quiet time after the board's reset that gives the\n"
      "noise floor, and after the last step, 100ms to 60s\n"
      "(default 1s)"},
     &LISTENING,
     [](options& out, const option_use& use, std::string& error) {
         std::uint64_t ns = 0;
         // Both bounds are in nanoseconds and inclusive. The time is read into a local first, so a
         // value out of range never reaches the options.
         if (!set_duration(use.value, ns) || ns < 100'000'000 || ns > 60'000'000'000) {
             error = "kvbench: --lead-in needs a time from 100ms to 60s";
             return false;
         }
         out.lead_in_ns = ns;
         return true;
     },
     {{"--listen"}}},
    {{"--fast", option_arg::none, nullptr,
      "with --sim and --listen wav:FILE: run on the file's time\n"
      "without waiting it out (the same steps and report)"},
     &LISTENING, set_flag<&options::fast>, {{"--listen"}}},
    {{"--require-sound", option_arg::none, nullptr, "exit 3 when a pulse or burst was silent"}, &LISTENING,
     set_flag<&options::require_sound>, {{"--listen"}}},
    {{"--wav", option_arg::name, "FILE", "keep the capture as a WAV file"}, &LISTENING,
     set_path<&options::wav_path>, {{"--listen"}}},
    {{"--spectrogram", option_arg::name, "FILE.png", "a picture of the capture, steps marked"}, &LISTENING,
     set_path<&options::spectrogram_path>, {{"--listen"}}},
    {{"--frequency-axis", option_arg::value, "SCALE", "the spectrogram's frequency axis: linear (default) or\nlog (50 Hz up)",
      "linear or log"},
     &LISTENING,
     [](options& out, const option_use& use, std::string&) {
         const std::string_view v = use.value != nullptr ? use.value : "";
         // No error is set here: the message becomes "--frequency-axis takes linear or log" from
         // the row's `needs`.
         if (v != "linear" && v != "log") return false;
         out.log_frequency = v == "log";
         return true;
     },
     {{"--spectrogram"}}},
    {{"--save-reference", option_arg::name, "DIR",
      "keep each step's sound in DIR as a reference take (from a\n"
      "good board; each run adds a take of every step)"},
     &LISTENING, set_path<&options::save_reference_dir>, {{"--listen"}}},
    {{"--compare", option_arg::name, "DIR",
      "compare each step with DIR's takes of its sound: matches,\n"
      "differs (saying what: quieter, shorter, a band, the\n"
      "pitch, hum ...) or no reference"},
     &LISTENING, set_path<&options::compare_dir>, {{"--listen"}}},
    {{"--require-match", option_arg::none, nullptr, "exit 4 when a step differs from the reference"}, &LISTENING,
     set_flag<&options::require_match>, {{"--compare"}}},
#endif

#if KV_WITH_SERVE
    {{"--serve", option_arg::value, "[ADDR:]PORT",
      "serve the bench page and its JSON API at ADDR (default\n"
      "127.0.0.1) and PORT (0: any free one), and print its\n"
      "address with the token; ESC or a stop signal ends it"},
     &SERVING,
     [](options& out, const option_use& use, std::string& error) {
         // A text that does not parse leaves the optional empty, and the next line tests just
         // that. Port 0 is a valid address here, since the test asks whether there is a value, not
         // whether it is zero.
         out.serve = use.value != nullptr ? parse_serve_address(use.value) : std::nullopt;
         if (out.serve) return true;
         error = "kvbench: --serve needs [ADDR:]PORT, e.g. 8123, 0 (any free port), 0.0.0.0:8123, [::1]:8123 or "
                 "localhost:8123";
         return false;
     }},
    {{"--token-file", option_arg::name, "FILE",
      "with --serve: keep the token in FILE (mode 0600), made\n"
      "there when missing, instead of a new one at each start"},
     &SERVING, set_path<&options::token_file>, {{"--serve"}}},
#endif

    {{"--probe", option_arg::none, nullptr, "list every output kvbench can use and the option for each"}, &TOOLS,
     set_flag<&options::probe>, {}, true},
    {{"--list", option_arg::optional, "N", "print the wiring sheet of every board, or of board N",
      "a board number from 0 to 7"},
     &TOOLS,
     set_optional_board<&options::list_board, &options::list>, {}, true},
    {{"--flash-bridge", option_arg::name, "DEVICE",
      "write the bridge firmware to the Arduino on serial port\n"
      "DEVICE with avrdude (the board from --bridge-board, or\n"
      "asked of its bootloader), printing avrdude's command"},
     &TOOLS, set_path<&options::flash_device>, {}, true},
    {{"--bridge-board", option_arg::value, "BOARD",
      "with --flash-bridge: uno, nano, nano-old (the old\n"
      "bootloader at 57600 baud) or mega",
      "uno, nano, nano-old or mega"},
     &TOOLS,
     [](options& out, const option_use& use, std::string&) {
         // The null test must come first: find_bridge_board takes a std::string, which cannot be
         // built from nullptr. Looking the name up here reports an unknown board while parsing,
         // before any tool is started.
         if (use.value == nullptr || find_bridge_board(use.value) == nullptr) return false;
         out.bridge_board = use.value;
         return true;
     },
     {{"--flash-bridge"}}},
    {{"--decode", option_arg::name, "FILE", "show what the board's inputs did in a --trace or VCD file"}, &TOOLS,
     set_path<&options::decode_path>, {}, true},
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
     {{"--decode"}}},
    {{"--help", option_arg::none, nullptr, "show this text"}, &TOOLS, set_flag<&options::help>},
    {{"--version", option_arg::none, nullptr, "show the version"}, &TOOLS, set_flag<&options::version>},
};

// Compares the text through string_view, as comparing the char pointers would compare addresses.
// Each pair is looked at once. With a duplicate, find_row would return the first row and the
// second could never be reached.
constexpr bool names_unique(std::span<const option_row> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(rows[i].form.name) == rows[j].form.name) return false;
    return true;
}
constexpr bool rows_complete(std::span<const option_row> rows) {
    for (const option_row& r : rows)
        if (!well_formed(r.form) || r.section == nullptr) return false;
    return true;
}
// (A function pointer is not compared here: under the sanitizers that is no constant expression.)
static_assert(rows_complete(OPTIONS), "an option row lacks a name, help or section, or its help is too wide");
static_assert(names_unique(OPTIONS), "two option rows share a name");

// Pairs that exclude each other.
struct exclusion {
    // The order within a pair does not matter for the check, only for the message, which names `a`
    // first.
    const char* a;
    const char* b;
};
constexpr exclusion EXCLUSIONS[] = {
    {"--run", "--sweep"}, {"--repeat", "--loop"},
    // The check writes past the write loop: nothing to record or run.
    {"--check-lines", "--run"}, {"--check-lines", "--sweep"}, {"--check-lines", "--trace"}, {"--check-lines", "--vcd"},
#if KV_WITH_SERVE
    {"--serve", "--run"}, {"--serve", "--sweep"},
    // A served run's exit status is the stop's; the pages show what was heard.
    {"--serve", "--require-sound"}, {"--serve", "--require-match"},
    // The pages and the terminal keep real time.
    {"--serve", "--fast"},
    {"--serve", "--check-lines"},
#endif
};

// The null test guards the string_view comparison, which would read through the pointer.
constexpr bool is_option(std::span<const option_row> rows, const char* name) {
    if (name == nullptr) return false;
    for (const option_row& r : rows)
        if (std::string_view(r.form.name) == name) return true;
    return false;
}
// Every name a row goes with is another row's, each named once, none after a gap.
constexpr bool goes_with_named(std::span<const option_row> rows) {
    for (const option_row& r : rows) {
        // size() stops at the first nullptr, so the slots from there on must all be empty. With
        // {"--run", nullptr, "--serve"} it gives 1, and the loop below then finds "--serve" in
        // slot 2 and fails the build.
        const std::size_t n = r.goes_with.size();
        for (std::size_t i = n; i < option_names::MAX; ++i)
            if (r.goes_with.names[i] != nullptr) return false;
        for (std::size_t i = 0; i < n; ++i) {
            // A row that named itself would meet its own condition whenever it was given, so the
            // requirement would mean nothing.
            if (!is_option(rows, r.goes_with.names[i]) || std::string_view(r.goes_with.names[i]) == r.form.name) return false;
            for (std::size_t j = 0; j < i; ++j)
                if (std::string_view(r.goes_with.names[i]) == r.goes_with.names[j]) return false;
        }
    }
    return true;
}
// Both of each pair are rows, two different ones.
constexpr bool exclusions_named(std::span<const option_row> rows, std::span<const exclusion> pairs) {
    for (const exclusion& x : pairs)
        if (!is_option(rows, x.a) || !is_option(rows, x.b) || std::string_view(x.a) == x.b) return false;
    return true;
}
static_assert(goes_with_named(OPTIONS), "an option goes with a name that is no other option's");
// A misspelt name would match nothing on the command line and its pair would never be refused;
// this stops the build instead.
static_assert(exclusions_named(OPTIONS, EXCLUSIONS), "an exclusion names an option that is not in the table");

// "--sweep", "--run or --sweep", "--run, --sweep or --serve".
std::string any_of_text(const option_names& n) {
    std::string text;
    const std::size_t count = n.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The separator goes before every name but the first, and is " or " before the last. With
        // three names, i = 1 adds ", " and i = 2 adds " or "; with two, i = 1 is already the last.
        if (i > 0) text += i + 1 == count ? " or " : ", ";
        text += n.names[i];
    }
    return text;
}

// How --help shows an option: "--trace FILE", "--list [N]", "--name[=VALUE]".
std::string synopsis(const option_form& s) {
    std::string text = s.name;
    // The brackets show how the value may be written: after a space for value and name, left out
    // or after a space for optional, and only behind '=' for attached.
    switch (s.arg) {
    case option_arg::none: break;
    case option_arg::value:
    case option_arg::name: text += std::string(" ") + s.arg_name; break;
    case option_arg::optional: text += std::string(" [") + s.arg_name + "]"; break;
    case option_arg::attached: text += std::string("[=") + s.arg_name + "]"; break;
    }
    return text;
}

void append_option(std::string& out, const option_form& s) {
    // The head includes the two leading spaces, so "--trace FILE" counts 14 characters and is
    // padded by HELP_TEXT_COLUMN - 14. Only a head shorter than the column stays on the line,
    // which leaves at least one space before the text.
    const std::string head = "  " + synopsis(s);
    const std::string indent(HELP_TEXT_COLUMN, ' ');
    // A synopsis too long for the column has its text start on the next line.
    out += head.size() < HELP_TEXT_COLUMN ? head + std::string(HELP_TEXT_COLUMN - head.size(), ' ') : head + "\n" + indent;
    for (const char* p = s.help; *p != 0; ++p) {
        out += *p;
        // Continuation lines in the table's help texts carry no indent of their own; it is added
        // here, so a text must not end in a newline or an indented blank line would follow.
        if (*p == '\n') out += indent;
    }
    out += '\n';
}

// nullptr is no error yet: parse_options then looks among the outputs' options. The pointer goes
// into the static table, so it may be kept.
const option_row* find_row(std::string_view name) {
    for (const option_row& r : OPTIONS)
        if (name == r.form.name) return &r;
    return nullptr;
}

} // namespace

std::string help_text() {
    std::string text = HELP_HEAD;
    for (const help_section* section : SECTIONS) {
        // A section the build left without options (listening, the page) is left out whole.
        if (section != &OUTPUTS && std::none_of(std::begin(OPTIONS), std::end(OPTIONS), [&](const option_row& r) { return r.section == section; }))
            continue;
        text += std::string("\n") + section->heading + "\n";
        // The outputs' own options live in output_rows, not in OPTIONS, and are listed ahead of
        // the table's rows for this section. That is also why the test for an empty section passes
        // over OUTPUTS.
        if (section == &OUTPUTS)
            for (const output_row* row : output_rows)
                for (const output_option& o : row->options) append_option(text, o.form);
        for (const option_row& r : OPTIONS)
            if (r.section == section) append_option(text, r.form);
    }
    return text + "\n" + HELP_TAIL;
}

#if KV_WITH_SERVE
std::optional<serve_address> parse_serve_address(const std::string& text) {
    // Only host and port are carried over. An empty result is passed on, and the --serve row makes
    // the error of it.
    const std::optional<listen_address> at = parse_listen_address(text);
    if (!at) return std::nullopt;
    return serve_address{at->host, at->port};
}
#endif

namespace {

// An option as the command line gave it: one of the table's, or an output's.
struct given_option {
    const option_form* form;
    // Exactly one of `row` and `output` is set, as parse_options searches the outputs only for a
    // name the table does not have. The later checks rely on this to tell the two kinds apart.
    const option_row* row;    // the table's row, or nullptr
    const output_row* output; // the output whose option it is, or nullptr
};

// Reads the option's value as its kind says, from after '=' (`value`) or the
// next word; false with the error for a value that is missing or not allowed.
bool read_value(const option_form& form, const std::string& name, int argc, char** argv, int& i, const char*& value,
                std::string& error) {
    // `value` comes in non-null only when the option was written with '='. `i` moves on only when
    // the next word is taken as the value, so that the caller's loop does not read that word
    // again.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // Only a leading "--" marks an option, so a lone "-" counts as a word and "--trace -" names
    // standard output.
    const bool next_is_word = next != nullptr && std::strncmp(next, "--", 2) != 0;
    switch (form.arg) {
    case option_arg::none:
        if (value == nullptr) return true;
        error = "kvbench: option " + name + " takes no value";
        return false;
    case option_arg::value:
        // Takes the next word whatever it looks like: "--dwell --sweep" hands "--sweep" to the
        // row, which refuses it as a time. At the end of the line the value stays nullptr and this
        // still returns true, so a row's `take` must handle nullptr and give the error itself.
        if (value == nullptr && next != nullptr) value = argv[++i];
        return true;
    case option_arg::name:
        // "--trace --sim" is a missing name, and an empty one would pass for
        // the option not given at all.
        if (value == nullptr && next_is_word) value = argv[++i];
        // The second test catches "--trace=", where a value was given but is empty.
        if (value != nullptr && *value != 0) return true;
        error = "kvbench: option " + name + " needs " + form.needs;
        return false;
    case option_arg::optional:
        // The word after it is its value, never the port address.
        if (value == nullptr && next_is_word) value = argv[++i];
        return true;
    // A value for this kind comes only with '='. The next word is left for the main loop, though
    // `take` still sees it as the second part of option_use.
    case option_arg::attached: return true;
    }
    return true;
}

} // namespace

// Works in two stages: the loop reads every option and stores its value, then the checks on
// combinations run over the whole list, so the order on the command line does not matter to them.
// On false `error` holds one line and `out` may be partly filled, with its output perhaps not yet
// set; the caller must not use it then.
bool parse_options(int argc, char** argv, options& out, std::string& error) {
    std::vector<given_option> given; // in the order given
    // Matches by name through the form, so it covers the table's options and the outputs' alike.
    // The -v shorthand is never put on the list.
    auto was_given = [&](std::string_view name) {
        return std::any_of(given.begin(), given.end(), [&](const given_option& g) { return name == g.form->name; });
    };
    // The settings of each output an option was given for.
    std::vector<std::pair<const output_row*, std::unique_ptr<output_config>>> settings;
    auto settings_of = [&](const output_row* row) -> output_config& {
        // Makes an output's settings at its first option and finds the same ones again for the
        // next. The reference stays good when the vector grows, because each config is held by its
        // own unique_ptr and does not move.
        for (auto& [r, c] : settings)
            if (r == row) return *c;
        return *settings.emplace_back(row, row->configure()).second;
    };
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // -v, -vv, -vvv: --verbose as often as there are v's.
        if (!options_end && a[0] == '-' && a[1] == 'v' && std::strspn(a + 1, "v") == std::strlen(a + 1)) {
            // For "-vv" both the run of v's and the length after the dash are 2, so 2 is added.
            // "-vx" has a run of 1 against a length of 2 and falls through to the words that are
            // not options.
            out.verbose += static_cast<int>(std::strlen(a + 1));
            continue;
        }
        if (options_end || std::strncmp(a, "--", 2) != 0) {
            // The first such word is taken as the port address and later ones are passed over.
            // After a bare "--" this holds even for words that begin with dashes.
            if (out.port_arg == nullptr) out.port_arg = a;
            continue;
        }
        // A bare "--" ends the options; it must be caught before the name lookup, which would call
        // it unknown.
        if (a[2] == 0) {
            options_end = true;
            continue;
        }
        // --name=value or --name value
        std::string name = a;
        const char* value = nullptr;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            // Points into argv rather than into `name`, which is cut on the next line and gone at
            // the end of this pass. The split is at the first '=', so "--trace=a=b" gives the file
            // name a=b.
            value = a + eq + 1;
            name.resize(eq);
        }
        const option_row* row = find_row(name);
        const output_option_ref output = row == nullptr ? find_output_option(name) : output_option_ref{nullptr, nullptr};
        if (row == nullptr && output.row == nullptr) {
            error = "kvbench: unknown option " + name;
            return false;
        }
        // Must run before the option joins `given`, or it would find itself there and every option
        // would count as given twice.
        if (was_given(name) && !(row != nullptr && row->repeatable)) {
            error = "kvbench: " + name + " given twice";
            return false;
        }
        const option_form& form = row != nullptr ? row->form : output.option->form;
        given.push_back({&form, row, output.row});
        if (!read_value(form, name, argc, argv, i, value, error)) return false;
        // Built after read_value has moved `i`, so the second part is the word after the option
        // and its value, looked at but not used up.
        const option_use use{value, i + 1 < argc ? argv[i + 1] : nullptr};
        std::string why;
        // settings_of runs only for an output's option, so `settings` holds an entry for just
        // those outputs the command line named.
        const bool taken = row != nullptr ? row->take(out, use, why) : output.option->take(settings_of(output.row), use, why);
        if (!taken) {
            // For "--sweep 9" the row leaves `why` empty and the line reads "kvbench: --sweep
            // takes a board number from 0 to 7".
            error = why.empty() ? "kvbench: " + name + " takes " + form.needs : why;
            return false;
        }
    }
    for (const given_option& g : given) {
        // An output's other options go with its first.
        const option_names goes_with = g.row != nullptr ? g.row->goes_with
                                       : &g.output->options.front().form != g.form
                                           ? option_names{{g.output->options.front().form.name}}
                                           : option_names{};
        // Zero means the option stands alone, as an output's first option does, since that is the
        // one that selects it.
        const std::size_t n = goes_with.size();
        if (n == 0) continue;
        // One match is enough. The range must end at n: the slots after it are nullptr, and
        // was_given would build a string_view from them.
        if (std::any_of(goes_with.names.begin(), goes_with.names.begin() + n, was_given)) continue;
        error = std::string("kvbench: ") + g.form->name + " goes with " + any_of_text(goes_with);
        return false;
    }
    for (const exclusion& x : EXCLUSIONS) {
        if (was_given(x.a) && was_given(x.b)) {
            error = std::string("kvbench: ") + x.a + " and " + x.b + " exclude each other";
            return false;
        }
    }
    // A goes_with entry could only ask for --sweep by name, not for its number. main dereferences
    // sweep_board for --print-script, so the number has to be there.
    if (out.print_script && !out.sweep_board) {
        error = "kvbench: --print-script goes with --sweep N";
        return false;
    }
    // One output at a time, and none for a tool; each named by the option that selects it.
    const output_row* chosen = nullptr;
    for (const given_option& g : given) {
        // Several options of one output are fine; only a second, different output is refused.
        if (g.output == nullptr || g.output == chosen) continue;
        if (chosen != nullptr) {
            error = std::string("kvbench: ") + chosen->options.front().form.name + " and " +
                    g.output->options.front().form.name + " exclude each other";
            return false;
        }
        chosen = g.output;
    }
    // The first tool in the order given is the one the messages name. --help and --version are not
    // marked as tools, so they may stand beside an output.
    const auto tool =
        std::find_if(given.begin(), given.end(), [](const given_option& g) { return g.row != nullptr && g.row->tool; });
    if (tool != given.end() && chosen != nullptr) {
        error = std::string("kvbench: ") + tool->form->name + " drives no board: drop " + chosen->options.front().form.name;
        return false;
    }
    // Nor a recording, a step log, listening or the page: the tool would take them and write nothing.
    for (const given_option& g : given) {
        if (tool == given.end()) break;
        if (g.row == nullptr) continue;
        const help_section* s = g.row->section;
        // --log is tested by name because its section, RUNS, also holds --sweep, which the tool
        // --print-script needs.
        if (s == &RECORDINGS || s == &LISTENING || s == &SERVING || std::string_view(g.form->name) == "--log") {
            error = std::string("kvbench: ") + tool->form->name + " drives no board: drop " + g.form->name;
            return false;
        }
    }
    out.output = chosen != nullptr ? chosen : &default_output();
    // front() is the chosen output's entry: the loop above let only one output through, and taking
    // its option made its settings. They are moved out here, so settings_of must not be used after
    // this.
    out.output_settings = chosen != nullptr ? std::move(settings.front().second) : out.output->configure();
    // Set for any output, whether or not it uses a port address. typed_address stays nullptr when
    // none was typed, which keeps the default apart from the same address typed out.
    out.output_settings->address = out.port_arg != nullptr ? parse_port_adr(out.port_arg) : DEFAULT_PORT;
    out.output_settings->typed_address = out.port_arg;
    if (out.check_lines && !out.output->reads_back) {
        std::string can;
        std::size_t n = 0;
        // Counts the outputs first so that the next loop can tell when it reaches the last. With
        // three, n starts at 3, the second name lowers it to 2 and gets ", ", the third lowers it
        // to 1 and gets " or ". The first name leaves n alone, as `can` is still empty.
        for (const output_row* r : output_rows) n += r->reads_back ? 1 : 0;
        for (const output_row* r : output_rows) {
            if (!r->reads_back) continue;
            if (!can.empty()) can += --n == 1 ? " or " : ", ";
            can += r->options.front().form.name;
        }
        error = std::string("kvbench: --check-lines needs an output that reads its pins back: ") +
                (can.empty() ? "this build has none" : can) + " (the " + out.output->name + " output cannot)";
        return false;
    }
    // A board, or a capture device, keeps real time.
    if (out.fast && (std::string_view(out.output->name) != "simulated" || out.listen.rfind("wav:", 0) != 0)) {
        // This can only be judged once the output is settled, since without an output option the
        // default one is used. rfind with position 0 asks whether the text begins with "wav:".
        error = "kvbench: --fast goes with --sim and --listen wav:FILE (a board and a capture device keep real time)";
        return false;
    }
    // Comes last because the output's own check is handed the finished settings, address included.
    // An output without a check accepts them as they are.
    return out.output->check == nullptr || out.output->check(*out.output_settings, error);
}

} // namespace kv
