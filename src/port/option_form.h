// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A command-line option as --help shows it and the parser reads it. The
// outputs carry their own in their rows; the program's others are listed in
// app/options.cpp. Both go through one parser and one --help.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv {

// Where the option's value comes from.
enum class option_arg : std::uint8_t {
    none,     // --sim: no value ("--sim=1" is refused)
    value,    // --ftdi-rate N: after '=', or the next word whatever it is
    name,     // --trace FILE: after '=', or the next word unless it is an option; never empty
    optional, // --list [N]: after '=', or the next word unless it is an option
    attached, // --ftdi[=DEVICE]: after '=' only
};

struct option_form {
    const char* name;                // "--trace"
    option_arg arg = option_arg::none;
    const char* arg_name = nullptr;  // "FILE", as --help shows the value
    const char* help = "";           // what --help says of it, lines split by '\n'
    const char* needs = "a file name"; // option_arg::name: what a missing value should have been
};

// One use of an option, as its row's parse sees it.
struct option_use {
    const char* value; // nullptr when none was given
    const char* next;  // the word after the option, nullptr at the end: only to check it
};

// The column --help starts the options' texts at, and the width it keeps to.
inline constexpr std::size_t HELP_TEXT_COLUMN = 19;
inline constexpr std::size_t HELP_WIDTH = 80;

// True when `form` fits the parser and --help: "--" and a lower-case name, a
// value name exactly when it takes a value, and every help line within the
// width (so the tables can be checked where they are built).
constexpr bool well_formed(const option_form& form) {
    const std::string_view name = form.name != nullptr ? form.name : "";
    if (name.size() < 3 || name.substr(0, 2) != "--") return false;
    for (const char c : name.substr(2))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if ((form.arg == option_arg::none) != (form.arg_name == nullptr)) return false;
    if (form.help == nullptr || *form.help == 0) return false;
    std::size_t line = 0;
    for (const char* p = form.help; *p != 0; ++p) {
        line = *p == '\n' ? 0 : line + 1;
        if (HELP_TEXT_COLUMN + line > HELP_WIDTH) return false;
    }
    return true;
}

} // namespace kv
