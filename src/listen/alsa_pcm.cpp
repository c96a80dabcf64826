// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/alsa_pcm.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>

namespace kv {

// Outside the anonymous namespace: alsa_pcm keeps the one it chose.
struct sample_kind {
    snd_pcm_format_t alsa;
    const char* name;
    // Size of one sample of one channel; read() multiplies it by the channel count to get a frame.
    int bytes;
};

namespace {

// libasound prints its own diagnostics on standard error; the program's
// one-line messages say it instead.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// Closes the PCM on each early return of open() once the handle is made; on success release()
// passes that duty to the alsa_pcm destructor.
struct pcm_closer {
    void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using pcm_handle = std::unique_ptr<snd_pcm_t, pcm_closer>;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Sample formats taken, best first.
constexpr sample_kind SAMPLE_KINDS[] = {
    {SND_PCM_FORMAT_S16_LE, "S16_LE", 2},
    {SND_PCM_FORMAT_S32_LE, "S32_LE", 4},
    {SND_PCM_FORMAT_FLOAT_LE, "FLOAT_LE", 4},
};

// The device's bytes are copied out with memcpy because the raw buffer is one of plain bytes. A
// format that is neither S16 nor S32 is taken as float, so a new entry in SAMPLE_KINDS needs its
// own branch here.
std::int16_t to_s16(const unsigned char* p, snd_pcm_format_t f) {
    if (f == SND_PCM_FORMAT_S16_LE) {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    if (f == SND_PCM_FORMAT_S32_LE) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        // Keeps the upper 16 bits: 0x12345678 becomes 0x1234. The shift rounds down, so -1 stays
        // -1 while 65535 becomes 0.
        return static_cast<std::int16_t>(v >> 16);
    }
    float v;
    std::memcpy(&v, p, 4);
    return sample_from_float(v);
}

struct config_deleter {
    void operator()(snd_config_t* c) const { snd_config_delete(c); }
};

// The file a capture device would write what it captures into: a `file`
// plugin anywhere among its slaves (the one that writes to /dev/null, a
// file player's usual form, writes nothing). Read from the configuration,
// so nothing is opened.
std::optional<std::string> file_written(snd_config_t* conf, const char* id, int depth) {
    // Definitions may name each other in a circle. Each nested node and each name followed adds
    // one to the depth, so the search ends with "no file found" instead of running out of stack.
    if (depth > 32) return std::nullopt;
    const char* s = nullptr;
    if (snd_config_get_type(conf) == SND_CONFIG_TYPE_STRING) {
        // A slave named rather than defined in place: its definition.
        if (id == nullptr || (std::strcmp(id, "pcm") != 0 && std::strcmp(id, "slave") != 0)) return std::nullopt;
        if (snd_config_get_string(conf, &s) < 0) return std::nullopt;
        snd_config_t* def = nullptr;
        if (snd_config_search_definition(snd_config, "pcm", s, &def) < 0) return std::nullopt;
        // The definition found is an expanded copy that the caller must delete. It goes when this
        // returns, which is why the result is a std::string and not a pointer into the tree.
        const std::unique_ptr<snd_config_t, config_deleter> owned(def);
        return file_written(def, nullptr, depth + 1);
    }
    if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) return std::nullopt;
    snd_config_t* node = nullptr;
    if (snd_config_search(conf, "type", &node) >= 0 && snd_config_get_string(node, &s) >= 0 && std::strcmp(s, "file") == 0 &&
        snd_config_search(conf, "file", &node) >= 0) {
        long fd = 0;
        if (snd_config_get_string(node, &s) >= 0) {
            // /dev/null does not end the search: control falls through to the children, where a
            // slave may be another file plugin with a real file.
            if (std::strcmp(s, "/dev/null") != 0) return std::string(s);
        } else if (snd_config_get_integer(node, &fd) >= 0) {
            return "file descriptor " + std::to_string(fd);
        }
    }
    snd_config_iterator_t i, next;
    // Depth first, and the first file found wins. The child's id is passed on because a string
    // child is followed only under the ids "pcm" and "slave".
    snd_config_for_each(i, next, conf) {
        snd_config_t* child = snd_config_iterator_entry(i);
        const char* child_id = nullptr;
        snd_config_get_id(child, &child_id);
        if (std::optional<std::string> f = file_written(child, child_id, depth + 1)) return f;
    }
    return std::nullopt;
}

// A configuration that does not load or a name without a definition gives nullopt too, so open()
// goes on and snd_pcm_open reports the trouble.
std::optional<std::string> file_written(const std::string& name) {
    if (snd_config_update() < 0) return std::nullopt;
    snd_config_t* def = nullptr;
    if (snd_config_search_definition(snd_config, "pcm", name.c_str(), &def) < 0) return std::nullopt;
    const std::unique_ptr<snd_config_t, config_deleter> owned(def);
    return file_written(def, nullptr, 0);
}

} // namespace

std::string alsa_open_error(const std::string& name, int err) {
    switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EINVAL:
        return "kvbench: no capture device " + quoted(name) +
               " (arecord -l lists the sound cards: use plughw:CARD,DEVICE or default)";
    case EBUSY:
        return "kvbench: capture device " + quoted(name) +
               " is busy: another program records from it (fuser -v /dev/snd/* shows which)";
    case ENOMEM:
        return "kvbench: capture device " + quoted(name) + ": no memory to open it; raise the limit (ulimit -v)";
    case EACCES:
    case EPERM:
        return "kvbench: no permission to open capture device " + quoted(name) +
               " (add yourself to group audio, then log in again)";
    default:
        return "kvbench: capture device " + quoted(name) + ": " + snd_strerror(err);
    }
}

