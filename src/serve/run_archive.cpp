// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/run_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>

namespace kv {

namespace {

using out_fn = std::function<bool(std::string_view)>;

// libarchive takes the byte count as success and -1 as a fatal error. `out` either takes the whole
// block or fails, so a partial count is never reported.
la_ssize_t write_cb(archive*, void* p, const void* buf, size_t n) {
    const out_fn* out = static_cast<const out_fn*>(p);
    return (*out)(std::string_view(static_cast<const char*>(buf), n)) ? static_cast<la_ssize_t>(n) : -1;
}

// One tar archive through `out`, member by member.
class tar_out {
public:
    // `out` is held by reference and must outlive this object: freeing an archive that was not
    // closed can still write through it.
    explicit tar_out(const out_fn& out) : a_(archive_write_new(), archive_write_free), out_(out) {
        ok_ = archive_write_set_format_pax_restricted(a_.get()) == ARCHIVE_OK &&
              archive_write_open(a_.get(), const_cast<out_fn*>(&out_), nullptr, write_cb, nullptr) == ARCHIVE_OK;
    }
    bool ok() const { return ok_; }
    // A member of `size` bytes, which `body` then gives through data().
    bool add(const std::string& name, std::int64_t size, const std::function<bool()>& body) {
        if (!ok_) return false;
        const std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_size(e.get(), size);
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_mtime(e.get(), std::time(nullptr), 0);
        // The size goes out in the header ahead of the data, so `body` has to give exactly that
        // many bytes.
        ok_ = archive_write_header(a_.get(), e.get()) == ARCHIVE_OK && body();
        return ok_;
    }
    bool data(std::string_view bytes) {
        // libarchive takes no more than the member's declared size, so surplus bytes give a short
        // count and fail here. Once false, `ok_` stays false and later calls write nothing.
        ok_ = ok_ && archive_write_data(a_.get(), bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
        return ok_;
    }
    bool text(const std::string& name, std::string_view t) {
        return add(name, static_cast<std::int64_t>(t.size()), [&] { return data(t); });
    }
    // The file as long as it is now (a recording still grows); left out when
    // it is not there (yet).
    bool file(const std::string& name, const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            // A missing file is no failure: the result so far stands and the next member can
            // follow.
            return ok_;
        }
        add(name, st.st_size, [&] {
            char buf[65536];
            // Bytes appended after the fstat are ignored. For 150000 bytes the reads ask for at
            // most 65536, 65536 and 18928.
            std::int64_t left = st.st_size;
            while (left > 0) {
                const ssize_t n = read(fd, buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
                // An end of file before `left` reaches 0 means the file shrank; the header's size
                // no longer holds, so the archive fails.
                if (n <= 0 || !data(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
                left -= n;
            }
            return true;
        });
        // The result of add() is already in `ok_`, so the descriptor is closed on either outcome.
        close(fd);
        return ok_;
    }
    // Closing writes the end of the archive, and an error there is seen only through this call.
    bool finish() { return ok_ && archive_write_close(a_.get()) == ARCHIVE_OK; }

private:
    std::unique_ptr<archive, int (*)(archive*)> a_;
    const out_fn& out_;
    bool ok_ = false;
};

// A member made of every step's line (the first or the second of each
// pair), each with a line feed, after `head`: written line by line, never
// gathered into one string.
bool lines_member(tar_out& tar, const std::string& name, std::string_view head,
                  const std::deque<std::pair<std::string, std::string>>& steps, bool second) {
    std::int64_t size = static_cast<std::int64_t>(head.size());
    // The 1 is the line feed: with no head, lines "ab" and "cde" make 3 + 4 = 7 bytes. The steps
    // must not change until the body has run, which the caller's lock ensures.
    for (const auto& s : steps) size += static_cast<std::int64_t>((second ? s.second : s.first).size()) + 1;
    return tar.add(name, size, [&] {
        if (!tar.data(head)) return false;
        for (const auto& s : steps)
            if (!tar.data(second ? s.second : s.first) || !tar.data("\n")) return false;
        return true;
    });
}

} // namespace

void run_record::keep_step(std::string script_line, std::string record) {
    const std::lock_guard<std::mutex> lock(m_);
    // Dropping the oldest first keeps the count at KEPT_STEPS once it is reached.
    if (steps_.size() >= KEPT_STEPS) steps_.pop_front();
    steps_.emplace_back(std::move(script_line), std::move(record));
}

void run_record::keep_heard(std::string report, std::string wav, std::string png) {
    // All three change under one lock, so an archive never mixes two sweeps.
    const std::lock_guard<std::mutex> lock(m_);
    heard_ = std::move(report);
    wav_ = std::move(wav);
    png_ = std::move(png);
}

std::string run_record::spectrogram() {
    const std::lock_guard<std::mutex> lock(m_);
    // The copy is made before the lock is released.
    return png_;
}

int run_record::archive_file() {
    const int fd = memfd_create("kvbench-run.tar", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const out_fn out = [fd](std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = write(fd, bytes.data(), bytes.size());
            // An interrupted write is tried again, and a short one goes on with the rest.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    bool ok = false;
    {
        // The inner scope frees the archive while `fd` is still open, before it is rewound or
        // closed.
        tar_out tar(out);
        // Held for the whole writing, so keep_step() and keep_heard() wait until the archive is
        // done.
        const std::lock_guard<std::mutex> lock(m_);
        // The first failure skips the rest. These two members are written even with no steps,
        // while empty sweep results are left out.
        ok = lines_member(tar, "kvbench-run/script.kvs", "# The steps the bench page ran, as a --run script\n", steps_, false) &&
             lines_member(tar, "kvbench-run/steps.jsonl", "", steps_, true) &&
             (heard_.empty() || tar.text("kvbench-run/heard.json", heard_ + "\n")) &&
             (wav_.empty() || tar.text("kvbench-run/capture.wav", wav_)) &&
             (png_.empty() || tar.text("kvbench-run/spectrogram.png", png_));
        for (const archive_member& r : recordings_)
            if (ok) ok = r.path.empty() ? tar.text(r.name, r.text) : tar.file(r.name, r.path);
        ok = ok && tar.finish();
    }
    // Writing left the offset at the end, where a reader would find nothing.
    if (!ok || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace kv
