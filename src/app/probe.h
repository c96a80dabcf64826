#pragma once
// `--probe`: every output kvbench can drive, one line each with the option
// that selects it, a section per kind of port.
#include <array>
#include <string>
#include <vector>

#include "port/parport_discovery.h"

namespace kv {

struct probe_section {
    const char* heading;
    // One line per output found (or one saying why there is none); reads the
    // running system and never opens a port for writing.
    std::vector<std::string> (*lines)();
};

extern const std::array<probe_section, 3> probe_sections;

// Prints every section on stdout; exit status 0.
int run_probe();

// The parallel ports of the kernel's trees under `roots`.
std::vector<std::string> probe_parports(const port_roots& roots);

} // namespace kv
