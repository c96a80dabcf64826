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
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "listen/alsa_pcm.h"
#include "listen/pcm_source.h"
#include "listen/pi_mutex.h"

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

// Room for a minute before the vectors have to grow.
constexpr std::size_t RESERVE_SECONDS = 60;
// Anchors from the device's time stamps, this many a second.
constexpr unsigned ANCHORS_PER_SECOND = 2;

// What both inputs share: the thread, its start and its stop, and the samples
// kept per channel until finish() keeps the louder one (a board wired to the
// right channel of a stereo input is heard as well as one on the left).
class capture_thread : public audio_input {
public:
    audio_take finish() final {
        stop_thread();
        finishing(take_);
        const std::lock_guard<pi_mutex> lock(m_);
        keep_louder_channel();
        return std::move(take_);
    }

    audio_take so_far() const final {
        audio_take t;
        std::vector<std::vector<std::int16_t>> chans;
        {
            // Only the copy under the lock: the capture thread waits for it.
            const std::lock_guard<pi_mutex> lock(m_);
            if (chans_.empty()) return t;
            const std::size_t n = shortest();
            t.source = take_.source;
            t.rate = take_.rate;
            t.channels = take_.channels;
            t.anchors = take_.anchors;
            t.out_of_memory = take_.out_of_memory;
            for (const auto& c : chans_) chans.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        }
        t.channel = louder(chans, chans[0].size());
        t.samples = std::move(chans[t.channel]);
        return t;
    }

protected:
    capture_thread(std::string source, unsigned rate, unsigned channels) : chans_(std::max(1u, channels)) {
        take_.source = std::move(source);
        take_.rate = rate;
        take_.channels = static_cast<unsigned>(chans_.size());
    }
    // Every derived class's destructor calls this first: the thread uses its members.
    void stop_thread() {
        if (!stop_) stop_ns_ = monotonic_ns();
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Sample 0 is taken at `t_ns` after the origin; the thread starts.
    void launch(std::uint64_t t_ns) {
        {
            const std::lock_guard<pi_mutex> lock(m_);
            try {
                for (auto& c : chans_) c.reserve(static_cast<std::size_t>(take_.rate) * RESERVE_SECONDS);
            } catch (const std::bad_alloc&) {
                take_.out_of_memory = true; // the thread finds out on its first append
            }
        }
        add_anchor({0, t_ns});
        thread_ = std::thread([this] { run(); });
    }
    void add_anchor(time_anchor a) {
        const std::lock_guard<pi_mutex> lock(m_);
        take_.anchors.push_back(a);
    }
    virtual void run() = 0;
    virtual void finishing(audio_take&) {}

    // Appends `n` interleaved frames, or says no when memory ran out: with
    // real-time scheduling the program's memory is locked, and a memlock
    // limit caps it.
    bool append(const std::int16_t* frames, std::size_t n) {
        const std::lock_guard<pi_mutex> lock(m_);
        if (take_.out_of_memory) return false;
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
            take_.out_of_memory = true;
            return false;
        }
    }
    // Silence up to `n` frames.
    void pad_to(std::size_t n) {
        const std::lock_guard<pi_mutex> lock(m_);
        try {
            for (auto& c : chans_)
                if (c.size() < n) c.resize(n, 0);
        } catch (const std::bad_alloc&) {
            take_.out_of_memory = true;
        }
    }
    std::size_t taken() const { return chans_[0].size(); }

    // take_'s samples and anchors are written by the capture thread and
    // copied by so_far() under this.
    audio_take take_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> stop_ns_{0}; // CLOCK_MONOTONIC when stop_ was set

private:
    std::size_t shortest() const {
        return std::min_element(chans_.begin(), chans_.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); })
            ->size();
    }
    // The channel of the most power about its mean (a DC offset is no sound)
    // over the first `n` samples.
    static unsigned louder(const std::vector<std::vector<std::int16_t>>& chans, std::size_t n) {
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
    void keep_louder_channel() {
        const std::size_t n = shortest();
        take_.channel = louder(chans_, n);
        take_.samples = std::move(chans_[take_.channel]);
        take_.samples.resize(n);
        chans_.clear();
    }

    mutable pi_mutex m_;
    std::vector<std::vector<std::int16_t>> chans_;
    std::thread thread_;
};

class alsa_input final : public capture_thread {
public:
    alsa_input(std::unique_ptr<pcm_source> pcm, std::string name, std::function<std::uint64_t()> clock)
        : capture_thread(std::move(name), pcm->format().rate, pcm->format().channels), pcm_(std::move(pcm)),
          clock_(std::move(clock)) {}
    ~alsa_input() override { stop_thread(); }
    capture_format format() const override { return pcm_->format(); }
    bool from_file() const override { return false; }

