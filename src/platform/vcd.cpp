/*
 * Owns one output file from construction to finish(), which the destructor also runs; closing
 * nulls the handle, so a second finish() does nothing.
 */
#include "platform/vcd.h"

#include <cerrno>
#include <cstring>

namespace kv {

vcd_file::vcd_file(const std::string& path) {
    f_ = std::fopen(path.c_str(), "w");
    if (f_ == nullptr) error_ = "kvbench: cannot write VCD file " + path + ": " + std::strerror(errno);
}

vcd_file::~vcd_file() { finish(); }

void vcd_file::take(const port_event*, std::size_t) {}

void vcd_file::finish() {
    if (f_ == nullptr) return;
    std::fclose(f_);
    f_ = nullptr;
}

} // namespace kv
