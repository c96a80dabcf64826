// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/capture.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "listen/alsa_pcm.h"
#include "listen/pcm_source.h"
#include "listen/pi_mutex.h"
#include "process/signals.h"

namespace kv {

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {

std::uint64_t frames_to_ns(double frames, unsigned rate) {
    return frames <= 0 ? 0 : static_cast<std::uint64_t>(frames * 1e9 / rate + 0.5);
}

// Where the anchors' neighbours are: the last anchor at or before sample k
// (or the first one), and the one after it if any. A binary search: sample_at's
// own search calls time_of at every step, and a long run has thousands of anchors.
std::size_t segment_of(const std::vector<time_anchor>& a, std::size_t k) {
    const auto after = std::upper_bound(a.begin() + 1, a.end(), k,
                                        [](std::size_t s, const time_anchor& x) { return s < x.sample; });
    return static_cast<std::size_t>(after - a.begin()) - 1;
}

} // namespace

std::uint64_t audio_take::time_of(std::size_t k) const {
    if (anchors.empty() || rate == 0) return 0;
    const std::size_t i = segment_of(anchors, k);
    const time_anchor& a = anchors[i];
    if (i + 1 < anchors.size() && k >= a.sample) {
        const time_anchor& b = anchors[i + 1];
        const double f = static_cast<double>(k - a.sample) / static_cast<double>(b.sample - a.sample);
        return a.t_ns + static_cast<std::uint64_t>(f * static_cast<double>(b.t_ns - a.t_ns) + 0.5);
    }
    const double d = static_cast<double>(k) - static_cast<double>(a.sample);
    if (d >= 0) return a.t_ns + frames_to_ns(d, rate);
    const std::uint64_t back = frames_to_ns(-d, rate);
    return back > a.t_ns ? 0 : a.t_ns - back;
}

std::size_t audio_take::sample_at(std::uint64_t t_ns) const {
    // time_of never decreases with k: binary search over the samples taken.
    std::size_t lo = 0, hi = samples.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (time_of(mid) < t_ns)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

namespace {

// Room for a minute before the vectors have to grow: made at the open, so a
// machine without the memory says so before the board is touched.
constexpr std::size_t RESERVE_SECONDS = 60;
// Anchors from the device's time stamps, this many a second.
constexpr unsigned ANCHORS_PER_SECOND = 2;

// The samples kept per channel until finish() keeps the louder one (a board
// wired to the right channel of a stereo input is heard as well as one on
// the left). Its owner locks it.
class channel_store {
public:
    explicit channel_store(unsigned channels) : chans_(std::max(1u, channels)) {}
    unsigned channels() const { return static_cast<unsigned>(chans_.size()); }

    bool reserve(std::size_t frames) {
        try {
            for (auto& c : chans_) c.reserve(frames);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // Appends `n` interleaved frames, or says no when memory ran out: with
    // real-time scheduling the program's memory is locked, and a memlock
    // limit caps it.
    bool append(const std::int16_t* frames, std::size_t n) {
        if (out_of_memory) return false;
        const std::size_t ch = chans_.size();
        try {
            // push_back grows geometrically; a reserve of the exact size here
            // would copy the whole take on every block.
            for (std::size_t c = 0; c < ch; ++c) {
                std::vector<std::int16_t>& v = chans_[c];
                for (std::size_t i = 0; i < n; ++i) v.push_back(frames[i * ch + c]);
            }
            return true;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return false;
        }
    }
    // Silence up to `n` frames.
    void pad_to(std::size_t n) {
        try {
            for (auto& c : chans_)
                if (c.size() < n) c.resize(n, 0);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    std::size_t taken() const { return chans_.empty() ? 0 : chans_[0].size(); }

    // What is taken so far: `take`'s description (source, rate, channels,
    // anchors) with a copy of the louder channel.
    audio_take copy_of(const audio_take& take) const {
        audio_take t;
        t.source = take.source;
        t.rate = take.rate;
        t.channels = take.channels;
        t.anchors = take.anchors;
        t.out_of_memory = out_of_memory;
        if (chans_.empty()) return t;
        const std::size_t n = shortest();
        std::vector<std::vector<std::int16_t>> copies;
        for (const auto& c : chans_) copies.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        t.channel = louder(copies, n);
        t.samples = std::move(copies[t.channel]);
        return t;
    }
    // The louder channel into `t`, the others dropped.
    void move_into(audio_take& t) {
        if (chans_.empty()) return;
        const std::size_t n = shortest();
        t.channel = louder(chans_, n);
        t.samples = std::move(chans_[t.channel]);
        t.samples.resize(n);
        chans_.clear();
    }
    bool finished() const { return chans_.empty(); }

    bool out_of_memory = false;

private:
    std::size_t shortest() const {
        return std::min_element(chans_.begin(), chans_.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); })
            ->size();
    }
    // The channel of the most power about its mean (a DC offset is no sound)
    // over the first `n` samples.
    static unsigned louder(const std::vector<std::vector<std::int16_t>>& chans, std::size_t n) {
        if (chans.size() == 1) return 0;
        double best = -1;
        unsigned channel = 0;
        for (std::size_t c = 0; c < chans.size(); ++c) {
            double sum = 0, sq = 0;
            for (std::size_t i = 0; i < n; ++i) {
                sum += chans[c][i];
                sq += static_cast<double>(chans[c][i]) * chans[c][i];
            }
            const double power = n == 0 ? 0 : sq / static_cast<double>(n) - (sum / static_cast<double>(n)) * (sum / static_cast<double>(n));
            if (power > best) {
                best = power;
                channel = static_cast<unsigned>(c);
            }
        }
        return channel;
    }

    std::vector<std::vector<std::int16_t>> chans_;
};

std::string no_memory_error(const std::string& source, unsigned rate, unsigned channels) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.0f", static_cast<double>(rate) * channels * 2 * RESERVE_SECONDS / 1e6);
    return "kvbench: --listen " + source + ": no memory for the capture's first minute (" + mb +
           " MB); raise the limit (ulimit -v, or ulimit -l under real-time scheduling)";
}

// The ALSA capture: a thread, made at the open and held until start(),
// reading the device into a channel_store.
class alsa_input final : public audio_input {
public:
    alsa_input(std::unique_ptr<pcm_source> pcm, std::string name, std::function<std::uint64_t()> clock)
        : pcm_(std::move(pcm)), clock_(std::move(clock)), store_(pcm_->format().channels) {
        take_.source = std::move(name);
        take_.rate = pcm_->format().rate;
        take_.channels = store_.channels();
    }
    ~alsa_input() override {
        stop();
        {
            const std::lock_guard<std::mutex> lock(gate_m_);
            gate_ = gate::quit;
        }
        gate_cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    alsa_input(const alsa_input&) = delete;
    alsa_input& operator=(const alsa_input&) = delete;

    // The memory and the thread, before anything is sent. False with `error`.
    bool prepare(std::string& error) {
        if (!store_.reserve(static_cast<std::size_t>(take_.rate) * RESERVE_SECONDS)) {
            error = no_memory_error(take_.source, take_.rate, take_.channels);
            return false;
        }
        // A stop signal is for the run's thread's waits, never this one.
        const sigset_t set = stop_signals();
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &set, &old);
        try {
            thread_ = std::thread([this] { held_then_run(); });
        } catch (const std::system_error& e) {
            error = "kvbench: --listen " + take_.source + ": cannot make the capture's thread: " + e.code().message() +
                    "; raise the limit (ulimit -v, ulimit -u)";
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return error.empty();
    }

    capture_format format() const override { return pcm_->format(); }
    bool from_file() const override { return false; }

    bool start(std::uint64_t origin_ns, std::string& error) override {
        origin_ = origin_ns;
        if (!pcm_->start(error)) return false;
        const std::uint64_t now = clock_();
        started_ = now;
        {
            const std::lock_guard<pi_mutex> lock(m_);
            take_.anchors.push_back({0, now > origin_ ? now - origin_ : 0});
        }
        // The run's priority, as the run's thread has it now: behind it, a
        // busy machine would overrun the device's buffer.
        int policy = 0;
        sched_param p{};
        if (pthread_getschedparam(pthread_self(), &policy, &p) == 0 && policy != SCHED_OTHER)
            pthread_setschedparam(thread_.native_handle(), policy, &p);
        {
            const std::lock_guard<std::mutex> lock(gate_m_);
            gate_ = gate::run;
        }
        gate_cv_.notify_all();
        return true;
    }

    void stop() override { stop_ = true; }

    audio_take finish() override {
        stop();
        {
            const std::lock_guard<std::mutex> lock(gate_m_);
            if (gate_ == gate::held) gate_ = gate::quit;
        }
        gate_cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        const std::lock_guard<pi_mutex> lock(m_);
        take_.overruns = pcm_->overruns();
        take_.out_of_memory = store_.out_of_memory;
        store_.move_into(take_);
        return std::move(take_);
    }

    audio_take so_far() const override {
        // Only the copy under the lock: the capture thread waits for it.
        const std::lock_guard<pi_mutex> lock(m_);
        if (store_.finished() || take_.anchors.empty()) return {};
        return store_.copy_of(take_);
    }

private:
    enum class gate : std::uint8_t { held, run, quit };

    void held_then_run() {
        {
            std::unique_lock<std::mutex> lock(gate_m_);
            gate_cv_.wait(lock, [this] { return gate_ != gate::held; });
            if (gate_ == gate::quit) return;
        }
        run();
    }

    std::size_t taken() const {
        const std::lock_guard<pi_mutex> lock(m_);
        return store_.taken();
    }
    void add_anchor(time_anchor a) {
        const std::lock_guard<pi_mutex> lock(m_);
        take_.anchors.push_back(a);
    }
    time_anchor last_anchor() const {
        const std::lock_guard<pi_mutex> lock(m_);
        return take_.anchors.back();
    }

    void anchor_now() {
        std::size_t waiting = 0;
        std::uint64_t t = 0;
        pcm_->status(waiting, t);
        if (t < origin_) return;
        const std::size_t k = taken() + waiting;
        const time_anchor last = last_anchor();
        if (k <= last.sample || t - origin_ <= last.t_ns) return;
        // A sound card's clock is within a fraction of a percent of its
        // rate; a device without one (the null plugin, a file behind the
        // file plugin) hands out its first half second at once, and its time
        // stamps would squeeze those samples into an instant: its samples
        // keep the rate instead.
        const double rate = static_cast<double>(k - last.sample) * 1e9 / static_cast<double>(t - origin_ - last.t_ns);
        if (rate > take_.rate * 1.01 || rate < take_.rate * 0.99) return;
        add_anchor({k, t - origin_});
    }

    // An overrun lost samples: silence in their place keeps every later
    // sample at its time.
    void fill_gap() {
        const time_anchor a = last_anchor();
        const std::uint64_t now = clock_() - origin_;
        const double expected = static_cast<double>(a.sample) + static_cast<double>(now - a.t_ns) * take_.rate / 1e9;
        {
            const std::lock_guard<pi_mutex> lock(m_);
            if (expected > static_cast<double>(store_.taken())) store_.pad_to(static_cast<std::size_t>(expected));
        }
        add_anchor({taken(), now});
    }

    // A device without a sample clock of its own (the null plugin, a file
    // behind the file plugin) hands out samples as fast as they are read:
    // none is taken more than PACE_AHEAD_S ahead of its time, so the capture
    // keeps the length of the run and the memory it needs. A sound card is
    // never ahead.
    void pace() {
        constexpr double PACE_AHEAD_S = 0.5;
        const double ahead = static_cast<double>(take_.rate) * PACE_AHEAD_S;
        const double got = static_cast<double>(taken());
        if (got <= ahead) return;
        const std::uint64_t due = started_ + frames_to_ns(got - ahead, take_.rate);
        // Relative sleeps: `due` is on the capture's clock, which need not be
        // CLOCK_MONOTONIC's.
        constexpr std::uint64_t SLICE_NS = 20'000'000;
        for (std::uint64_t now = clock_(); now < due && !stop_; now = clock_()) {
            const std::uint64_t d = std::min(due - now, SLICE_NS);
            const timespec ts{0, static_cast<long>(d)};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        }
    }

    bool append(const std::int16_t* frames, std::size_t n) {
        const std::lock_guard<pi_mutex> lock(m_);
        return store_.append(frames, n);
    }

    void run() {
        constexpr std::size_t FRAMES = 4800;
        std::vector<std::int16_t> buf(FRAMES * pcm_->format().channels);
        std::uint64_t overruns = 0;
        std::size_t next_anchor = take_.rate / ANCHORS_PER_SECOND;
        while (!stop_) {
            const long n = pcm_->read(buf.data(), FRAMES, 50);
            if (n < 0) break; // device gone: the capture ends here
            if (pcm_->overruns() != overruns) {
                overruns = pcm_->overruns();
                fill_gap();
                next_anchor = taken() + take_.rate / ANCHORS_PER_SECOND;
            }
            if (!append(buf.data(), static_cast<std::size_t>(n))) break;
            pace();
            if (taken() >= next_anchor) {
                anchor_now();
                next_anchor = taken() + take_.rate / ANCHORS_PER_SECOND;
            }
        }
    }

    std::unique_ptr<pcm_source> pcm_;
    std::function<std::uint64_t()> clock_;
    std::uint64_t origin_ = 0;
    std::uint64_t started_ = 0; // clock_() at the start
    std::atomic<bool> stop_{false};
    // take_'s anchors and store_ are written by the capture thread and
    // copied by so_far() under this.
    mutable pi_mutex m_;
    audio_take take_;
    channel_store store_;
    std::mutex gate_m_;
    std::condition_variable gate_cv_;
    gate gate_ = gate::held;
    std::thread thread_;
};

struct sndfile_closer {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using sndfile_handle = std::unique_ptr<SNDFILE, sndfile_closer>;

// "wav:FILE": the file's samples as a device would deliver them, sample k
// taken at start() + k / rate on the run's clock, read when asked for
// (so_far, finish) up to the clock's now. On the run's own clock a stalled
// process shifts nothing of the file against the steps' waits' deadlines,
// and a clock that skips its waits (--fast) replays a run in a moment. Read
// as floats of full scale 1.0, so every format libsndfile reads (8-bit
// unsigned to 64-bit float) comes at its true level.
class wav_input final : public audio_input {
public:
    wav_input(sndfile_handle f, const SF_INFO& info, std::string source, std::function<std::uint64_t()> clock)
        : file_(std::move(f)), frames_(static_cast<std::size_t>(info.frames)), clock_(std::move(clock)),
          store_(static_cast<unsigned>(info.channels)) {
        sf_command(file_.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        sf_command(file_.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
        take_.source = std::move(source);
        take_.rate = static_cast<unsigned>(info.samplerate);
        take_.channels = store_.channels();
    }

    bool prepare(std::string& error) {
        const std::size_t first = std::min(frames_, static_cast<std::size_t>(take_.rate) * RESERVE_SECONDS);
        try {
            in_.resize(BLOCK * take_.channels);
            out_.resize(BLOCK * take_.channels);
        } catch (const std::bad_alloc&) {
            error = no_memory_error(take_.source, take_.rate, take_.channels);
            return false;
        }
        if (!store_.reserve(first)) {
            error = no_memory_error(take_.source, take_.rate, take_.channels);
            return false;
        }
        return true;
    }

    capture_format format() const override { return {take_.rate, take_.channels, "FLOAT_LE"}; }
    bool from_file() const override { return true; }

    bool start(std::uint64_t origin_ns, std::string&) override {
        const std::lock_guard<pi_mutex> lock(m_);
        origin_ = origin_ns;
        const std::uint64_t now = clock_();
        take_.anchors.push_back({0, now > origin_ ? now - origin_ : 0});
        return true;
    }

    void stop() override {
        const std::lock_guard<pi_mutex> lock(m_);
        if (!stopped_at_) stopped_at_ = clock_();
    }

    audio_take finish() override {
        stop();
        const std::lock_guard<pi_mutex> lock(m_);
        if (store_.finished()) return {};
        read_to(*stopped_at_);
        take_.out_of_memory = store_.out_of_memory;
        store_.move_into(take_);
        return std::move(take_);
    }

    audio_take so_far() const override {
        const std::lock_guard<pi_mutex> lock(m_);
        if (store_.finished() || take_.anchors.empty()) return {};
        read_to(stopped_at_ ? *stopped_at_ : clock_());
        return store_.copy_of(take_);
    }

private:
    static constexpr std::size_t BLOCK = 4800;

    // Every sample due by `now` on the clock, up to the file's end. Under m_.
    void read_to(std::uint64_t now) const {
        if (take_.anchors.empty() || now < origin_ + take_.anchors[0].t_ns) return;
        const std::uint64_t since = now - origin_ - take_.anchors[0].t_ns;
        const std::size_t due =
            std::min(frames_, static_cast<std::size_t>(static_cast<double>(since) * take_.rate / 1e9));
        while (store_.taken() < due && !store_.out_of_memory) {
            const std::size_t want = std::min(BLOCK, due - store_.taken());
            const sf_count_t n = sf_readf_float(file_.get(), in_.data(), static_cast<sf_count_t>(want));
            const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
            for (std::size_t i = 0; i < got * take_.channels; ++i) out_[i] = sample_from_float(in_[i]);
            if (got == 0 || !store_.append(out_.data(), got)) break;
        }
    }

    sndfile_handle file_;
    std::size_t frames_;
    std::function<std::uint64_t()> clock_;
    mutable pi_mutex m_;
    std::uint64_t origin_ = 0;
    std::optional<std::uint64_t> stopped_at_;
    mutable audio_take take_;
    mutable channel_store store_;
    mutable std::vector<float> in_;
    mutable std::vector<std::int16_t> out_;
};

} // namespace

std::unique_ptr<audio_input> capture_from(std::unique_ptr<pcm_source> source, std::string name,
                                          std::function<std::uint64_t()> clock, std::string& error) {
    auto in = std::make_unique<alsa_input>(std::move(source), std::move(name), std::move(clock));
    if (!in->prepare(error)) return nullptr;
    return in;
}

std::unique_ptr<audio_input> open_audio_input(const std::string& source, std::function<std::uint64_t()> clock,
                                              std::string& error) {
    if (source.rfind("wav:", 0) == 0) {
        const std::string path = source.substr(4);
        // A file that cannot be opened is told as the system tells it
        // (libsndfile words it "System error : ...").
        if (std::FILE* probe = std::fopen(path.c_str(), "rb"); probe == nullptr) {
            error = "kvbench: --listen " + source + ": " + std::strerror(errno);
            return nullptr;
        } else {
            std::fclose(probe);
        }
        SF_INFO info{};
        sndfile_handle f(sf_open(path.c_str(), SFM_READ, &info));
        if (f == nullptr) {
            error = "kvbench: --listen " + source + ": not a sound file libsndfile reads (" + sf_strerror(nullptr) + ")";
            return nullptr;
        }
        if (info.samplerate < 8000 || info.channels < 1) {
            error = "kvbench: --listen " + source + ": needs audio of at least 8000 Hz";
            return nullptr;
        }
        if (info.frames <= 0) {
            error = "kvbench: --listen " + source + ": the file holds no samples (a take from --wav has the run's)";
            return nullptr;
        }
        auto in = std::make_unique<wav_input>(std::move(f), info, source, std::move(clock));
        if (!in->prepare(error)) return nullptr;
        return in;
    }
    std::unique_ptr<alsa_pcm> pcm = alsa_pcm::open(source, error);
    if (pcm == nullptr) return nullptr;
    return capture_from(std::move(pcm), source, monotonic_ns, error);
}

bool write_wav(const std::string& path, const audio_take& take, std::string& error) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(take.rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    sndfile_handle f(sf_open(path.c_str(), SFM_WRITE, &info));
    if (f == nullptr) {
        error = "kvbench: cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    const sf_count_t n = static_cast<sf_count_t>(take.samples.size());
    if (sf_write_short(f.get(), take.samples.data(), n) != n) {
        error = "kvbench: cannot write " + path + ": " + sf_strerror(f.get());
        return false;
    }
    if (sf_close(f.release()) != 0) {
        error = "kvbench: cannot write " + path + " (disk full?)";
        return false;
    }
    return true;
}

} // namespace kv