    bool start(std::uint64_t origin_ns, std::string& error) override {
        origin_ = origin_ns;
        if (!pcm_->start(error)) return false;
        const std::uint64_t now = clock_();
        started_ = now;
        launch(now > origin_ ? now - origin_ : 0);
        return true;
    }

private:
    void finishing(audio_take& t) override { t.overruns = pcm_->overruns(); }

    void anchor_now() {
        std::size_t waiting = 0;
        std::uint64_t t = 0;
        pcm_->status(waiting, t);
        if (t < origin_) return;
        const std::size_t k = taken() + waiting;
        if (k > take_.anchors.back().sample && t - origin_ > take_.anchors.back().t_ns)
            add_anchor({k, t - origin_});
    }

    // An overrun lost samples: silence in their place keeps every later
    // sample at its time.
    void fill_gap() {
        const time_anchor& a = take_.anchors.back();
        const std::uint64_t now = clock_() - origin_;
        const double expected = static_cast<double>(a.sample) +
                                static_cast<double>(now - a.t_ns) * take_.rate / 1e9;
        if (expected > static_cast<double>(taken())) pad_to(static_cast<std::size_t>(expected));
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

    void run() override {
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
                if (take_.out_of_memory) break;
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
};

struct sndfile_closer {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using sndfile_handle = std::unique_ptr<SNDFILE, sndfile_closer>;

// "wav:FILE": the file's samples arrive as a device would deliver them, in
// 10 ms blocks each handed over once the clock has reached its end. Read as
// floats of full scale 1.0, so every format libsndfile reads (8-bit unsigned
// to 64-bit float) comes at its true level.
class wav_input final : public capture_thread {
public:
    wav_input(sndfile_handle f, const SF_INFO& info, std::string source)
        : capture_thread(std::move(source), static_cast<unsigned>(info.samplerate), static_cast<unsigned>(info.channels)),
          file_(std::move(f)), channels_(static_cast<unsigned>(info.channels)) {
        sf_command(file_.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        sf_command(file_.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    }
    ~wav_input() override { stop_thread(); }
    capture_format format() const override { return {take_.rate, channels_, "FLOAT_LE"}; }
    bool from_file() const override { return true; }

    bool start(std::uint64_t origin_ns, std::string&) override {
        start_ = monotonic_ns();
        launch(start_ > origin_ns ? start_ - origin_ns : 0);
        return true;
    }

private:
    // Sleeps until `deadline`; false once stopped before it. A block due
    // before the stop is the run's too, however late this thread comes to it
    // (a loaded machine, a real-time run on its CPU): it is read at once.
    bool sleep_until(std::uint64_t deadline) {
        constexpr std::uint64_t SLICE_NS = 20'000'000;
        for (;;) {
            if (stop_) return deadline <= stop_ns_;
            const std::uint64_t now = monotonic_ns();
            if (now >= deadline) return true;
            const std::uint64_t wake = std::min(deadline, now + SLICE_NS);
            const timespec ts{static_cast<time_t>(wake / 1'000'000'000ull),
                              static_cast<long>(wake % 1'000'000'000ull)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
    }

    void run() override {
        const std::size_t block = std::max(1u, take_.rate / 100);
        std::vector<float> in(block * channels_);
        std::vector<std::int16_t> out(block * channels_);
        for (std::size_t done = 0;;) {
            if (!sleep_until(start_ + frames_to_ns(static_cast<double>(done + block), take_.rate))) return;
            const sf_count_t n = sf_readf_float(file_.get(), in.data(), static_cast<sf_count_t>(block));
            const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
            for (std::size_t i = 0; i < got * channels_; ++i) out[i] = sample_from_float(in[i]);
            if (!append(out.data(), got)) return;
            done += got;
            if (got < block) return; // the end of the file ends the capture
        }
    }

    sndfile_handle file_;
    unsigned channels_;
    std::uint64_t start_ = 0;
};

} // namespace

std::unique_ptr<audio_input> capture_from(std::unique_ptr<pcm_source> source, std::string name,
                                          std::function<std::uint64_t()> clock) {
    return std::make_unique<alsa_input>(std::move(source), std::move(name), std::move(clock));
}

std::unique_ptr<audio_input> open_audio_input(const std::string& source, std::string& error) {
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
        return std::make_unique<wav_input>(std::move(f), info, source);
    }
    std::unique_ptr<alsa_pcm> pcm = alsa_pcm::open(source, error);
    if (pcm == nullptr) return nullptr;
    return capture_from(std::move(pcm), source, monotonic_ns);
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
