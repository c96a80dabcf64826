// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/listener.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>

#include "catalog/catalog.h"
#include "listen/report.h"
#include "listen/spectrogram.h"
#include "process/signals.h"
#include "time/clock.h"
#include "time/units.h"

namespace kv {

namespace {

// Creates (empties) `path` now, so a file that cannot be written is known
// before the run instead of after it.
bool writable(const std::string& path, const char* option, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = std::string("kvbench: ") + option + " " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

// The sound a step played, as its reference takes are filed.
sound_id sound_of(const step_mark& m, const std::pair<int, std::string>& board) {
    return {board.first, board.second, m.key, m.sound, m.action, m.value};
}

// A step's features against its sound's reference takes, which are left in `loaded`.
comparison against_takes(const reference_dir& dir, const sound_id& id, const sound_features& f, unsigned rate, bool with_audio,
                         std::vector<std::string>& errors, std::vector<reference_take>& loaded) {
    loaded = dir.takes(id, rate, with_audio, errors);
    std::vector<sound_features> takes;
    for (const reference_take& t : loaded) takes.push_back(t.features);
    return compare_features(f, takes);
}

// The trace's time up to which `t` holds samples.
std::uint64_t captured_to(const audio_take& t) { return t.samples.empty() ? 0 : t.time_of(t.samples.size()); }

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

std::unique_ptr<listener> listener::open(const listen_settings& s, std::uint64_t origin_ns, rows_so_far rows, std::string& error) {
    // A file's samples are placed on the run's clock, the one its waits keep.
    std::unique_ptr<audio_input> in = open_audio_input(s.input, [] { return sys_clock().now_ns(); }, error);
    if (in == nullptr) return nullptr;
    return open(s, std::move(in), origin_ns, std::move(rows), error);
}

std::unique_ptr<listener> listener::open(const listen_settings& s, std::unique_ptr<audio_input> in, std::uint64_t origin_ns,
                                         rows_so_far rows, std::string& error) {
    if (!s.wav_path.empty() && !writable(s.wav_path, "--wav", error)) return nullptr;
    if (!s.spectrogram_path.empty() && !writable(s.spectrogram_path, "--spectrogram", error)) return nullptr;
    std::optional<reference_dir> compare_with, save_to;
    if (!s.compare_dir.empty() && !(compare_with = reference_dir::open(s.compare_dir, false, "--compare", error))) return nullptr;
    if (!s.save_reference_dir.empty() &&
        !(save_to = reference_dir::open(s.save_reference_dir, true, "--save-reference", error)))
        return nullptr;
    std::unique_ptr<listener> l(new listener(s, std::move(in), origin_ns));
    l->compare_with_ = std::move(compare_with);
    l->save_to_ = std::move(save_to);
    try {
        // A long run's marks, without growing while it runs.
        l->marks_.reserve(1024);
        l->boards_.reserve(1024);
    } catch (const std::bad_alloc&) {
        error = "kvbench: --listen " + s.input + ": no memory to follow the run; raise the limit (ulimit -v)";
        return nullptr;
    }
    if (rows && !l->start_rows(std::move(rows), error)) return nullptr;
    return l;
}

bool listener::start_rows(rows_so_far to, std::string& error) {
    rows_wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (rows_wake_ < 0) {
        error = "kvbench: --listen " + settings_.input + ": cannot make the rows' wake-up: " + std::strerror(errno);
        return false;
    }
    rows_to_ = std::move(to);
    // A stop signal is for the run's thread's waits, never this one.
    const sigset_t set = stop_signals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    try {
        rows_thread_ = std::thread([this] { rows_loop(); });
    } catch (const std::system_error& e) {
        error = "kvbench: --listen " + settings_.input + ": cannot make the rows' thread: " + e.code().message() +
                "; raise the limit (ulimit -v, ulimit -u)";
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error.empty();
}

void listener::start_input() {
    std::string error;
    if (input_->start(origin_, error))
        started_ = true;
    else
        errors_.push_back(error);
}

void listener::run_started(std::uint64_t) {
    if (!input_->from_file()) start_input();
}

listener::~listener() {
    rows_quit_ = true;
    wake_rows();
    if (rows_thread_.joinable()) rows_thread_.join();
    if (rows_wake_ >= 0) close(rows_wake_);
}

void listener::wake_rows() {
    const std::uint64_t one = 1;
    if (rows_wake_ >= 0) (void)!write(rows_wake_, &one, sizeof one);
}

bool listener::woken(int timeout_ms) {
    pollfd p{rows_wake_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    std::uint64_t n = 0;
    return read(rows_wake_, &n, sizeof n) == sizeof n;
}

void listener::rows_loop() {
    // Behind the run where the program has no real-time priority (the
    // executor's is not passed on to a thread made before it had it).
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    std::vector<step_mark> marks;
    std::vector<std::pair<int, std::string>> marks_boards;
    std::uint64_t floor_from = 0;
    std::size_t told = 0;      // the closed windows in the rows last passed on
    step_comparisons compared; // each closed window's, once, as it closed
    bool more = false;         // marks came while the last rows were made
    for (;;) {
        // The last turn takes every mark: none comes after the run's end.
        const bool last = rows_last_;
        if (!last && !more) woken(-1);
        more = false;
        if (rows_quit_) return;
        {
            const std::lock_guard<pi_mutex> lock(rows_m_);
            for (std::size_t i = 0; i < rows_marks_.size(); ++i) {
                marks.push_back(std::move(rows_marks_[i]));
                marks_boards.push_back(std::move(rows_boards_[i]));
            }
            rows_marks_.clear();
            rows_boards_.clear();
            floor_from = rows_floor_from_;
        }
        // Every sending step's window but the last one's has closed.
        const auto open = std::find_if(marks.rbegin(), marks.rend(), [](const step_mark& m) { return m.sends; });
        const std::size_t closed = open == marks.rend() ? 0 : static_cast<std::size_t>(std::count_if(
                                                                  marks.begin(), open.base() - 1, [](const step_mark& m) { return m.sends; }));
        if (closed > told) {
            const std::uint64_t until = open->t_ns;
            std::string report;
            try {
                // The window's last samples come within a device's period; a
                // capture that has stopped short gives what it has. A step
                // passed on meanwhile is taken at the next turn.
                audio_take take = input_->so_far();
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (!last && captured_to(take) < until && std::chrono::steady_clock::now() < give_up) {
                    more = woken(20) || more;
                    if (rows_quit_) return;
                    take = input_->so_far();
                }
                listen_result r = detect(take, marks, settings_.margin_db, floor_from);
                r.steps.resize(std::min(closed, r.steps.size()));
                if (compare_with_) {
                    compared.resize(r.steps.size());
                    std::vector<std::string> unused; // the final report tells them
                    std::vector<reference_take> loaded;
                    for (std::size_t i = told; i < r.steps.size(); ++i) {
                        const step_heard& h = r.steps[i];
                        const step_mark& m = marks[h.mark];
                        if (m.sound.empty() || !h.measured) continue;
                        compared[i] = against_takes(*compare_with_, sound_of(m, marks_boards[h.mark]), step_features(take, r, h),
                                                    take.rate, false, unused, loaded);
                    }
                }
                report = report_json(json_text(take.source), r, marks, compare_with_ ? &compared : nullptr)
                             .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            } catch (const std::bad_alloc&) {
                return; // the capture's memory comes first; the report at the end still comes
            }
            told = closed;
            if (rows_quit_) return;
            rows_to_(std::move(report));
        }
        if (last) return;
    }
}

void listener::note_lateness(const step_record& r) {
    // Each step starts as the one before ends, a wait lasts what it asked,
    // a pulse's or a burst's off comes its hold after its on; what goes
    // beyond was the machine's (a stop, a busy CPU).
    std::uint64_t late = 0;
    if (last_end_ns_ && r.t_start_ns > *last_end_ns_) late += r.t_start_ns - *last_end_ns_;
    std::uint64_t asked = 0, took = 0;
    if (r.action == step_action::wait) {
        asked = r.wait_ns;
        took = r.t_end_ns - r.t_start_ns;
    } else if ((r.action == step_action::pulse || r.action == step_action::burst) && r.t_on_ns && r.t_off_ns && r.sound &&
               r.board >= 0 && static_cast<std::size_t>(r.board) < boards.size()) {
        // A burst's four edges a unit apart, then the hold a unit after the last.
        const std::uint64_t hold = boards[static_cast<std::size_t>(r.board)].sounds[*r.sound].hold;
        asked = (r.action == step_action::pulse ? hold : 5 + hold) * DELAY_UNIT_NS;
        took = *r.t_off_ns - *r.t_on_ns;
    }
    if (took > asked) late += took - asked;
    last_end_ns_ = r.t_end_ns;
    late_ns_ += late;
    if (held_up_at_ == 0 && late_ns_ > HELD_UP_NS) held_up_at_ = marks_.size();
}

void listener::step_done(const step_record& r) {
    step_mark m;
    m.t_ns = r.t_first_write_ns.value_or(r.t_start_ns);
    m.sends = r.t_first_write_ns.has_value();
    m.must_sound = r.action == step_action::pulse || r.action == step_action::burst;
    m.key = r.key;
    m.sound = r.sound_name != nullptr ? r.sound_name : "";
    m.action = step_action_name(r.action);
    m.value = r.value;
    marks_.push_back(std::move(m));
    boards_.push_back({r.board, r.board_name != nullptr ? r.board_name : ""});
    // The floor is measured with every input at 0: after the board's reset,
    // in the lead-in the run waits next. A file's first sample is the
    // lead-in's first.
    if (!started_ && r.action == step_action::init && input_->from_file()) start_input();
    if (!lead_in_seen_ && r.action == step_action::init && started_) {
        lead_in_seen_ = true;
        floor_from_ns_ = r.t_end_ns;
    }
    if (input_->from_file() && lead_in_seen_) note_lateness(r);
    if (rows_thread_.joinable()) {
        step_mark copy = marks_.back();
        std::pair<int, std::string> board = boards_.back();
        {
            const std::lock_guard<pi_mutex> lock(rows_m_);
            rows_marks_.push_back(std::move(copy));
            rows_boards_.push_back(std::move(board));
            rows_floor_from_ = floor_from_ns_;
        }
        wake_rows();
    }
}

void listener::run_ended(std::uint64_t, const run_status& s) {
    // Nothing that grows with the run: the board's reset comes next.
    if (!started_) return;
    input_->stop();
    completed_ = s.end == run_end::done;
    ended_ = true;
}

void listener::analyse() {
    if (rows_thread_.joinable()) {
        rows_last_ = true;
        wake_rows();
        rows_thread_.join();
    }
    if (!ended_) return;
    take_ = input_->finish();
    result_ = detect(take_, marks_, settings_.margin_db, floor_from_ns_);
    analysed_ = true;
    compare_and_save();
    // Names from the command line may be any bytes; a JSON string holds only UTF-8.
    nlohmann::ordered_json j = report_json(json_text(take_.source), result_, marks_, compare_with_ ? &compared_ : nullptr);
    // Where the input's first sample and the lead-in fall on the trace's clock.
    j["listen_start"] = static_cast<double>(take_.time_of(0)) / 1e9;
    j["lead_in_start"] = static_cast<double>(floor_from_ns_) / 1e9;
    if (held_up_at_ != 0) {
        j["held_up_ms"] = static_cast<double>(late_ns_) / 1e6;
        j["held_up_step"] = held_up_at_;
    }
    if (!settings_.wav_path.empty()) {
        std::string error;
        wav_written_ = write_wav(settings_.wav_path, take_, error);
        if (wav_written_) {
            j["wav"] = json_text(settings_.wav_path);
            j["wav_start"] = static_cast<double>(take_.time_of(0)) / 1e9;
        } else {
            errors_.push_back(error);
        }
    }
    if (!settings_.spectrogram_path.empty()) {
        std::string error;
        if (!write_spectrogram(settings_.spectrogram_path, take_, result_, marks_, error,
                               spectrogram_options{settings_.log_frequency, under_steps()}))
            errors_.push_back(error);
    }
    report_line_ = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (log_ != nullptr) log_->record(report_line_);
}

listener::drawn_take listener::drawn_take_of(const step_heard& h, const reference_take& t) const {
    // From the step's write, as the step is drawn: the take's WAV starts at
    // its onset, so the onset's time of silence goes first; cut at the end
    // of the step's window.
    drawn_take d{h.mark, {}, "ref"};
    d.take.rate = take_.rate;
    const std::size_t lead = static_cast<std::size_t>(std::lround(t.features.onset_ms * take_.rate / 1000.0));
    const std::size_t room = h.last - h.first;
    d.take.samples.assign(std::min(lead, room), 0);
    d.take.samples.insert(d.take.samples.end(), t.audio.begin(),
                          t.audio.begin() + static_cast<std::ptrdiff_t>(std::min(t.audio.size(), room - d.take.samples.size())));
    return d;
}

std::vector<spectrogram_extra> listener::under_steps() const {
    std::vector<spectrogram_extra> v;
    for (const drawn_take& d : drawn_) v.push_back({d.mark, &d.take, d.label});
    return v;
}

void listener::compare_and_save() {
    if (!compare_with_ && !save_to_) return;
    compared_.assign(result_.steps.size(), std::nullopt);
    for (std::size_t i = 0; i < result_.steps.size(); ++i) {
        const step_heard& h = result_.steps[i];
        const step_mark& m = marks_[h.mark];
        // A board's reset is no sound's; a window shorter than a frame was not
        // measured; a stopped run's last window is cut short.
        if (m.sound.empty() || !h.measured || (!completed_ && i + 1 == result_.steps.size())) continue;
        const sound_id id = sound_of(m, boards_[h.mark]);
        const sound_features f = step_features(take_, result_, h);
        // Compared before it is saved: with one folder for both, a step
        // is held against the takes of earlier runs.
        if (compare_with_) {
            const bool draw = !settings_.spectrogram_path.empty();
            std::vector<reference_take> loaded;
            compared_[i] = against_takes(*compare_with_, id, f, take_.rate, draw, errors_, loaded);
            // The first take that sounds; a silent one would add only its label.
            const auto sounding = std::find_if(loaded.begin(), loaded.end(), [](const reference_take& t) { return t.features.heard; });
            if (draw && sounding != loaded.end()) drawn_.push_back(drawn_take_of(h, *sounding));
        }
        if (save_to_) {
            const std::size_t onset =
                f.heard ? std::min(h.last, h.first + static_cast<std::size_t>(std::lround(f.onset_ms * take_.rate / 1000.0))) : h.first;
            std::string error;
            if (save_to_->add_take(id, std::span<const std::int16_t>(take_.samples).subspan(onset, h.last - onset), take_.rate, f,
                                   error)) {
                ++saved_;
            } else {
                errors_.push_back(error); // once: the next take would fail the same way
                save_to_.reset();
            }
        }
    }
}

int listener::report(std::FILE* out) const {
    if (analysed_) {
        std::fputs(report_table(take_.source, result_, marks_, compare_with_ ? &compared_ : nullptr).c_str(), out);
        if (saved_ != 0)
            std::fprintf(out, "Saved %zu reference take(s) in %s.\n", saved_, settings_.save_reference_dir.c_str());
        if (wav_written_)
            std::fprintf(out, "The capture is in %s; its first sample is at %.6f s on the trace's clock.\n",
                         settings_.wav_path.c_str(), static_cast<double>(take_.time_of(0)) / 1e9);
    }
    std::fflush(out);
    for (const std::string& e : errors_) std::fprintf(stderr, "%s\n", e.c_str());
    // The verdicts stand; the reader learns which steps a late run moved off the file.
    if (analysed_ && held_up_at_ != 0)
        std::fprintf(stderr,
                     "kvbench: --listen %s: the run was held up %.0f ms by step %zu (a stopped or busy machine), so the "
                     "file's sounds no longer fall where the steps from there expect them; run it again on a quieter "
                     "machine, or with --fast\n",
                     take_.source.c_str(), static_cast<double>(late_ns_) / 1e6, held_up_at_);
    // A completed run waited out its tail, so every step's window began
    // before the capture ended unless the file ran out or the device stopped.
    if (analysed_ && completed_) {
        if (const std::optional<std::size_t> step = first_step_not_captured(result_)) {
            std::fprintf(stderr,
                         "kvbench: --listen %s: the capture ended before step %zu, so the steps from there were not listened "
                         "to; replay a WAV as long as the run, or check the capture device\n",
                         take_.source.c_str(), *step);
            return 1;
        }
    }
    if (!errors_.empty()) return 1;
    if (analysed_ && settings_.require_sound && required_sound_missing(result_, marks_)) {
        std::fprintf(stderr, "%s\n", required_sound_line(result_, marks_).c_str());
        return 3;
    }
    if (analysed_ && settings_.require_match && a_step_differs(compared_)) return 4;
    return 0;
}

sweep_listener::~sweep_listener() {
    current_.reset();
    if (dir_.empty()) return;
    for (const std::string& f : made_) std::remove(f.c_str());
    std::remove(dir_.c_str());
}

listener* sweep_listener::begin(rows_so_far rows, std::string& error) {
    current_.reset();
    listen_settings s = settings_;
    if ((s.wav_path.empty() || s.spectrogram_path.empty()) && !private_dir(error)) return nullptr;
    wav_private_ = s.wav_path.empty();
    if (wav_private_) s.wav_path = private_file("capture.wav");
    if (s.spectrogram_path.empty()) s.spectrogram_path = private_file("spectrogram.png");
    current_ = listener::open(s, origin_, std::move(rows), error);
    if (current_ == nullptr) return nullptr;
    wav_ = s.wav_path;
    png_ = s.spectrogram_path;
    return current_.get();
}

listened_sweep sweep_listener::end() {
    listened_sweep h;
    if (current_ == nullptr) return h;
    current_->analyse();
    h.report = current_->report_line();
    if (!h.report.empty() && wav_private_) {
        // The private file goes at the end: the capture is the download's capture.wav.
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(h.report, nullptr, false);
        if (j.is_object()) {
            j.erase("wav");
            h.report = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
    }
    if (!h.report.empty() && log_ != nullptr) log_->record(h.report);
    h.errors = current_->errors();
    if (!h.report.empty()) {
        h.wav = read_whole(wav_);
        h.png = read_whole(png_);
    }
    current_.reset();
    return h;
}

bool sweep_listener::private_dir(std::string& error) {
    if (!dir_.empty()) return true;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvbench-listen-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        error = "kvbench: --listen: cannot make a folder for the capture in " + templ.substr(0, templ.rfind('/')) + ": " +
                std::strerror(errno) + "; set TMPDIR to a writable folder";
        return false;
    }
    dir_ = templ;
    return true;
}

std::string sweep_listener::private_file(const char* name) {
    std::string f = dir_ + "/" + name;
    if (std::find(made_.begin(), made_.end(), f) == made_.end()) made_.push_back(f);
    return f;
}

} // namespace kv
