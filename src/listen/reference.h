// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reference takes from a good board: a folder that can be copied to another
// bench. Its index file names the layout's version; each take is a WAV of the
// step's sound from its onset and a JSON file of its features:
//
//   DIR/kvbench-reference.json
//   DIR/board-0/3-tank-fire/pulse-1/take-001.wav
//   DIR/board-0/3-tank-fire/pulse-1/take-001.json
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "listen/features.h"

namespace kv {

inline constexpr int REFERENCE_VERSION = 1;
inline constexpr const char* REFERENCE_INDEX = "kvbench-reference.json";

// What makes two steps the same sound: the board, the input and what was sent.
struct sound_id {
    int board = -1;
    std::string board_name;
    char key = 0;
    std::string sound;
    std::string action; // "pulse", "burst", "toggle", "set"
    int value = 0;
};

// The folder of a sound's takes relative to the reference: "board-0/3-tank-fire/pulse-1".
std::string take_folder(const sound_id& id);

struct reference_take {
    std::string path;              // its JSON file
    sound_features features;       // measured at the rate asked for
    std::vector<std::int16_t> audio; // from the onset at that rate, when asked for
};

class reference_dir {
public:
    // --save-reference (`create`: the folder and its index are made when
    // missing) or --compare (the index must be there). nullopt with a
    // one-line `error` naming `option`, the folder and the fix.
    static std::optional<reference_dir> open(const std::string& dir, bool create, const char* option, std::string& error);

    // Adds a take of `id`: `audio` from the onset (the whole window of a
    // silent step) at `rate`, and its features. False with `error`.
    bool add_take(const sound_id& id, std::span<const std::int16_t> audio, unsigned rate, const sound_features& f,
                  std::string& error) const;

    // The takes of `id`, their features measured at `rate`: a take at another
    // rate, or measured by another version, is resampled and measured again
    // from its WAV. A take that cannot be read is skipped with a line in `errors`.
    // Read once per sound, rate and audio: a run's later steps of the same
    // sound get the same takes (those of earlier runs, never one saved since).
    // Safe from more than one thread.
    std::vector<reference_take> takes(const sound_id& id, unsigned rate, bool with_audio, std::vector<std::string>& errors) const;

    const std::string& dir() const { return dir_; }

private:
    reference_dir(std::string dir, const char* option)
        : dir_(std::move(dir)), option_(option), loaded_(std::make_shared<loaded>()) {}
    std::vector<reference_take> read_takes(const sound_id& id, unsigned rate, bool with_audio, std::vector<std::string>& errors) const;
    std::string dir_;
    const char* option_;
    // The takes read so far, with the errors met reading them.
    struct loaded {
        std::mutex m;
        std::map<std::tuple<std::string, unsigned, bool>, std::pair<std::vector<reference_take>, std::vector<std::string>>> takes;
    };
    std::shared_ptr<loaded> loaded_;
};

// A take's features measured again the way this kvbench measures, at `rate`:
// `wav` is the take's audio from its onset (the whole window of a silent
// step) at `wav_rate`, `was` what it was saved with (its floor, margin and
// onset are kept).
sound_features measure_again(std::span<const std::int16_t> wav, unsigned wav_rate, unsigned rate, const sound_features& was);

// Mono 16-bit samples at `to_rate`, through libsamplerate.
std::vector<std::int16_t> resample(std::span<const std::int16_t> x, unsigned from_rate, unsigned to_rate);

} // namespace kv