// The steps depend on their order: the file check before the open, the hardware parameters before
// the software ones, then prepare. The stream is left prepared but not running; start() sets it
// going.
std::unique_ptr<alsa_pcm> alsa_pcm::open(const std::string& name, std::string& error) {
    snd_lib_error_set_handler(quiet_alsa);
    // The file plugin writes the "captured" samples into its file: a take
    // named there would be destroyed.
    if (const std::optional<std::string> file = file_written(name)) {
        error = "kvbench: capture device " + quoted(name) + " writes into " + *file +
                " instead of reading it: to play a recording back use --listen wav:" + *file;
        return nullptr;
    }
    snd_pcm_t* raw = nullptr;
    // Non-blocking open: a device another program holds answers EBUSY at
    // once instead of waiting for it.
    int e = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (e < 0) {
        error = alsa_open_error(name, e);
        return nullptr;
    }
    pcm_handle pcm(raw);
    // Blocking again for the reads: once snd_pcm_wait sees samples, snd_pcm_readi waits until all
    // the frames asked for are there.
    snd_pcm_nonblock(pcm.get(), 0);

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // Starts from everything the device can do; each call below narrows that, so an earlier choice
    // limits the later ones: format, then channels, then rate.
    snd_pcm_hw_params_any(pcm.get(), hw);
    auto refused = [&](const char* what) {
        error = "kvbench: capture device " + quoted(name) + " refuses " + what +
                " (plughw:CARD,DEVICE converts: arecord -l lists them)";
        return nullptr;
    };
    // read() relies on this layout: it uses snd_pcm_readi and takes the samples of a frame as
    // lying side by side.
    if (snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return refused("interleaved reads");
    const sample_kind* kind = nullptr;
    for (const sample_kind& k : SAMPLE_KINDS) {
        if (snd_pcm_hw_params_test_format(pcm.get(), hw, k.alsa) == 0) {
            kind = &k;
            break;
        }
    }
    if (kind == nullptr || snd_pcm_hw_params_set_format(pcm.get(), hw, kind->alsa) < 0)
        return refused("16-bit, 32-bit and float samples");
    // In and out: one channel is asked for and the nearest count comes back, 2 from a device that
    // is stereo only. The rate below works the same way, and both go into the format callers see.
    unsigned channels = 1;
    if (snd_pcm_hw_params_set_channels_near(pcm.get(), hw, &channels) < 0) return refused("every channel count");
    unsigned rate = CAPTURE_RATE;
    if (snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate, nullptr) < 0 || rate < 8000)
        return refused("every rate from 8 kHz up");
    // A long buffer: the capture thread may be kept from running for a
    // while on a loaded machine, and the device holds the samples meanwhile.
    unsigned buffer_us = 2'000'000;
    // Buffer and period lengths are wishes, so their results are not checked. At 48 kHz they come
    // to 96000 and 480 frames.
    snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &buffer_us, nullptr);
    unsigned period_us = 10'000;
    snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &period_us, nullptr);
    e = snd_pcm_hw_params(pcm.get(), hw);
    if (e < 0) {
        error = "kvbench: capture device " + quoted(name) + " refuses " + kind->name + ", " +
                std::to_string(channels) + " channel(s) at " + std::to_string(rate) + " Hz: " + snd_strerror(e);
        return nullptr;
    }

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm.get(), sw);
    snd_pcm_sw_params_set_tstamp_mode(pcm.get(), sw, SND_PCM_TSTAMP_ENABLE);
    // The same clock as monotonic_ns(), so that a driver's stamp can be compared with the call
    // time that status() falls back on.
    snd_pcm_sw_params_set_tstamp_type(pcm.get(), sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    snd_pcm_sw_params(pcm.get(), sw); // time stamps are a refinement: without them the call time is used

    e = snd_pcm_prepare(pcm.get());
    if (e < 0) {
        error = "kvbench: capture device " + quoted(name) + ": " + snd_strerror(e);
        return nullptr;
    }
    capture_format f{rate, channels, kind->name};
    // The object keeps a reference to *kind, which stays valid because SAMPLE_KINDS has static
    // storage.
    std::unique_ptr<alsa_pcm> p(new alsa_pcm(pcm.release(), f, *kind));
    return p;
}

