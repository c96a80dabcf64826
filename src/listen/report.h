// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The listener's report: a table for people, JSON for the step log.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "listen/compare.h"
#include "listen/detector.h"

namespace kv {

// The table printed at the end of a run: one row per sending step, then the
// floor, the margin and the overrun count. `source` names the input.
// With --compare: each listened step's comparison, by its place in r.steps
// (none for a step that is not a sound's: a board's reset).
using step_comparisons = std::vector<std::optional<comparison>>;

std::string report_table(const std::string& source, const listen_result& r, const std::vector<step_mark>& marks,
                         const step_comparisons* compared = nullptr);

// The same as one JSON object for the step log.
nlohmann::ordered_json report_json(const std::string& source, const listen_result& r, const std::vector<step_mark>& marks,
                                   const step_comparisons* compared = nullptr);

// The first step (numbered as in the table) whose window began after the
// capture had ended, if any.
std::optional<std::size_t> first_step_not_captured(const listen_result& r);

// --require-sound fails the run: a pulse or burst step was silent (a step
// too short to measure is not).
bool required_sound_missing(const listen_result& r, const std::vector<step_mark>& marks);
// The steps (numbered as in the table) that fail it.
std::vector<std::size_t> silent_required_steps(const listen_result& r, const std::vector<step_mark>& marks);
// The one line naming them, "" when none.
std::string required_sound_line(const listen_result& r, const std::vector<step_mark>& marks);

// What the table says of the floor: that it moved during the run, or rose
// so high that no sound can clear the margin.
std::vector<std::string> floor_notes(const listen_result& r);

// --require-match fails the run: a step differs from the reference.
bool a_step_differs(const step_comparisons& compared);

} // namespace kv
