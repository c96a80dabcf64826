// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// `--probe`: every output kvbench can drive, one line each with the option
// that selects it, a section per kind of port.
#include <array>
#include <string>
#include <vector>

#include "port/parport_discovery.h"

namespace kv {

struct probe_section {
    // The section: a heading line, then one indented line per output found
    // (or why there is none), each ending in a line feed. Reads the running
    // system and never opens a port for writing.
    std::string (*text)();
};

extern const std::array<probe_section, 4> probe_sections;

// Prints every section on stdout; exit status 0.
int run_probe();

// A section of `lines` under `heading`.
std::string probe_text(const char* heading, const std::vector<std::string>& lines);

// The parallel ports of the kernel's trees under `roots`.
std::vector<std::string> probe_parports(const port_roots& roots);

} // namespace kv
