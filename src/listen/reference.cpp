// SPDX-License-Identifier: GPL-3.0-or-later
#include "listen/reference.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kv {

namespace fs = std::filesystem;

namespace {

// Turns a sound's name into a folder name of lower-case letters, digits and single dashes. Each
// run of other characters becomes one dash, leading ones are dropped and a trailing one is
// trimmed, so "Kick  Drum #2" gives "kick-drum-2". A name with nothing usable in it gives "sound",
// so the path never has an empty part.
std::string slug(const std::string& s) {
    std::string out;
    // The unsigned char matters: isalnum and tolower are undefined for negative values, which a
    // plain char can hold for bytes above 127.
    for (const unsigned char c : s) {
        if (std::isalnum(c) != 0)
            out += static_cast<char>(std::tolower(c));
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "sound" : out;
}

// Writes `text` to `path` whole or not at all: a stopped run leaves no half file.
bool write_whole(const fs::path& path, const std::string& text, std::string& error) {
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        // Closed before the check, because buffered text may reach the disk only here and a full
        // disk would show up no earlier.
        f.close();
        if (!f) {
            error = tmp.string() + ": cannot write it";
            return false;
        }
    }
    std::error_code ec;
    // The rename replaces an older file of that name in one step, so a reader sees either the old
    // text or the new. The temporary file sits beside the target because a rename cannot cross
    // file systems.
    fs::rename(tmp, path, ec);
    if (ec) {
        error = path.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Writes mono 16-bit samples under a temporary name and renames the result, as write_whole does
// for text. A short write counts as a failure.
bool write_wav16(const fs::path& path, std::span<const std::int16_t> x, unsigned rate, std::string& error) {
    const fs::path tmp = path.string() + ".tmp";
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(tmp.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        error = tmp.string() + ": " + sf_strerror(nullptr);
        return false;
    }
    const sf_count_t n = static_cast<sf_count_t>(x.size());
    const bool ok = sf_write_short(f, x.data(), n) == n;
    // Closing completes the WAV header, so it has to come before the rename gives the file its
    // final name.
    sf_close(f);
    std::error_code ec;
    if (ok) fs::rename(tmp, path, ec);
    if (!ok || ec) {
        error = path.string() + ": " + (ok ? ec.message() : std::string("cannot write it"));
        // The message is already built by now, so reusing ec here loses nothing.
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

// Reads the first channel of a sound file as 16-bit samples and gives its own rate back in `rate`;
// converting to the rate in use is left to the caller. `x` and `rate` are set only on success.
bool read_wav16(const fs::path& path, std::vector<std::int16_t>& x, unsigned& rate, std::string& error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = path.string() + ": " + (fs::exists(path, ec) ? "not a file" : "no such file");
        return false;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        error = path.string() + ": " + sf_strerror(nullptr);
        return false;
    }
    // Frames are interleaved, so the buffer holds frames times channels samples. In a stereo file,
    // frame 5 of the first channel is at index 10.
    std::vector<short> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_short(f, frames.data(), info.frames);
    sf_close(f);
    x.clear();
    // Goes up to the frames really read, which can be fewer than the header promised.
    for (sf_count_t i = 0; i < got; ++i) x.push_back(frames[static_cast<std::size_t>(i) * static_cast<std::size_t>(info.channels)]);
    rate = static_cast<unsigned>(info.samplerate);
    return true;
}

} // namespace

// The one place that maps a sound to its folder, relative to the reference folder: add_take, takes
// and read_takes must agree on it. Board 2, key 'a' and sound "Kick Drum" give
// board-2/a-kick-drum/, then a folder of the action and value. A key of 0 leaves the key and its
// dash out.
std::string take_folder(const sound_id& id) {
    const std::string key = id.key != 0 ? std::string(1, id.key) + "-" : std::string();
    return "board-" + std::to_string(id.board) + "/" + key + slug(id.sound) + "/" + id.action + "-" + std::to_string(id.value);
}

// Converts between sample rates in one call over the whole sound. Equal rates, a rate of 0 or
// empty input give an unchanged copy; a converter failure gives an empty result.
std::vector<std::int16_t> resample(std::span<const std::int16_t> x, unsigned from_rate, unsigned to_rate) {
    if (from_rate == to_rate || from_rate == 0 || to_rate == 0 || x.empty()) return {x.begin(), x.end()};
    std::vector<float> in(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) in[i] = x[i] / 32768.0f;
    const double ratio = static_cast<double>(to_rate) / from_rate;
    // Room for the rounded-up length plus a few spare frames: 100 samples from 24000 to 48000 Hz
    // get 2 * 100 + 16 = 216. The length used in the end is what the converter reports in
    // output_frames_gen.
    std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(x.size()) * ratio)) + 16);
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = static_cast<long>(in.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = ratio;
    if (src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1) != 0) return {};
    std::vector<std::int16_t> y(static_cast<std::size_t>(d.output_frames_gen));
    // The filter can overshoot full scale, and 1.0 itself scales to 32768, one more than 16 bits
    // hold; without the clamp such peaks would not fit.
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] = static_cast<std::int16_t>(std::lround(std::clamp(out[i] * 32768.0, -32768.0, 32767.0)));
    return y;
}

