// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/report.h"

#include <cmath>
#include <cstdio>

namespace kv {

namespace {

double round1(double v) { return std::round(v * 10.0) / 10.0; }

} // namespace

std::string report_table(const std::string& source, const listen_result& r, const std::vector<step_mark>& marks) {
    // The source outside the buffer: a long wav:PATH would cut the line short.
    std::string out = "Listened on " + source;
    char line[200];
    std::snprintf(line, sizeof line, " at %u Hz: floor %.1f dBFS from a %.2f s lead-in, margin %g dB, %llu overrun(s)\n",
                  r.rate, r.floor_dbfs, r.lead_in_s, r.margin_db, static_cast<unsigned long long>(r.overruns));
    out += line;
    out += "step  key  sound               action  peak dBFS  above floor  onset ms  result\n";
    std::string clipped;
    for (const step_heard& h : r.steps) {
        const step_mark& m = marks[h.mark];
        std::snprintf(line, sizeof line, "%4zu  %3c  %-18.18s  %-6s  ", h.mark + 1, m.key != 0 ? m.key : '-',
                      m.sound.empty() ? "(board)" : m.sound.c_str(), m.action.c_str());
        out += line;
        if (!h.captured) {
            std::snprintf(line, sizeof line, "%9s  %11s  %8s  %s\n", "-", "-", "-", "no audio");
            out += line;
            continue;
        }
        char onset[16] = "-";
        if (h.onset_ms) std::snprintf(onset, sizeof onset, "%.0f", *h.onset_ms);
        std::snprintf(line, sizeof line, "%9.1f  %11.1f  %8s  %s\n", h.peak_dbfs, h.above_floor_db, onset,
                      h.heard ? "heard" : "silent");
        out += line;
        if (h.clipped != 0) clipped += (clipped.empty() ? "" : ", ") + std::to_string(h.mark + 1);
    }
    if (r.out_of_memory)
        out += "The capture ended early: no memory for more samples (real-time scheduling locks memory: raise ulimit -l).\n";
    if (r.lead_in_s < 0.1)
        out += "No quiet lead-in before the first step: the floor is not measured and every level counts as heard.\n";
    if (!clipped.empty())
        out += "Clipped at full scale in step(s) " + clipped + ": attenuate the input (see README, wiring the audio input).\n";
    return out;
}

nlohmann::ordered_json report_json(const std::string& source, const listen_result& r, const std::vector<step_mark>& marks) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const step_heard& h : r.steps) {
        const step_mark& m = marks[h.mark];
        nlohmann::ordered_json s = {
            {"step", h.mark + 1},
            {"key", m.key != 0 ? std::string(1, m.key) : std::string()},
            {"sound", m.sound},
            {"action", m.action},
            {"peak_dbfs", h.captured ? nlohmann::ordered_json(round1(h.peak_dbfs)) : nlohmann::ordered_json(nullptr)},
            {"above_floor_db", h.captured ? nlohmann::ordered_json(round1(h.above_floor_db)) : nlohmann::ordered_json(nullptr)},
            {"onset_ms", h.onset_ms ? nlohmann::ordered_json(std::lround(*h.onset_ms)) : nlohmann::ordered_json(nullptr)},
            {"result", h.heard ? "heard" : h.captured ? "silent" : "no audio"},
            {"clipped_samples", h.clipped},
        };
        steps.push_back(std::move(s));
    }
    return {
        {"listen", source},
        {"rate", r.rate},
        {"floor_dbfs", round1(r.floor_dbfs)},
        {"lead_in_s", std::round(r.lead_in_s * 100.0) / 100.0},
        {"margin_db", r.margin_db},
        {"overruns", r.overruns},
        {"out_of_memory", r.out_of_memory},
        {"steps", std::move(steps)},
    };
}

std::optional<std::size_t> first_step_not_captured(const listen_result& r) {
    for (const step_heard& h : r.steps)
        if (!h.captured) return h.mark + 1;
    return std::nullopt;
}

bool required_sound_missing(const listen_result& r, const std::vector<step_mark>& marks) {
    for (const step_heard& h : r.steps)
        if (marks[h.mark].must_sound && !h.heard) return true;
    return false;
}

} // namespace kv
