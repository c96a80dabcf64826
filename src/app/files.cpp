// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace kv {

namespace {

// Decides whether two named files are really one, so that an output cannot overwrite an input or
// another output. identify turns each name into an identity, by device and inode if the file
// exists and by resolved path if not, and same compares two of them. same_file_fault identifies
// all inputs first, then checks each output against them and the outputs before it, stopping at
// the first clash.
struct identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool chr = false;
    bool null = false; // /dev/null: keeps nothing, so any number of outputs may share it
    bool std_out = false;
    std::string path; // where it will be, for a file not made yet
};

identity of(const struct stat& st) {
    const bool chr = S_ISCHR(st.st_mode);
    return identity{true, st.st_dev, st.st_ino, chr, chr && st.st_rdev == makedev(1, 3), false, {}};
}

std::optional<identity> existing(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return of(st);
}

identity identify(const std::string& path, bool output) {
    const std::optional<identity> out = existing(STDOUT_FILENO);
    identity id;
    if (path == "-") {
        id = existing(output ? STDOUT_FILENO : STDIN_FILENO).value_or(identity{});
    } else if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        id = of(st);
    } else {
        // Absolute first: the canonical form of a relative path with no existing part stays relative.
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(path, ec).lexically_normal();
        // Resolves links in the part of the path that exists, so two spellings of a file not made
        // yet compare equal; on an error the plain absolute path serves.
        const std::filesystem::path p = std::filesystem::weakly_canonical(abs, ec);
        id.path = ec ? abs.string() : p.string();
        return id;
    }
    // Compared by device and inode, so an output given by path also counts when it leads to where
    // standard output goes. Inputs never get this mark.
    id.std_out = output && out && id.exists && out->dev == id.dev && out->ino == id.ino;
    return id;
}

bool same(const identity& a, const identity& b) {
    if (a.exists != b.exists) return false;
    if (!a.exists) return a.path == b.path;
    if (a.dev != b.dev || a.ino != b.ino) return false;
    // Equal device and inode settle it for anything but a character device. A terminal can thus be
    // input and output at once, but two outputs both reaching it through standard output clash.
    return !a.chr || (a.std_out && b.std_out && !a.null);
}

} // namespace

std::string same_file_fault(const std::vector<named_file>& inputs, const std::vector<named_file>& outputs) {
    std::vector<identity> in;
    for (const named_file& f : inputs) in.push_back(identify(f.path, false));
    std::vector<identity> out;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        const identity id = identify(outputs[o].path, true);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // A missing input is its own open's fault.
            if (in[i].exists && same(id, in[i]))
                return "kvbench: " + outputs[o].label + " would overwrite the input " + inputs[i].label +
                       "; write it to another file";
        }
        // Each earlier output was pushed before the next began, so out[e] belongs to outputs[e].
        for (std::size_t e = 0; e < o; ++e) {
            if (!same(id, out[e])) continue;
            // Testing id alone is enough: out[e] has the same device and inode, hence the same
            // mark.
            if (id.std_out)
                return "kvbench: " + outputs[e].label + " and " + outputs[o].label +
                       " both write to standard output; give one of them a file";
            return "kvbench: " + outputs[e].label + " and " + outputs[o].label +
                   " are the same file; give each output a file of its own";
        }
        out.push_back(id);
    }
    return {};
}

} // namespace kv