// Computes a take's features afresh from its WAV at `rate`. The noise floor, margin and notched
// frequencies come from the stored features, since the WAV starts at the onset and has no quiet
// stretch before it.
sound_features measure_again(std::span<const std::int16_t> wav, unsigned wav_rate, unsigned rate, const sound_features& was) {
    const std::vector<std::int16_t> x = wav_rate != rate ? resample(wav, wav_rate, rate) : std::vector<std::int16_t>(wav.begin(), wav.end());
    const std::size_t onset = 0;
    sound_features f = extract_features(x, rate, was.floor_dbfs, was.margin_db, was.heard ? &onset : nullptr, was.notched_hz);
    if (was.heard) {
        // Times measured in the WAV count from its start, so the stored onset is added back: an
        // attack found at 3 ms with a stored onset of 12 ms becomes 15 ms.
        f.attack_ms += was.onset_ms; // the WAV starts at the onset
        f.onset_ms = was.onset_ms;
    }
    return f;
}

// Opens a reference folder, recognised by its index file. Without an index, `create` decides
// between making the folder with a new index and failing; an existing index must carry exactly
// REFERENCE_VERSION, with or without `create`. `option` is the command-line option named in the
// messages.
std::optional<reference_dir> reference_dir::open(const std::string& dir, bool create, const char* option, std::string& error) {
    const fs::path index = fs::path(dir) / REFERENCE_INDEX;
    const std::string where = std::string("kvbench: ") + option + " " + dir + ": ";
    std::error_code ec;
    if (!fs::exists(index, ec)) {
        if (!create) {
            error = where + "no reference takes there (no " + REFERENCE_INDEX + "); save some with --save-reference " + dir;
            return std::nullopt;
        }
        fs::create_directories(dir, ec);
        if (ec) {
            error = where + "cannot make the folder: " + ec.message();
            return std::nullopt;
        }
        const nlohmann::ordered_json j = {
            {"format", "kvbench reference takes"},
            {"version", REFERENCE_VERSION},
            {"layout", "board-B/KEY-SOUND/ACTION-VALUE/take-NNN.wav (from the onset) and take-NNN.json (features)"},
        };
        std::string e;
        if (!write_whole(index, j.dump(2) + "\n", e)) {
            error = where + e;
            return std::nullopt;
        }
        return reference_dir(dir, option);
    }
    if (!fs::is_regular_file(index, ec)) {
        error = where + REFERENCE_INDEX + " is not a file; use the folder --save-reference made";
        return std::nullopt;
    }
    std::ifstream in(index);
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
    // catches.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("version") || !j["version"].is_number_integer()) {
        error = where + REFERENCE_INDEX + " is not a reference index; use the folder --save-reference made";
        return std::nullopt;
    }
    if (j["version"].get<int>() != REFERENCE_VERSION) {
        error = where + "takes of layout version " + std::to_string(j["version"].get<int>()) + ", this kvbench knows version " +
                std::to_string(REFERENCE_VERSION) + "; use the kvbench that saved them or a new folder";
        return std::nullopt;
    }
    return reference_dir(dir, option);
}

// Adds one more take to the sound's folder and leaves the earlier ones alone.
bool reference_dir::add_take(const sound_id& id, std::span<const std::int16_t> audio, unsigned rate, const sound_features& f,
                             std::string& error) const {
    const fs::path folder = fs::path(dir_) / take_folder(id);
    const std::string where = std::string("kvbench: ") + option_ + " " + dir_ + ": ";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = where + folder.string() + ": " + ec.message();
        return false;
    }
    // One past the highest number present, so gaps are not filled: takes 1 and 4 make the next one
    // 5. The scan counts as matched once the number is read, so a WAV without its JSON also keeps
    // its number from being used again.
    int next = 1;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        int n = 0;
        if (std::sscanf(name.c_str(), "take-%d.json", &n) == 1) next = std::max(next, n + 1);
    }
    char base[32];
    // The zero padding keeps the sorting by name in read_takes in numeric order up to take 999.
    std::snprintf(base, sizeof base, "take-%03d", next);
    const nlohmann::ordered_json j = {
        {"version", REFERENCE_VERSION},
        {"board", id.board},
        {"board_name", id.board_name},
        {"key", id.key != 0 ? std::string(1, id.key) : std::string()},
        {"sound", id.sound},
        {"action", id.action},
        {"value", id.value},
        {"wav", std::string(base) + ".wav"},
        {"features", features_json(f)},
    };
    std::string e;
    // The WAV goes first. read_takes finds takes by their JSON, so a run stopped between the two
    // writes leaves no take that lacks its sound.
    if (!write_wav16(folder / (std::string(base) + ".wav"), audio, rate, e) ||
        !write_whole(folder / (std::string(base) + ".json"), j.dump() + "\n", e)) {
        error = where + e;
        return false;
    }
    return true;
}

