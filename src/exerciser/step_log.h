// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The step log: JSON Lines, one object per step and a last one for the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exerciser/step_observer.h"
#include "process/output_queue.h"

namespace kv {

// What a slow reader (a pipe, a terminal) may hold back before it counts as
// stalled (1 MiB: some 6,000 steps' lines). A file takes every line at once.
inline constexpr std::size_t STEP_LOG_BUFFER = 1 << 20;

// Writes to `fd`, which it closes, never waiting for it during the run: what
// the reader does not take at once waits in a buffer. A reader holding back
// more than STEP_LOG_BUFFER bytes, a reader gone or a failed write make the
// log incomplete; during a run that ends the run as a lost output does (a
// stop request with status 1). A stalled reader still gets the whole lines
// held for it and the end line, within close()'s bounded wait. `own`: the open file is the program's alone and
// may stay non-blocking; one shared with others gets its flags back at the end.
class step_log final : public step_observer {
public:
    step_log(int fd, bool own, std::string name);
    ~step_log() override;
    step_log(const step_log&) = delete;
    step_log& operator=(const step_log&) = delete;
    void run_started(std::uint64_t t_ns) override;
    void step_done(const step_record& r) override;
    // Keeps the run's end for close(): what follows it (the listening check,
    // a recording found incomplete) may still change the exit status.
    void run_ended(std::uint64_t t_ns, const run_status& s) override;
    // Writes the last line, with the program's exit status (only after
    // run_ended), waits a bounded time for the reader to take what is
    // buffered, and closes the file. Once.
    void close(int exit_code);
    // Another observer's record (JSON text) as a line of its own.
    void record(const std::string& json_text) { line(json_text); }
    // True once a line could not be written whole.
    bool failed() const { return failed_; }
    // "kvbench: the step log NAME is incomplete: why"
    std::string error() const;

private:
    void line(const std::string& text);
    // `keep`: what is held for the reader stays (it was refused more, not gone).
    void fail(const char* why, bool keep = false);
    // Writes out what the file takes now; `wait_ms` > 0: waits that long at
    // most for the rest.
    void write_out(int wait_ms);
    // Closes the file, its flags as they were when it is not the program's own.
    void release();
    int fd_;
    int restore_flags_ = -1;
    std::string name_;
    output_queue out_;
    bool running_ = false;
    bool failed_ = false;
    std::string why_;
    std::optional<std::uint64_t> end_t_ns_;
    run_status end_;
};

// `s` as a JSON string may hold it: bytes that are not UTF-8 (a Latin-1 file
// name) written as the text \xNN.
std::string json_text(std::string_view s);

} // namespace kv
