// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The --run script language: one step a line, read and checked whole before
// anything is sent. The built-in sweep is a script too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "time/quantity.h" // parse_duration, format_duration: the scripts' durations

namespace kv {

enum class step_kind : std::uint8_t { board, fire, toggle, set, init, wait, repeat };

struct script_step {
    step_kind kind = step_kind::init;
    int line = 0;                // where it stands in the script
    int board = -1;              // board: the one picked; sound steps and init: the one acted on
    std::uint16_t sound = 0;     // fire, toggle, set: index in the board's list
    std::uint16_t value = 0;     // set, and fire of a value input
    std::uint64_t wait_ns = 0;   // wait
    std::uint32_t count = 0;     // repeat: times through the body; 0 until stopped
    std::vector<script_step> body; // repeat
};

// Blocks nest at most this deep: the checker and the runner recurse per block.
inline constexpr int MAX_SCRIPT_DEPTH = 100;
// A script file is at most this long (1 MiB).
inline constexpr std::size_t MAX_SCRIPT_BYTES = 1 << 20;

// Reads and checks `text` whole; `name` is the file as messages show it. On
// the first fault returns nullopt with "NAME:LINE: what is wrong" in `error`.
std::optional<std::vector<script_step>> parse_script(std::string_view text, std::string_view name, std::string& error);

// Reads the script file (`-`: standard input) and checks it as parse_script
// does; a file that cannot be read is "kvbench: FILE: why".
std::optional<std::vector<script_step>> load_script(const std::string& path, std::string& error);

// True when a run of `steps` writes to the port: a step other than a wait.
bool script_sends(const std::vector<script_step>& steps);

inline constexpr std::uint64_t SWEEP_DEFAULT_NS = 1'000'000'000;

// The sweep of `board` as script text: every sound in catalog order, each
// alone, a pause between them. A pulse or burst is fired; a toggle switched
// on for `dwell_ns` and off again; a value set to its maximum for `dwell_ns`
// and back to 0. `repeat` > 1 wraps it in a repeat block, 0 in `repeat
// forever` (--loop), a pause ending each pass.
std::string sweep_script(int board, std::uint64_t dwell_ns, std::uint64_t pause_ns, std::uint32_t repeat = 1);
// The steps of that sweep: the text read as any script is, so that a sweep
// runs exactly what --print-script prints.
std::vector<script_step> sweep_steps(int board, std::uint64_t dwell_ns, std::uint64_t pause_ns, std::uint32_t repeat = 1);

} // namespace kv
