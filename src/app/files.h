// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The files a run reads and writes, checked against each other before
// anything is opened for writing.
#include <string>
#include <vector>

namespace kv {

struct named_file {
    std::string label; // as a message names it: "--log b.kvs", "--listen wav:x.wav"
    std::string path;  // "-": standard input for an input, standard output for an output
};

// The first output that is the same file as an input or as an earlier
// output, as one line ("kvbench: ..."); empty when there is none. Same file:
// the same device and inode, or the same path when it does not exist yet.
// Character devices may be shared, except standard output unless it is
// /dev/null (`--trace /dev/null --log /dev/null >/dev/null`).
std::string same_file_fault(const std::vector<named_file>& inputs, const std::vector<named_file>& outputs);

} // namespace kv
