// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one layer that calls libasound: a capture PCM opened, set up and read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "listen/capture.h"
#include "listen/pcm_source.h"

typedef struct _snd_pcm snd_pcm_t;

namespace kv {

struct sample_kind;

class alsa_pcm final : public pcm_source {
public:
    // Opens `name` for capture and sets it to 48 kHz mono S16, or the nearest
    // the device offers (S32 or float samples, another rate, every channel of
    // several). A device that writes a file (the file plugin) is refused
    // before it is opened. nullptr with a one-line `error` naming the device
    // and the fix.
    static std::unique_ptr<alsa_pcm> open(const std::string& name, std::string& error);
    ~alsa_pcm() override;
    alsa_pcm(const alsa_pcm&) = delete;
    alsa_pcm& operator=(const alsa_pcm&) = delete;

    capture_format format() const override { return format_; }
    bool start(std::string& error) override;
    // Samples of any format arrive as 16-bit.
    long read(std::int16_t* out, std::size_t max, int timeout_ms) override;
    // On CLOCK_MONOTONIC: the driver's time stamp where it gives one, else
    // the time of the call.
    void status(std::size_t& waiting, std::uint64_t& t_ns) override;
    std::uint64_t overruns() const override { return overruns_; }

private:
    alsa_pcm(snd_pcm_t* pcm, capture_format f, const sample_kind& kind) : pcm_(pcm), format_(f), kind_(kind) {}
    snd_pcm_t* pcm_;
    capture_format format_;
    const sample_kind& kind_;
    std::uint64_t overruns_ = 0;
    std::vector<unsigned char> raw_; // grown to the largest read
};

// The one line for a failed snd_pcm_open of `name` with error `err` (negative errno).
std::string alsa_open_error(const std::string& name, int err);

} // namespace kv
