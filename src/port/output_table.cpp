// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/output_table.h"

#include <algorithm>

#include "kv_features.h"
#include "port/bridge_port.h"
#include "port/parport_output.h"
#if KV_WITH_FTDI
#include "port/ftdi_port.h"
#endif
#if KV_WITH_GPIO
#include "port/gpio_port.h"
#endif

namespace kv {

namespace {

constexpr output_option SIM_OPTIONS[] = {
    {{"--sim", option_arg::none, nullptr, "use the simulated port (no board needed)"},
     [](output_config&, const option_use&, std::string&) { return true; }},
};
static_assert(well_formed(SIM_OPTIONS));

// The port that takes every byte and drives nothing.
const output_row sim_output{
    "simulated",
    SIM_OPTIONS,
    [] { return std::make_unique<output_config>(); },
    nullptr,
    [](const output_config& c, std::string&) { return std::unique_ptr<output_port>(std::make_unique<sim_port>(c.address)); },
    [] { return probe_text("Simulated port", {"always there, no board needed: kvbench --sim"}); },
    output_exit::drives_nothing,
    true, // it models the parallel port
    nullptr,
};

// ppdev first: its section (every parallel port) opens --probe, and its pins the wiring notes.
// An output the build leaves out (-DKV_FTDI=OFF, -DKV_GPIO=OFF) has no row.
const output_row* const rows[] = {
    &ppdev_output, &sim_output, &raw_io_output,
#if KV_WITH_GPIO
    &gpio_output,
#endif
#if KV_WITH_FTDI
    &ftdi_output,
#endif
    &bridge_output,
};

} // namespace

const std::span<const output_row* const> output_rows{rows};

const output_row& default_output() {
    // The one row without options; the table test holds it to exactly one.
    const auto* const* row = std::find_if(std::begin(rows), std::end(rows), [](const output_row* r) { return r->options.empty(); });
    return **row;
}

output_option_ref find_output_option(const std::string& name) {
    for (const output_row* r : rows)
        for (const output_option& o : r->options)
            if (name == o.form.name) return {r, &o};
    return {nullptr, nullptr};
}

std::string probe_text(const char* heading, const std::vector<std::string>& lines) {
    std::string text = std::string(heading) + ":\n";
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

} // namespace kv
