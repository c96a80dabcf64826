// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The download of a served run: one tar archive (libarchive) of what the
// pages' steps were, as a script and as step records, the last listened
// sweep's report, capture and spectrogram, and the recordings.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

struct archive_member {
    std::string name; // in the archive
    std::string text; // the contents, when `path` is empty
    std::string path; // else a file read as it is now
};

// What a served run keeps for its download. Any thread.
class run_record {
public:
    // The oldest steps go past this many.
    static constexpr std::size_t KEPT_STEPS = 200000;

    explicit run_record(std::vector<archive_member> recordings) : recordings_(std::move(recordings)) {}

    // A step: its line of a --run script and its record.
    void keep_step(std::string script_line, std::string record);
    // The last listened sweep's report, capture (WAV) and spectrogram (PNG).
    void keep_heard(std::string report, std::string wav, std::string png);
    // The spectrogram kept, empty when none.
    std::string spectrogram();

    // The archive written into a file of its own in memory, read from its
    // start: its descriptor (the caller's to close), or -1 when it could not
    // be made. Nothing of it stays in the process once the file is closed,
    // however large it was.
    int archive_file();

private:
    std::mutex m_;
    std::deque<std::pair<std::string, std::string>> steps_;
    std::string heard_, wav_, png_;
    std::vector<archive_member> recordings_;
};

} // namespace kv
