// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Audio capture for --listen: an ALSA device read on a thread of its own, or
// a WAV file played back on the run's clock ("wav:FILE"), into memory, each
// sample placed on the trace's clock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// A sample index and the time it was taken, in ns since the recording's origin.
struct time_anchor {
    std::size_t sample;
    std::uint64_t t_ns;
};

// A finished capture: mono 16-bit samples and where they sit in time.
struct audio_take {
    std::string source;             // the device name, or "wav:FILE"
    unsigned rate = 0;              // samples per second
    unsigned channels = 1;          // the input's; `samples` is the louder one
    unsigned channel = 0;           // which one, from 0
    std::vector<std::int16_t> samples;
    // Sample ascending, at least one once started. Between anchors the time is
    // interpolated, outside them extrapolated at `rate`.
    std::vector<time_anchor> anchors;
    std::uint64_t overruns = 0;     // device buffer overruns, each recovered
    bool out_of_memory = false;     // the capture ended early: no memory for more samples

    // Time of sample `k` on the trace's clock.
    std::uint64_t time_of(std::size_t k) const;
    // The first sample taken at or after trace time `t_ns`; may be samples.size().
    std::size_t sample_at(std::uint64_t t_ns) const;
};

// What the device was set to (the device may refuse 48 kHz mono S16).
struct capture_format {
    unsigned rate = 0;
    unsigned channels = 0;     // all are captured when mono is refused; the louder is kept
    const char* sample = "";   // "S16_LE", "S32_LE", "FLOAT_LE"
};

class audio_input {
public:
    virtual ~audio_input() = default;
    // The format samples arrive in; fixed once opened.
    virtual capture_format format() const = 0;
    // A file plays from the lead-in's start, so that its timeline is the
    // run's whatever the board's reset takes; a device captures from the
    // run's start.
    virtual bool from_file() const = 0;
    // Starts the capture (its thread and buffers are ready since the open):
    // sample 0 is taken now. `origin_ns` is the recording origin on the
    // input's clock. False with a one-line `error`.
    virtual bool start(std::uint64_t origin_ns, std::string& error) = 0;
    // Ends the capture now and returns at once, however long it ran: what
    // comes after is not the run's, and the board's reset comes next.
    virtual void stop() = 0;
    // Once stopped (stops it otherwise): hands over what was captured, the
    // louder channel of several; takes longer the longer the capture.
    virtual audio_take finish() = 0;
    // A copy of what has been captured so far, as finish() would hand it
    // over, while the capture goes on (any thread; empty once finished).
    virtual audio_take so_far() const = 0;
};

inline constexpr unsigned CAPTURE_RATE = 48000;

// `source` is an ALSA PCM name ("default", "plughw:1,0") or "wav:FILE". Opens
// and configures the device, its thread and its first minute of memory
// without starting it, so every error comes before the board is touched: one
// line naming the device and the fix. A file's samples are placed by `clock`
// (the run's: the trace's times count on it); a device's by CLOCK_MONOTONIC.
std::unique_ptr<audio_input> open_audio_input(const std::string& source, std::function<std::uint64_t()> clock,
                                              std::string& error);

// Writes a capture as a 16-bit mono WAV file (--wav). False with `error`.
bool write_wav(const std::string& path, const audio_take& take, std::string& error);

// CLOCK_MONOTONIC in ns, the clock the trace's times count on.
std::uint64_t monotonic_ns();

} // namespace kv
