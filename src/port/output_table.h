// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every output the program can drive, one row each: its options, how it
// opens, its --probe section and what it leaves on the lines at exit. The
// command line, --help and --probe are made from these rows; nothing outside
// this folder knows any output by name.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "port/output_port.h"
#include "port/option_form.h"

namespace kv {

// What the command line gave one output: each output's own settings derive
// from it. They open on the running system unless a test points them at
// stand-ins.
struct output_config {
    virtual ~output_config() = default;
    std::uint16_t address = 0;           // the port address, parsed
    const char* typed_address = nullptr; // as it was typed; nullptr for the default
};

// What the lines carry once the program has closed the output.
enum class output_exit : std::uint8_t {
    keeps_last_byte, // the last byte written, the board's reset, stays on the lines
    releases_lines,  // the lines are given back; their level is then the device driver's
    drives_nothing,  // nothing was ever driven
};

struct output_option {
    option_form form;
    // Takes the value into the output's settings; false with a one-line error.
    bool (*take)(output_config& config, const option_use& use, std::string& error);
};

// Every option of an output's row is well formed (see option_form.h), and
// no two share a name: for the rows' static_asserts.
constexpr bool well_formed(std::span<const output_option> options) {
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (!well_formed(options[i].form)) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(options[i].form.name) == options[j].form.name) return false;
    }
    return true;
}

struct output_row {
    const char* name; // "GPIO", for messages and the tests
    // Its first option selects it; the others go with that one. The row
    // without options is the output used when none is asked for.
    std::span<const output_option> options;
    // Fresh settings, at their defaults, on the running system.
    std::unique_ptr<output_config> (*configure)();
    // Once the command line is read (the address included): false with a
    // one-line error that ends the program with status 2. nullptr: nothing to check.
    bool (*check)(const output_config& config, std::string& error);
    // Opens and claims the output. On failure returns nullptr with a
    // one-line `error` that names the device and the fix; nothing has been
    // written then.
    std::unique_ptr<output_port> (*open)(const output_config& config, std::string& error);
    // Its --probe section: a heading line, then an indented line per device
    // found (or why there is none), each ending in a line feed. Reads the
    // running system and opens nothing for writing. nullptr: another row's
    // section covers it.
    std::string (*probe)();
    output_exit at_exit; // the lifecycle test holds each output to it
    // The parallel port's start-up banner ("Use: KVBENCH port_adr" and the
    // default address) goes with this output; any other says what it opened.
    bool port_banner;
    // Where D0-D7 come out on it, a sentence of the wiring sheet (--list);
    // nullptr: another row's says it.
    const char* wiring;
    // It reads its pins back (output_port::read_lines), so --check-lines can test the harness on it.
    bool reads_back = false;
};

// In the order --help lists their options, --probe their sections and the
// wiring sheet their pins.
extern const std::span<const output_row* const> output_rows;

// The row used when the command line names no output.
const output_row& default_output();

// The row whose options include `name` ("--ftdi-rate"), with that option; nullptrs for none.
struct output_option_ref {
    const output_row* row;
    const output_option* option;
};
output_option_ref find_output_option(const std::string& name);

// A --probe section of `lines` under `heading`.
std::string probe_text(const char* heading, const std::vector<std::string>& lines);

} // namespace kv
