// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/run_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

namespace kv {

namespace {

// Streams a tar through libarchive into the caller's function, without collecting it here.
// write_tar opens the archive and calls add for each member; add writes the header, then the
// contents, and write_cb passes the resulting bytes on to `out`. A false from `out` travels back
// as a failed write and ends the whole archive.
struct sink {
    const std::function<bool(std::string_view)>* out;
};

la_ssize_t write_cb(archive*, void* p, const void* buf, size_t n) {
    const sink* s = static_cast<const sink*>(p);
    return (*s->out)(std::string_view(static_cast<const char*>(buf), n)) ? static_cast<la_ssize_t>(n) : -1;
}

// The header with the size goes out first, so `body` must write exactly `size` bytes. A mere
// warning from the header call counts as failure.
bool add(archive* a, const std::string& name, std::int64_t size, const std::function<bool(archive*)>& body) {
    const std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_size(e.get(), size);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_mtime(e.get(), std::time(nullptr), 0);
    return archive_write_header(a, e.get()) == ARCHIVE_OK && body(a);
}

} // namespace

bool write_tar(const std::vector<archive_member>& members, const std::function<bool(std::string_view)>& out) {
    const std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    sink s{&out};
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_open(a.get(), &s, nullptr, write_cb, nullptr) != ARCHIVE_OK)
        return false;
    for (const archive_member& m : members) {
        bool ok = true;
        if (m.path.empty()) {
            ok = add(a.get(), m.name, static_cast<std::int64_t>(m.text.size()), [&](archive* w) {
                return archive_write_data(w, m.text.data(), m.text.size()) == static_cast<la_ssize_t>(m.text.size());
            });
        } else {
            const int fd = open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0) {
                if (fd >= 0) close(fd);
                continue; // not made (yet): left out
            }
            // The file as long as it is now: a recording still grows.
            ok = add(a.get(), m.name, st.st_size, [&](archive* w) {
                char buf[65536];
                std::int64_t left = st.st_size;
                while (left > 0) {
                    const ssize_t n = read(fd, buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
                    // A file that shrank ends early and fails the archive, since its header
                    // already promised more. For 100000 bytes the reads ask for at most 65536,
                    // then what is left; bytes appended meanwhile are not read.
                    if (n <= 0) return false;
                    if (archive_write_data(w, buf, static_cast<std::size_t>(n)) != n) return false;
                    left -= n;
                }
                return true;
            });
            close(fd);
        }
        if (!ok) return false;
    }
    // Closing writes the end of the archive and whatever is still buffered, so `out` can be
    // called, and refuse, even here.
    return archive_write_close(a.get()) == ARCHIVE_OK;
}

} // namespace kv
