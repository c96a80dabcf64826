// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kv {

namespace {

double round1(double v) { return std::round(v * 10.0) / 10.0; }

} // namespace

std::string report_table(const std::string& source, const listen_result& r, const std::vector<step_mark>& marks,
                         const step_comparisons* compared) {
    // The source outside the buffer: a long wav:PATH would cut the line short.
    std::string out = "Listened on " + source;
    char line[200];
    std::snprintf(line, sizeof line, " at %u Hz: floor %.1f dBFS from a %.2f s lead-in, margin %g dB, %llu overrun(s)\n",
                  r.rate, r.floor_dbfs, r.lead_in_s, r.margin_db, static_cast<unsigned long long>(r.overruns));
    out += line;
    out += compared != nullptr ? "step  key  sound               action  peak dBFS  above floor  onset ms  result  reference\n"
                               : "step  key  sound               action  peak dBFS  above floor  onset ms  result\n";
    std::string clipped;
    std::size_t matched = 0, differed = 0, unreferenced = 0;
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
        const step_heard& h = r.steps[i];
        const std::optional<comparison>* c = compared != nullptr && i < compared->size() ? &(*compared)[i] : nullptr;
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
        std::snprintf(line, sizeof line, "%9.1f  %11.1f  %8s  %s", h.peak_dbfs, h.above_floor_db, onset,
                      h.heard ? "heard" : "silent");
        out += line;
        if (c != nullptr && c->has_value()) {
            const comparison& v = **c;
            out += std::string(h.heard ? "   " : "  ") + verdict_name(v.result);
            ++(v.result == verdict::matches ? matched : v.result == verdict::differs ? differed : unreferenced);
            // One reason a line under the step, each with its figure.
            for (const difference& d : v.reasons) out += "\n        - " + d.text;
        } else if (compared != nullptr) {
            out += h.heard ? "   -" : "  -";
        }
        out += "\n";
        if (h.clipped != 0) clipped += (clipped.empty() ? "" : ", ") + std::to_string(h.mark + 1);
    }
    if (compared != nullptr) {
        std::snprintf(line, sizeof line, "Compared with the reference: %zu match, %zu differ, %zu with no reference.\n",
                      matched, differed, unreferenced);
        out += line;
    }
    if (r.out_of_memory)
        out += "The capture ended early: no memory for more samples (real-time scheduling locks memory: raise ulimit -l).\n";
    if (r.lead_in_s < 0.1)
        out += "No quiet lead-in before the first step: the floor is not measured and every level counts as heard.\n";
    if (!clipped.empty())
        out += "Clipped at full scale in step(s) " + clipped + ": attenuate the input (see README, wiring the audio input).\n";
    return out;
}

nlohmann::ordered_json report_json(const std::string& source, const listen_result& r, const std::vector<step_mark>& marks,
                                   const step_comparisons* compared) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
        const step_heard& h = r.steps[i];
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
        if (compared != nullptr && i < compared->size() && (*compared)[i]) {
            const comparison& c = *(*compared)[i];
            s["reference"] = verdict_name(c.result);
            s["reference_takes"] = c.takes;
            nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
            for (const difference& d : c.reasons) reasons.push_back(d.text);
            s["reasons"] = std::move(reasons);
        }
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

bool a_step_differs(const step_comparisons& compared) {
    return std::any_of(compared.begin(), compared.end(),
                       [](const std::optional<comparison>& c) { return c && c->result == verdict::differs; });
}

} // namespace kv
