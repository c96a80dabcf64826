// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/progress.h"

#include <cstdio>

#include "catalog/catalog.h"
#include "console/console.h"
#include "time/units.h"

namespace kv {

namespace {

// A pulse stays on for its hold, a burst for one unit more.
std::uint64_t hold_ns(const script_step& s) {
    // Steps other than a fire, and a fire with no board known (negative index), add no time.
    if (s.kind != step_kind::fire || s.board < 0) return 0;
    const sound_rec& r = boards[static_cast<std::size_t>(s.board)].sounds[s.sound];
    if (r.kind == ACT_PULSE) return r.hold * DELAY_UNIT_NS;
    if (r.kind == ACT_BURST) return (1u + r.hold) * DELAY_UNIT_NS;
    return 0;
}

// `times` is how often the enclosing blocks run this list, multiplied at each level: a wait in a
// block of 3 inside a block of 2 counts as 6 steps and six times its length. An endless block is
// counted once and sets the flag.
void add(script_extent& e, const std::vector<script_step>& steps, std::uint64_t times) {
    for (const script_step& s : steps) {
        if (s.kind == step_kind::repeat) {
            if (s.count == 0) e.endless = true;
            add(e, s.body, times * (s.count == 0 ? 1 : s.count));
            continue;
        }
        e.steps += times;
        e.ns += times * (s.kind == step_kind::wait ? s.wait_ns : hold_ns(s));
    }
}

std::string clock_text(std::uint64_t ns) {
    // Rounded up to whole seconds, so 0:00 appears only when nothing is left: 11.2 s shows as
    // 0:12.
    const std::uint64_t s = (ns + NS_PER_S - 1) / NS_PER_S;
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60), static_cast<unsigned long long>(s % 60));
    return buf;
}

} // namespace

script_extent extent_of(const std::vector<script_step>& steps) {
    script_extent e;
    add(e, steps, 1);
    return e;
}

std::string progress_text(const script_extent& e, std::uint64_t done, std::uint64_t elapsed_ns) {
    // Tested before the totals are used, since an endless block went into them only once.
    if (e.endless) return "Step " + std::to_string(done + 1) + ", until stopped; ESC stops";
    if (done >= e.steps) return "Step " + std::to_string(e.steps) + " of " + std::to_string(e.steps) + ", done";
    // A run may take longer than reckoned; the unsigned difference would then wrap to a huge time,
    // so it stops at zero.
    const std::uint64_t left = e.ns > elapsed_ns ? e.ns - elapsed_ns : 0;
    return "Step " + std::to_string(done + 1) + " of " + std::to_string(e.steps) + ", " + clock_text(left) + " left; ESC stops";
}

void run_progress::run_started(std::uint64_t t_ns) {
    start_ns_ = t_ns;
    draw(t_ns);
}

// `done_` counts finished steps, so the text drawn here already names the step that comes next.
void run_progress::step_done(const step_record& r) {
    ++done_;
    draw(r.t_end_ns);
}

void run_progress::draw(std::uint64_t now_ns) {
    // Where the cursor was, for the prompt's echo.
    const int col = con_col(), row = con_row();
    const std::string text = progress_text(extent_, done_, now_ns - start_ns_);
    con_goto(1, PROGRESS_ROW);
    // The text's length varies, and a shorter one would leave the ends of the last one standing.
    con_clear_eol();
    // Centred on 80 columns counted from 1: a text of 40 characters starts at column 21.
    con_goto(static_cast<int>(80 - text.size()) / 2 + 1, PROGRESS_ROW);
    con_puts(text.c_str());
    con_goto(col, row);
}

} // namespace kv
