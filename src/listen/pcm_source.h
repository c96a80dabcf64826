// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the ALSA capture thread reads: alsa_pcm on a device, a scripted
// source in the tests.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "listen/capture.h"

namespace kv {

class pcm_source {
public:
    virtual ~pcm_source() = default;
    // Fixed once opened.
    virtual capture_format format() const = 0;
    // Starts the stream. False with `error`.
    virtual bool start(std::string& error) = 0;
    // Waits up to `timeout_ms` for samples, then reads at most `max` frames,
    // each of format().channels samples, into `out`. Returns the frames read (0 when none came); an
    // overrun is recovered, counted in overruns(), and returns 0; -1 for a lost device.
    virtual long read(std::int16_t* out, std::size_t max, int timeout_ms) = 0;
    // The frames waiting to be read and when the source had them, on the
    // capture's clock.
    virtual void status(std::size_t& waiting, std::uint64_t& t_ns) = 0;
    // Overruns since opened, each counted by the read() that recovered it.
    virtual std::uint64_t overruns() const = 0;
};

// A sample of full scale 1.0 as a 16-bit one, clipped at full scale.
inline std::int16_t sample_from_float(float v) {
    const float s = v * 32768.0f;
    if (!(s > -32768.0f)) return v != v ? 0 : -32768; // NaN is silence
    if (s >= 32767.0f) return 32767;
    return static_cast<std::int16_t>(std::lrint(s));
}

// The seam for tests: the ALSA capture thread over `source`, its take named
// `name`, the times taken from `clock` (monotonic_ns for a device). Its
// thread and first minute of memory are made here: nullptr with a one-line
// `error` when they cannot be.
std::unique_ptr<audio_input> capture_from(std::unique_ptr<pcm_source> source, std::string name,
                                          std::function<std::uint64_t()> clock, std::string& error);

} // namespace kv
