// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A WAV replayed as the capture stands for a board only while the run keeps
// to the schedule the WAV was made for: a board sounds when it is written
// to, a file when its time has come. Each step is timed from the one before
// it, so a run the machine held up (a wait that overran by tens of ms: a
// stalled virtual CPU) has its later steps off the file's sounds, and says
// nothing about the listening. The tests run such a run again.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pty_session.h"

namespace e2e {

// A step log's lines (JSON Lines); none for a missing file.
inline std::vector<nlohmann::json> log_lines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(read_file(path));
    for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
    return lines;
}

// More than this behind the schedule: the run was held up.
inline constexpr double HELD_UP_S = 0.02;

// From a step log that ends with the listening report and the end line: how
// far the latest of the sounds' first steps came behind `start_of(sound)`,
// its time in seconds after the capture's first sample. 0 without a report.
template <class StartOf>
double schedule_slip(const std::vector<nlohmann::json>& lines, StartOf start_of) {
    if (lines.size() < 2 || !lines[lines.size() - 2].contains("listen_start")) return 0;
    const double first_sample = lines[lines.size() - 2]["listen_start"].get<double>();
    double slip = 0;
    std::set<std::string> seen;
    for (const nlohmann::json& l : lines)
        if (l.contains("key") && seen.insert(l["key"].get<std::string>()).second)
            slip = std::max(slip, l["t"].get<double>() - first_sample - start_of(l["key"].get<std::string>()[0] - '0'));
    return slip;
}

} // namespace e2e
