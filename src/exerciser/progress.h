// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A sweep on the board screen: which step of how many, the time left, and
// that ESC stops it, on a row the board screen leaves free.
#include <cstdint>
#include <string>
#include <vector>

#include "exerciser/script.h"
#include "exerciser/step_observer.h"

namespace kv {

// What a run of `steps` amounts to: its steps, a block's counted each time
// through, and how long its waits and holds last. A block run until stopped
// makes it endless.
struct script_extent {
    std::uint64_t steps = 0;
    std::uint64_t ns = 0;
    bool endless = false;
};
script_extent extent_of(const std::vector<script_step>& steps);

// The progress line after `done` steps, `elapsed_ns` into the run:
// "Step 3 of 17, 0:12 left; ESC stops".
std::string progress_text(const script_extent& e, std::uint64_t done, std::uint64_t elapsed_ns);

// The row of the board screen it is drawn on.
inline constexpr int PROGRESS_ROW = 24;

class run_progress final : public step_observer {
public:
    explicit run_progress(const std::vector<script_step>& steps) : extent_(extent_of(steps)) {}
    void run_started(std::uint64_t t_ns) override;
    void step_done(const step_record& r) override;
    void run_ended(std::uint64_t, const run_status&) override {}

private:
    void draw(std::uint64_t now_ns);
    script_extent extent_;
    std::uint64_t start_ns_ = 0;
    std::uint64_t done_ = 0;
};

} // namespace kv
