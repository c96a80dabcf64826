// SPDX-License-Identifier: GPL-3.0-or-later
// The bridge's row of the output table: --bridge and --bridge-lease.
#include <cstdlib>

#include "port/bridge_port.h"

namespace kv {

namespace {

// The cast holds because the row below creates its settings as a bridge_config, so the option
// handlers must be given a config made by that row.
bridge_config& settings(output_config& c) { return static_cast<bridge_config&>(c); }

bool take_device(output_config& c, const option_use& use, std::string& error) {
    // Checks just that a name was given. Whether the port exists and has a bridge behind it shows
    // when open_bridge runs.
    if (use.value == nullptr || *use.value == 0) {
        error = "kvbench: --bridge needs a serial port (/dev/ttyACM0, /dev/ttyUSB0) or auto";
        return false;
    }
    settings(c).device = use.value;
    return true;
}

// At 500 ms a renewal every 125 ms can be lost three times in a row (each
// resent after 100 ms of silence) before the lease runs out.
bool take_lease(output_config& c, const option_use& use, std::string& error) {
    char* end = nullptr;
    const long ms = use.value != nullptr ? std::strtol(use.value, &end, 10) : 0;
    // The null test comes first because end stays null without a value. No digits leave end at the
    // start, and a tail as in "1000ms" leaves *end nonzero. A number too large for long saturates
    // and fails the range test, so the narrowing to int below cannot lose anything.
    if (use.value == nullptr || end == use.value || *end != 0 || ms < 500 || ms > 10000) {
        error = "kvbench: --bridge-lease needs milliseconds from 500 to 10000";
        return false;
    }
    settings(c).lease_ms = static_cast<int>(ms);
    return true;
}

// Each entry pairs the option's name, argument and help text with the handler that stores its
// value in the bridge_config.
constexpr output_option BRIDGE_OPTIONS[] = {
    {{"--bridge", option_arg::value, "DEVICE",
      "drive the lines from an Arduino Uno, Nano or Mega 2560\n"
      "running kvbench's bridge firmware on serial port DEVICE\n"
      "(/dev/ttyACM0, /dev/ttyUSB0; auto: the one that answers),\n"
      "115200 baud. D0-D7 are Arduino pins 2-9 (Uno, Nano) or\n"
      "22-29 (Mega), at 5 V. The Arduino times each pulse and\n"
      "burst on its crystal and plays the board's silent sequence\n"
      "by itself if kvbench goes quiet while an input is on. Needs\n"
      "group dialout. On exit the pins hold the board's reset\n"
      "byte"},
     take_device},
    {{"--bridge-lease", option_arg::value, "MS",
      "with --bridge: how soon after kvbench goes quiet with an\n"
      "input on the bridge silences the board, 500 to 10000 ms\n"
      "(default 1000)"},
     take_lease},
};
static_assert(well_formed(BRIDGE_OPTIONS));

// Runs with the settings the handlers filled in. The port is opened, its firmware checked and
// `error` set in open_bridge_port.
std::unique_ptr<output_port> open_bridge(const output_config& config, std::string& error) {
    const auto& c = static_cast<const bridge_config&>(config);
    return open_bridge_port(c.device, c.address, c.lease_ms, error);
}

} // namespace

// The fields are positional, so their order must follow output_row. The probe entry opens each
// serial port it finds, which is why its heading warns of the reset.
const output_row bridge_output{
    "bridge",
    BRIDGE_OPTIONS,
    [] { return std::unique_ptr<output_config>(std::make_unique<bridge_config>()); },
    nullptr,
    open_bridge,
    [] { return probe_text("Arduino bridges (--bridge; opening a port resets its board)", probe_bridges(serial_ports())); },
    output_exit::keeps_last_byte,
    false,
    "From an Arduino bridge (--bridge) they are pins 2-9 of an Uno or Nano (D0-D5 on PD2-PD7, D6-D7 on PB0-PB1) "
    "and pins 22-29 of a Mega 2560 (PORTA), at 5 V; wire its GND to the board's ground, and each line to its "
    "silent level through a resistor (doc/bridge.md), which holds the board silent while the Arduino resets.",
    true,
};

} // namespace kv
