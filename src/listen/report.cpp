// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kv {

namespace {

// Halves go away from zero: -47.25 becomes -47.3. report_json uses it for its levels and hum
// frequencies; the table leaves rounding to printf.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// The order of the tests decides the word: a step without audio is "no audio" whatever its other
// flags say, and `heard` counts only once the step was measured.
const char* result_of(const step_heard& h) {
    if (!h.captured) return "no audio";
    if (!h.measured) return "not measured";
    return h.heard ? "heard" : "silent";
}

// Step numbers as runs ("3-9, 12"), at most LISTED_RUNS of them: a long
// loop's line stays short, however many steps it names.
constexpr std::size_t LISTED_RUNS = 20;
// Expects ascending step numbers, since a run grows only while the next entry is exactly one
// higher. {3, 4, 7, 8, 9} gives "3, 4, 7-9"; an empty list gives "".
std::string numbers(const std::vector<std::size_t>& steps) {
    std::string s;
    std::size_t runs = 0, shown = 0;
    for (std::size_t i = 0; i < steps.size();) {
        std::size_t j = i;
        while (j + 1 < steps.size() && steps[j + 1] == steps[j] + 1) ++j;
        // Runs past the limit are still walked but add no text, so `shown` stays at the number of
        // steps the printed runs cover.
        if (runs++ < LISTED_RUNS) {
            s += (s.empty() ? "" : ", ") + std::to_string(steps[i]);
            // Two neighbours are written "3, 4"; the dash starts at three, "3-5".
            if (j > i) s += (j == i + 1 ? ", " : "-") + std::to_string(steps[j]);
            shown = j + 1;
        }
        i = j + 1;
    }
    // Counted in steps, not runs: 25 steps with gaps between them list 20 and end in " and 5 more
    // (25 in all)".
    if (shown < steps.size())
        s += " and " + std::to_string(steps.size() - shown) + " more (" + std::to_string(steps.size()) + " in all)";
    return s;
}

std::string hum_list(const std::vector<double>& hz) {
    std::string s;
    char f[32];
    for (double v : hz) {
        std::snprintf(f, sizeof f, "%.0f", v);
        s += (s.empty() ? "" : ", ") + std::string(f);
    }
    return s;
}

// The comparison as a table of its own, so that the listening table keeps
// its width: each compared step, its verdict, then one reason a line.
std::string comparison_table(const listen_result& r, const std::vector<step_mark>& marks, const step_comparisons& compared) {
    // Rows are gathered apart because the totals line printed above them is known only after the
    // loop.
    std::string rows;
    std::size_t matched = 0, differed = 0, unreferenced = 0;
    char line[200];
    // `compared` runs parallel to r.steps, not to `marks`; the shorter of the two ends the loop.
    for (std::size_t i = 0; i < r.steps.size() && i < compared.size(); ++i) {
        // An empty entry is a step with nothing to compare: it gets no row and enters none of the
        // three totals.
        if (!compared[i]) continue;
        const comparison& c = *compared[i];
        const step_mark& m = marks[r.steps[i].mark];
        // The conditional picks the counter itself, and the increment applies to it. Any verdict
        // other than a match or a difference counts as having no reference.
        ++(c.result == verdict::matches ? matched : c.result == verdict::differs ? differed : unreferenced);
        // "%-18.18s" both pads and cuts the sound's name at 18 characters, so a long name cannot
        // push the later columns out of line.
        std::snprintf(line, sizeof line, "%4zu  %3c  %-18.18s  %-6s  %5zu  %s\n", r.steps[i].mark + 1, m.key != 0 ? m.key : '-',
                      m.sound.c_str(), m.action.c_str(), c.takes, verdict_name(c.result));
        rows += line;
        // Reasons are appended directly, not through `line`, so their length is not bound by its
        // 200 bytes.
        for (const difference& d : c.reasons) rows += "        - " + d.text + "\n";
    }
    std::snprintf(line, sizeof line, "Compared with the reference: %zu match, %zu differ, %zu with no reference.\n", matched, differed,
                  unreferenced);
    return line + std::string("step  key  sound               action  takes  reference\n") + rows;
}

} // namespace