// Reads a sound's takes from disk the first time and answers from memory after that, so takes
// saved later do not appear for a key already read. The problems met are kept too and are appended
// to `errors` on each call.
std::vector<reference_take> reference_dir::takes(const sound_id& id, unsigned rate, bool with_audio,
                                                 std::vector<std::string>& errors) const {
    // Held during the reading as well, so two threads asking for the same sound do not both read
    // the disk.
    const std::lock_guard<std::mutex> lock(loaded_->m);
    // The rate and with_audio are part of the key because features and samples are fitted to the
    // rate, and an entry read without audio cannot serve a caller who needs it.
    const auto key = std::make_tuple(take_folder(id), rate, with_audio);
    auto it = loaded_->takes.find(key);
    if (it == loaded_->takes.end()) {
        std::vector<std::string> met;
        std::vector<reference_take> t = read_takes(id, rate, with_audio, met);
        it = loaded_->takes.emplace(key, std::make_pair(std::move(t), std::move(met))).first;
    }
    errors.insert(errors.end(), it->second.second.begin(), it->second.second.end());
    return it->second.first;
}

// Does the reading for takes(). A take that cannot be used adds a message and is skipped, and the
// others still count.
std::vector<reference_take> reference_dir::read_takes(const sound_id& id, unsigned rate, bool with_audio,
                                                      std::vector<std::string>& errors) const {
    const fs::path folder = fs::path(dir_) / take_folder(id);
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that does not exist gives an empty loop, hence no takes and no error.
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("take-") && e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    const std::string where = std::string("kvbench: ") + option_ + " " + dir_ + ": ";
    std::vector<reference_take> out;
    for (const fs::path& p : files) {
        reference_take t;
        t.path = p.string();
        // A folder or a device named like a take would throw from inside the reader.
        if (!fs::is_regular_file(p, ec)) {
            errors.push_back(where + p.string() + ": not a file, where a take's features should be; remove it");
            continue;
        }
        std::ifstream in(p);
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        std::string e;
        const nlohmann::json* fj = j.is_object() && j.contains("features") ? &j["features"] : nullptr;
        if (fj == nullptr || !features_from_json(*fj, t.features, e)) {
            errors.push_back(where + p.string() + ": not a take's features (" + (e.empty() ? "no JSON" : e) + "); remove it or save it again");
            continue;
        }
        const nlohmann::json* version = fj->contains("version") ? &(*fj)["version"] : nullptr;
        // Stored features are used as they are only when they come from the same feature version
        // and sample rate; otherwise they are measured again from the WAV.
        const bool same = version != nullptr && version->is_number_integer() && version->get<int>() == FEATURES_VERSION &&
                          t.features.rate == rate;
        // The common short way: the WAV is not opened, so a missing one goes unnoticed here.
        if (same && !with_audio) {
            out.push_back(std::move(t));
            continue;
        }
        std::vector<std::int16_t> x;
        unsigned wav_rate = 0;
        // Its own folder's file only, whatever the JSON says.
        const nlohmann::json* named = j.contains("wav") && j["wav"].is_string() ? &j["wav"] : nullptr;
        // filename() drops any folders, so "../other/x.wav" becomes x.wav beside the JSON. With no
        // name given, take-003.json falls back to take-003.wav.
        const fs::path wav = p.parent_path() / fs::path(named != nullptr ? named->get<std::string>() : p.stem().string() + ".wav").filename();
        if (!read_wav16(wav, x, wav_rate, e)) {
            errors.push_back(where + e + "; save the take again");
            continue;
        }
        // Must come before the next line, which may move the samples out of x.
        if (!same) t.features = measure_again(x, wav_rate, rate, t.features);
        if (with_audio) t.audio = wav_rate != rate ? resample(x, wav_rate, rate) : std::move(x);
        out.push_back(std::move(t));
    }
    return out;
}

} // namespace kv
