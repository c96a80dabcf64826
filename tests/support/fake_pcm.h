// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A capture source that plays a script: blocks of samples, overruns and the
// loss of the device, on a clock of its own that counts the frames played
// (handed out or lost) at the source's rate. Hand its clock() to
// capture_from and the capture's times are the script's. Nothing here needs
// a test framework.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "listen/pcm_source.h"

namespace kv::test {

struct pcm_step {
    enum kind { samples, overrun, lost } what;
    std::vector<std::int16_t> block; // samples, interleaved: handed out in reads of at most their `max` frames
    std::size_t frames_lost = 0;     // overrun: the frames the device dropped meanwhile
};

class fake_pcm final : public pcm_source {
public:
    // The clock reads `start_ns` until the first frame is played.
    fake_pcm(unsigned rate, std::uint64_t start_ns, std::vector<pcm_step> script, unsigned channels = 1)
        : rate_(rate), channels_(channels), start_ns_(start_ns), script_(std::move(script)) {}

    capture_format format() const override { return {rate_, channels_, "S16_LE"}; }
    bool start(std::string&) override { return true; }

    // A block is handed out once the clock has reached its end; an overrun
    // moves the clock past the lost frames and returns 0, as alsa_pcm does.
    // Past the script nothing comes (the read waits its timeout); once lost,
    // every read is -1.
    long read(std::int16_t* out, std::size_t max, int timeout_ms) override {
        std::unique_lock<std::mutex> lock(m_);
        if (lost_) {
            ++reads_after_loss_;
            return -1;
        }
        if (next_ == script_.size()) {
            played_.wait_for(lock, std::chrono::milliseconds(timeout_ms));
            return 0;
        }
        const pcm_step& s = script_[next_];
        long n = 0;
        switch (s.what) {
        case pcm_step::samples: {
            const std::size_t k = std::min(max, (s.block.size() - offset_) / channels_);
            std::copy_n(s.block.begin() + static_cast<std::ptrdiff_t>(offset_), k * channels_, out);
            offset_ += k * channels_;
            frames_ += k;
            n = static_cast<long>(k);
            if (offset_ < s.block.size()) return n;
            break;
        }
        case pcm_step::overrun:
            frames_ += s.frames_lost;
            ++overruns_;
            break;
        case pcm_step::lost:
            lost_ = true;
            n = -1;
            break;
        }
        offset_ = 0;
        ++next_;
        played_.notify_all();
        return n;
    }

    // Nothing waits: every frame played has been read.
    void status(std::size_t& waiting, std::uint64_t& t_ns) override {
        waiting = 0;
        t_ns = now_ns();
    }
    std::uint64_t overruns() const override {
        std::lock_guard<std::mutex> lock(m_);
        return overruns_;
    }

    std::uint64_t now_ns() const {
        std::lock_guard<std::mutex> lock(m_);
        return start_ns_ + frames_ * 1'000'000'000ull / rate_;
    }
    // The clock for capture_from; `this` must outlive the capture.
    std::function<std::uint64_t()> clock() const {
        return [this] { return now_ns(); };
    }
    // Waits until every step has been read (false after `limit`); the
    // capture thread has then still to take the last read in.
    bool wait_played(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_);
        return played_.wait_for(lock, limit, [this] { return next_ == script_.size(); });
    }
    // Reads made after the one that found the device lost.
    std::size_t reads_after_loss() const {
        std::lock_guard<std::mutex> lock(m_);
        return reads_after_loss_;
    }

private:
    unsigned rate_;
    unsigned channels_;
    std::uint64_t start_ns_;
    std::vector<pcm_step> script_;
    mutable std::mutex m_;
    std::condition_variable played_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0; // into script_[next_].block
    std::uint64_t frames_ = 0;
    std::uint64_t overruns_ = 0;
    bool lost_ = false;
    std::size_t reads_after_loss_ = 0;
};

} // namespace kv::test