std::string report_table(const std::string& source, const listen_result& r, const std::vector<step_mark>& marks,
                         const step_comparisons* compared) {
    // The source outside the buffer: a long wav:PATH would cut the line short.
    std::string out = "Listened on " + source;
    char line[200];
    // The channel index counts from 0 and is printed from 1, here and in the JSON.
    if (r.channels > 1) {
        std::snprintf(line, sizeof line, ", channel %u of %u (the louder)", r.channel + 1, r.channels);
        out += line;
    }
    std::snprintf(line, sizeof line, " at %u Hz: floor %.1f dBFS from a %.2f s lead-in, margin %g dB, %llu overrun(s)\n",
                  r.rate, r.floor_dbfs, r.lead_in_s, r.margin_db, static_cast<unsigned long long>(r.overruns));
    out += line;
    out += "step  key  sound               action  peak dBFS  above floor  onset ms  result\n";
    // Collected while the rows are written, for the notes under the table.
    std::vector<std::size_t> clipped, short_windows;
    for (const step_heard& h : r.steps) {
        // A step's place in r.steps is not its number: `mark` is its index in `marks` and must be
        // valid there. Printed numbers are `mark` + 1.
        const step_mark& m = marks[h.mark];
        // A zero key must become '-': "%3c" would write a null character, and appending `line` as
        // a C string would stop there and lose the rest of the row.
        std::snprintf(line, sizeof line, "%4zu  %3c  %-18.18s  %-6s  ", h.mark + 1, m.key != 0 ? m.key : '-',
                      m.sound.empty() ? "(board)" : m.sound.c_str(), m.action.c_str());
        out += line;
        // Levels of an unmeasured step mean nothing, so dashes of the same widths take their
        // place.
        if (!h.measured) {
            std::snprintf(line, sizeof line, "%9s  %11s  %8s  %s\n", "-", "-", "-", result_of(h));
            out += line;
            // Only steps that have audio are listed as too short; the others already read "no
            // audio".
            if (h.captured) short_windows.push_back(h.mark + 1);
            continue;
        }
        // A measured step may have no onset; it then keeps the dash.
        char onset[16] = "-";
        if (h.onset_ms) std::snprintf(onset, sizeof onset, "%.0f", *h.onset_ms);
        std::snprintf(line, sizeof line, "%9.1f  %11.1f  %8s  %s\n", h.peak_dbfs, h.above_floor_db, onset, result_of(h));
        out += line;
        if (h.clipped != 0) clipped.push_back(h.mark + 1);
    }
    if (r.out_of_memory)
        out += "The capture ended early: no memory for more samples (real-time scheduling locks memory: raise ulimit -l).\n";
    // floor_notes tests the same 0.1 s and stays quiet below it, so this line is not joined by
    // notes about a floor that was never measured. Change both together.
    if (r.lead_in_s < 0.1)
        out += "No quiet lead-in before the first step: the floor is not measured and every level counts as heard.\n";
    if (!clipped.empty())
        out += "Clipped at full scale in step(s) " + numbers(clipped) + ": attenuate the input (see doc/listen.md, wiring the audio input).\n";
    if (!short_windows.empty())
        out += "Not measured: step(s) " + numbers(short_windows) + " lasted less than one 10 ms frame before the next step.\n";
    if (!r.hum_hz.empty())
        out += "Mains hum (" + hum_list(r.hum_hz) + " Hz) is left out of the levels.\n";
    for (const std::string& n : floor_notes(r)) out += n + "\n";
    if (compared != nullptr) out += comparison_table(r, marks, *compared);
    return out;
}

nlohmann::ordered_json report_json(const std::string& source, const listen_result& r, const std::vector<step_mark>& marks,
                                   const step_comparisons* compared) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
        const step_heard& h = r.steps[i];
        const step_mark& m = marks[h.mark];
        // Unmeasured levels are null, since a 0 would read as a full-scale level. Both branches
        // are wrapped in the JSON type because a conditional needs one common type.
        nlohmann::ordered_json s = {
            {"step", h.mark + 1},
            {"key", m.key != 0 ? std::string(1, m.key) : std::string()},
            {"sound", m.sound},
            {"action", m.action},
            {"floor_dbfs", h.measured ? nlohmann::ordered_json(round1(h.floor_dbfs)) : nlohmann::ordered_json(nullptr)},
            {"peak_dbfs", h.measured ? nlohmann::ordered_json(round1(h.peak_dbfs)) : nlohmann::ordered_json(nullptr)},
            {"above_floor_db", h.measured ? nlohmann::ordered_json(round1(h.above_floor_db)) : nlohmann::ordered_json(nullptr)},
            {"onset_ms", h.onset_ms ? nlohmann::ordered_json(std::lround(*h.onset_ms)) : nlohmann::ordered_json(nullptr)},
            {"result", result_of(h)},
            {"clipped_samples", h.clipped},
        };
        // Without a comparison the three reference fields are left out altogether, not set to
        // null.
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
    nlohmann::ordered_json hum = nlohmann::ordered_json::array();
    for (double f : r.hum_hz) hum.push_back(round1(f));
    // Levels are rounded to one decimal and the lead-in to two, so 1.234 s is stored as 1.23.
    return {
        {"listen", source},
        {"rate", r.rate},
        {"channels", r.channels},
        {"channel", r.channel + 1},
        {"floor_dbfs", round1(r.floor_dbfs)},
        {"lead_in_s", std::round(r.lead_in_s * 100.0) / 100.0},
        {"margin_db", r.margin_db},
        {"mains_hz", r.mains_hz},
        {"hum_hz", hum},
        {"overruns", r.overruns},
        {"out_of_memory", r.out_of_memory},
        {"steps", std::move(steps)},
    };
}

