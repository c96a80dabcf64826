// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The download of a served run: one tar archive (libarchive) of what the
// pages' steps were, as a script and as step records, and the recordings.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct archive_member {
    std::string name;      // in the archive
    std::string text;      // the contents, when `path` is empty
    std::string path;      // else a file read as it is now
};

// Writes the tar archive of `members` through `out` (which returns false to
// give up: the client went). False when the archive could not be made.
bool write_tar(const std::vector<archive_member>& members, const std::function<bool(std::string_view)>& out);

} // namespace kv