alsa_pcm::~alsa_pcm() {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
}

bool alsa_pcm::start(std::string& error) {
    const int e = snd_pcm_start(pcm_);
    if (e < 0) {
        const std::string name = snd_pcm_name(pcm_);
        error = "kvbench: capture device " + quoted(name) + " does not start: " + snd_strerror(e) + " (arecord -D " + name +
                " -d 1 /dev/null tries it; arecord -l lists the sound cards)";
        return false;
    }
    return true;
}

// Returns the frames stored in `out`, which needs room for max times the channel count; 0 when
// there is nothing to take yet or an overrun was recovered; -1 when the capture cannot go on. The
// timeout covers only the wait for the first samples.
long alsa_pcm::read(std::int16_t* out, std::size_t max, int timeout_ms) {
    const int w = snd_pcm_wait(pcm_, timeout_ms);
    snd_pcm_sframes_t n = 0;
    if (w > 0) {
        // S32 stereo makes 4 * 2 = 8 bytes a frame, so a read of 4800 frames needs 38400 bytes.
        const std::size_t frame_bytes = static_cast<std::size_t>(kind_.bytes) * format_.channels;
        if (raw_.size() < max * frame_bytes) raw_.resize(max * frame_bytes);
        // A plugin that does not write the buffer (the file plugin past its
        // input) must not hand back the previous read's samples as new ones.
        std::memset(raw_.data(), 0, max * frame_bytes);
        n = snd_pcm_readi(pcm_, raw_.data(), static_cast<snd_pcm_uframes_t>(max));
        if (n > 0) {
            const std::size_t samples = static_cast<std::size_t>(n) * format_.channels;
            for (std::size_t i = 0; i < samples; ++i)
                out[i] = to_s16(raw_.data() + i * static_cast<std::size_t>(kind_.bytes), kind_.alsa);
            return static_cast<long>(n);
        }
        if (n == -EAGAIN) return 0;
    } else if (w == 0) {
        return 0;
    } else {
        n = w;
    }
    if (n == -EPIPE || n == -ESTRPIPE) {
        // Counted before the recovery, so the caller notices the loss although it gets 0:
        // alsa_input compares the count after each read and fills the gap with silence.
        ++overruns_;
        // Recovery from an overrun leaves the stream only prepared, and it must be started again.
        // After a suspend it may already be running, which makes the start fail; the state check
        // below accepts that.
        if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) == 0 && snd_pcm_start(pcm_) >= 0) return 0;
        return snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING ? 0 : -1;
    }
    return n == -ENODEV ? -1 : 0;
}

// Gives a matching pair for time anchors: the frames the device holds unread and the time that
// count belongs to. With 24000 frames taken and 480 waiting, the caller puts sample 24480 at t_ns.
void alsa_pcm::status(std::size_t& waiting, std::uint64_t& t_ns) {
    snd_pcm_status_t* st = nullptr;
    snd_pcm_status_alloca(&st);
    // Set first, so a failed status call still leaves a usable pair: nothing waiting, as of now.
    waiting = 0;
    t_ns = monotonic_ns();
    if (snd_pcm_status(pcm_, st) < 0) return;
    waiting = snd_pcm_status_get_avail(st);
    snd_htimestamp_t ts{};
    snd_pcm_status_get_htstamp(st, &ts);
    // A stamp of all zeros means the driver gave none, and the call time stays.
    if (ts.tv_sec != 0 || ts.tv_nsec != 0)
        t_ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

} // namespace kv
