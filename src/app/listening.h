// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --listen with an unattended run: the capture follows the run, with a quiet
// lead-in after the board's first reset and a tail after the last step; at
// the end the report, the WAV and the spectrogram.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/options.h"
#include "exerciser/step_log.h"
#include "exerciser/step_observer.h"
#include "listen/capture.h"
#include "listen/detector.h"
#include "listen/pi_mutex.h"
#include "listen/reference.h"
#include "listen/report.h"
#include "listen/spectrogram.h"
#include "time/timer.h"

namespace kv {

struct listen_settings {
    std::string input;            // --listen DEVICE or wav:FILE
    double margin_db = DEFAULT_MARGIN_DB;
    std::uint64_t lead_in_ns = 1'000'000'000;
    std::string wav_path;         // --wav
    std::string spectrogram_path; // --spectrogram
    bool require_sound = false;
    std::string save_reference_dir; // --save-reference
    std::string compare_dir;        // --compare
    bool require_match = false;
    bool log_frequency = false;   // --frequency-axis log
};

// The listening options as given.
listen_settings listen_settings_from(const options& opt);

// The report's rows known while the run goes on: a report (report_json's
// object) whose steps are those whose windows have closed.
using rows_so_far = std::function<void(std::string report)>;

class listening final : public step_observer {
public:
    ~listening() override;
    listening(const listening&) = delete;
    listening& operator=(const listening&) = delete;

    // Opens the input and makes sure the output files can be written, before
    // anything is sent. nullptr with a one-line `error`. `origin_ns` is the
    // trace's origin.
    static std::unique_ptr<listening> open(const listen_settings& s, std::uint64_t origin_ns, std::string& error);
    // The same with the input opened already (`s.input` only names it).
    static std::unique_ptr<listening> open(const listen_settings& s, std::unique_ptr<audio_input> in, std::uint64_t origin_ns,
                                           std::string& error);
    // The step log that gets the report as one more line.
    void log_to(step_log* log) { log_ = log; }
    // What ends the lead-in and the tail early (the run's watch: ESC and a
    // stop; served, a page's stop too); a stop only when not given.
    void watch_waits(wait_watcher& w) { waits_ = &w; }
    // Before the run: each time a sending step's window closes, `to` gets
    // the rows so far, the capture analysed up to then (the floor and hum as
    // measured by then), on a thread of its own: the run never waits for it.
    void rows_as_it_runs(rows_so_far to);

    // Starts a device's capture (a file's starts with the lead-in).
    void run_started(std::uint64_t t_ns) override;
    // Keeps the step's window; after the first reset of a board, waits the
    // lead-in (ended early, as any wait, by ESC or a stop).
    void step_done(const step_record& r) override;
    // Waits the tail after a completed run and stops the capture. Nothing
    // slow: the board's reset comes next, at once after a stop.
    void run_ended(std::uint64_t t_ns, const run_status& s) override;
    // Once the board is reset and the recordings are complete: analyses the
    // capture, writes the log line and the files.
    void analyse();

    // After the screen is gone: the table on `out`, errors on standard error.
    // Returns 1 when a file could not be written or a reference take read, 3
    // when --require-sound finds a pulse or burst silent, 4 when
    // --require-match finds a step that differs, else 0.
    int report(std::FILE* out) const;
    // After analyse(): the report as the step log's line (empty when nothing
    // was captured), and the errors met so far.
    const std::string& report_line() const { return report_line_; }
    const std::vector<std::string>& errors() const { return errors_; }

private:
    listening(const listen_settings& s, std::unique_ptr<audio_input> in, std::uint64_t origin_ns)
        : settings_(s), input_(std::move(in)), origin_(origin_ns) {}
    // Compares and saves each sound's step, as the options ask.
    void compare_and_save();

    void start_input();
    // The thread of rows_as_it_runs(), and its wake-up: the run's thread
    // never waits for it.
    void hear_so_far();
    void wake_hearing();
    void stop_hearing();
    // Waits until woken, at most `timeout_ms` (-1: no limit); true when woken.
    bool woken(int timeout_ms);

    listen_settings settings_;
    std::unique_ptr<audio_input> input_;
    std::uint64_t origin_;
    step_log* log_ = nullptr;
    wait_watcher* waits_ = nullptr;
    bool started_ = false;
    bool lead_in_done_ = false;
    std::uint64_t floor_from_ns_ = 0;
    std::vector<step_mark> marks_;
    std::vector<std::pair<int, std::string>> boards_; // each mark's board and its name, for its takes
    audio_take take_;
    listen_result result_;
    std::optional<reference_dir> save_to_, compare_with_;
    step_comparisons compared_;
    // With --spectrogram: a reference take of each compared step, drawn under it.
    struct drawn_take {
        std::size_t mark;
        audio_take take;
        std::string label;
    };
    std::vector<drawn_take> drawn_;
    drawn_take drawn_take_of(const step_heard& h, const reference_take& t) const;
    std::vector<spectrogram_extra> under_steps() const;
    std::size_t saved_ = 0;
    bool finished_ = false;
    bool analysed_ = false;
    bool wav_written_ = false;
    bool completed_ = false; // the run was not stopped
    std::vector<std::string> errors_;
    std::string report_line_;

    // rows_as_it_runs(): the marks the run has passed on, under rows_m_.
    rows_so_far rows_to_;
    pi_mutex rows_m_;
    std::vector<step_mark> rows_marks_;
    std::vector<std::pair<int, std::string>> rows_boards_;
    std::uint64_t rows_floor_from_ = 0;
    std::atomic<bool> rows_stop_{false};
    int rows_wake_ = -1; // an eventfd
    std::thread rows_thread_;
};

} // namespace kv