// Takes the first match in r.steps order; nullopt also when there are no steps.
std::optional<std::size_t> first_step_not_captured(const listen_result& r) {
    for (const step_heard& h : r.steps)
        if (!h.captured) return h.mark + 1;
    return std::nullopt;
}

std::vector<std::string> floor_notes(const listen_result& r) {
    std::vector<std::string> notes;
    const step_heard* low = nullptr;
    const step_heard* high = nullptr;
    for (const step_heard& h : r.steps) {
        if (!h.measured) continue;
        // Strict comparisons keep the earliest step when several share the same extreme floor.
        if (low == nullptr || h.floor_dbfs < low->floor_dbfs) low = &h;
        if (high == nullptr || h.floor_dbfs > high->floor_dbfs) high = &h;
    }
    // `low` and `high` are set together by the first measured step, so testing one covers both.
    if (high == nullptr || r.lead_in_s < 0.1) return notes;
    char line[240];
    for (const step_heard* h : {high, low}) {
        // The sign picks the wording: from a lead-in floor of -60 dBFS, a step at -48 gives +12,
        // "rose"; one at -72 gives -12, "fell".
        const double moved = h->floor_dbfs - r.floor_dbfs;
        if (std::abs(moved) < FLOOR_DRIFT_DB) continue;
        std::snprintf(line, sizeof line,
                      "The floor %s from %.1f to %.1f dBFS by step %zu: each step is measured against the floor before it; "
                      "look for noise that %s.",
                      moved > 0 ? "rose" : "fell", r.floor_dbfs, h->floor_dbfs, h->mark + 1,
                      moved > 0 ? "came up during the run" : "was there in the lead-in only");
        notes.push_back(line);
    }
    // A full-scale sine is 0 dBFS: no sound is louder.
    if (high->floor_dbfs + r.margin_db > 0) {
        // With a 6 dB margin, a floor of -4 dBFS would ask for a sound at +2 dBFS. The highest
        // floor is the one tested because it is the worst case.
        std::snprintf(line, sizeof line,
                      "The floor reached %.1f dBFS by step %zu: no sound can clear the %g dB margin above it; "
                      "lower the capture level or the noise, or the margin.",
                      high->floor_dbfs, high->mark + 1, r.margin_db);
        notes.push_back(line);
    }
    return notes;
}

// The single test behind --require-sound: required_sound_missing and required_sound_line both
// build on it, so the verdict and the message name the same steps.
std::vector<std::size_t> silent_required_steps(const listen_result& r, const std::vector<step_mark>& marks) {
    std::vector<std::size_t> steps;
    for (const step_heard& h : r.steps)
        if (marks[h.mark].must_sound && h.measured && !h.heard) steps.push_back(h.mark + 1);
    return steps;
}

bool required_sound_missing(const listen_result& r, const std::vector<step_mark>& marks) {
    return !silent_required_steps(r, marks).empty();
}

std::string required_sound_line(const listen_result& r, const std::vector<step_mark>& marks) {
    std::string s;
    for (const std::size_t n : silent_required_steps(r, marks)) {
        // The list holds numbers counted from 1, so one is taken off to index `marks`.
        const step_mark& m = marks[n - 1];
        s += (s.empty() ? "" : ", ") + std::to_string(n) + " (" + std::string(1, m.key != 0 ? m.key : '-') + " " +
             (m.sound.empty() ? m.action : m.sound) + ")";
    }
    // The prefix is added only when a step is named; callers can test for "".
    return s.empty() ? s : "kvbench: --require-sound: no sound after the pulse or burst of step(s) " + s;
}

// Steps without a comparison or without a reference do not count as differing, so an empty list
// gives false.
bool a_step_differs(const step_comparisons& compared) {
    return std::any_of(compared.begin(), compared.end(),
                       [](const std::optional<comparison>& c) { return c && c->result == verdict::differs; });
}

} // namespace kv
