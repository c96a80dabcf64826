// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A step log read back, line by line.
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

} // namespace e2e
