#pragma once
// `--vcd FILE`: the data lines D0-D7 as a Value Change Dump.
#include <cstdio>
#include <string>

#include "platform/trace.h"

namespace kv {

class vcd_file final : public event_sink {
public:
    // Opens `path` for writing; on failure error() names the file and the reason.
    explicit vcd_file(const std::string& path);
    ~vcd_file() override;
    vcd_file(const vcd_file&) = delete;
    vcd_file& operator=(const vcd_file&) = delete;
    bool ok() const { return f_ != nullptr; }
    const std::string& error() const { return error_; }
    void take(const port_event* events, std::size_t n) override;
    void finish() override;

private:
    std::FILE* f_ = nullptr;
    std::string error_;
};

} // namespace kv
