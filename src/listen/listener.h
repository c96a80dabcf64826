// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The listener: --listen with a run, an observer of its steps. It keeps each
// step's window and nothing else while the run goes on (the lead-in after the
// board's first reset and the tail after the last step are wait steps the
// run makes); once the board is reset, the report, the WAV and the
// spectrogram. A served run gets a fresh listener for each sweep a page
// starts from its sweep_listener.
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

#include "exerciser/step_log.h"
#include "exerciser/step_observer.h"
#include "listen/capture.h"
#include "listen/detector.h"
#include "listen/pi_mutex.h"
#include "listen/reference.h"
#include "listen/report.h"
#include "listen/spectrogram.h"

namespace kv {

struct listen_settings {
    std::string input;            // --listen DEVICE or wav:FILE
    double margin_db = DEFAULT_MARGIN_DB;
    std::uint64_t lead_in_ns = 1'000'000'000; // the lead-in's and the tail's length
    std::string wav_path;         // --wav
    std::string spectrogram_path; // --spectrogram
    bool require_sound = false;
    std::string save_reference_dir; // --save-reference
    std::string compare_dir;        // --compare
    bool require_match = false;
    bool log_frequency = false;   // --frequency-axis log
};

// The report's rows known while the run goes on: a report (report_json's
// object) whose steps are those whose windows have closed. Called on a
// thread of the listener's, never the run's.
using rows_so_far = std::function<void(std::string report)>;

// A run held up by more than this (a stopped or starved process) has its
// later steps off a replayed file's sounds.
inline constexpr std::uint64_t HELD_UP_NS = 20'000'000;

class listener final : public step_observer {
public:
    ~listener() override;
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Opens the input and makes sure the output files can be written, and
    // makes every thread and buffer listening needs, before anything is sent.
    // `rows` (may be empty) gets the rows so far each time a sending step's
    // window closes. nullptr with a one-line `error`. `origin_ns` is the
    // trace's origin.
    static std::unique_ptr<listener> open(const listen_settings& s, std::uint64_t origin_ns, rows_so_far rows, std::string& error);
    // The same with the input opened already (`s.input` only names it).
    static std::unique_ptr<listener> open(const listen_settings& s, std::unique_ptr<audio_input> in, std::uint64_t origin_ns,
                                          rows_so_far rows, std::string& error);
    // The step log that gets the report as one more line.
    void log_to(step_log* log) { log_ = log; }

    // None of these waits: a device's capture starts with the run, a file's
    // at the board's first reset (its first sample is the lead-in's first);
    // a step's window is kept; at the end the capture stops where it is.
    void run_started(std::uint64_t t_ns) override;
    void step_done(const step_record& r) override;
    void run_ended(std::uint64_t t_ns, const run_status& s) override;
    // Once the board is reset and the recordings are complete: the rows of
    // every closed window passed on, then the capture handed over and
    // analysed, the log line and the files written.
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
    listener(const listen_settings& s, std::unique_ptr<audio_input> in, std::uint64_t origin_ns)
        : settings_(s), input_(std::move(in)), origin_(origin_ns) {}
    bool start_rows(rows_so_far to, std::string& error);
    // Compares and saves each sound's step, as the options ask.
    void compare_and_save();
    void start_input();
    // A replayed file follows the steps only while the run keeps to its
    // schedule: how late each step came, summed.
    void note_lateness(const step_record& r);

    // The rows thread, and its wake-up: the run's thread never waits for it.
    void rows_loop();
    void wake_rows();
    bool woken(int timeout_ms);

    listen_settings settings_;
    std::unique_ptr<audio_input> input_;
    std::uint64_t origin_;
    step_log* log_ = nullptr;
    bool started_ = false;
    bool lead_in_seen_ = false;
    std::uint64_t floor_from_ns_ = 0;
    std::vector<step_mark> marks_;
    std::vector<std::pair<int, std::string>> boards_; // each mark's board and its name, for its takes
    // A replay's schedule: the end of the step before, the lateness so far,
    // and the step (from 1) where it first passed HELD_UP_NS.
    std::optional<std::uint64_t> last_end_ns_;
    std::uint64_t late_ns_ = 0;
    std::size_t held_up_at_ = 0;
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
    bool ended_ = false;
    bool analysed_ = false;
    bool wav_written_ = false;
    bool completed_ = false; // the run was not stopped
    std::vector<std::string> errors_;
    std::string report_line_;

    // The rows so far: the marks the run has passed on, under rows_m_.
    rows_so_far rows_to_;
    pi_mutex rows_m_;
    std::vector<step_mark> rows_marks_;
    std::vector<std::pair<int, std::string>> rows_boards_;
    std::uint64_t rows_floor_from_ = 0;
    std::atomic<bool> rows_last_{false}; // the run is over: pass on what is closed, then end
    std::atomic<bool> rows_quit_{false};
    int rows_wake_ = -1; // an eventfd
    std::thread rows_thread_;
};

// What a listened sweep gave: the report (a JSON object's text, empty when
// nothing was captured), its errors, and the capture and its picture.
struct listened_sweep {
    std::string report;
    std::vector<std::string> errors;
    std::string wav, png;
};

// Listens to each sweep a page starts: a fresh listener each, then the
// report, the WAV and the spectrogram. Without --wav or --spectrogram these
// go to a private folder of its own, removed at the end; the pages get them
// from memory.
class sweep_listener {
public:
    sweep_listener(listen_settings s, std::uint64_t origin_ns, step_log* log) : settings_(std::move(s)), origin_(origin_ns), log_(log) {}
    ~sweep_listener();
    sweep_listener(const sweep_listener&) = delete;
    sweep_listener& operator=(const sweep_listener&) = delete;

    // Before the sweep's first step: the listener of its steps, or nullptr
    // with a one-line `error` (the sweep is then refused). `rows` gets the
    // report so far each time a sending step's window closes, until end().
    listener* begin(rows_so_far rows, std::string& error);
    // The wait after the board's first reset and after the sweep's last step.
    std::uint64_t lead_in_ns() const { return settings_.lead_in_ns; }
    // After the sweep's run_ended, the board silent: the analysis.
    listened_sweep end();

private:
    bool private_dir(std::string& error);
    std::string private_file(const char* name);

    listen_settings settings_;
    std::uint64_t origin_;
    step_log* log_;
    std::unique_ptr<listener> current_;
    std::string wav_, png_, dir_;
    bool wav_private_ = false;
    std::vector<std::string> made_;
};

} // namespace kv
