// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The step log: JSON Lines, one object per step and a last one for the end.
#include <cstdio>
#include <optional>
#include <string>

#include "exerciser/step_observer.h"

namespace kv {

// Writes to `out` (a --log file, or standard output without a terminal),
// each line flushed as it is written. A write that fails is kept for error().
class step_log final : public step_observer {
public:
    explicit step_log(std::FILE* out) : out_(out) {}
    void run_started(std::uint64_t t_ns) override;
    void step_done(const step_record& r) override;
    // Keeps the run's end for close(): what follows it (the listening check,
    // a recording found incomplete) may still change the exit status.
    void run_ended(std::uint64_t t_ns, const run_status& s) override;
    // Writes the last line, with the program's exit status; once, and only
    // after run_ended.
    void close(int exit_code);
    // Another observer's record (JSON text) as a line of its own.
    void record(const std::string& json_text) { line(json_text); }
    // True once a line could not be written whole.
    bool failed() const { return failed_; }

private:
    void line(const std::string& text);
    std::FILE* out_;
    bool failed_ = false;
    std::optional<std::uint64_t> end_t_ns_;
    run_status end_;
};

} // namespace kv
