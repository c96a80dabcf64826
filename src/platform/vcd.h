#pragma once
// `--vcd FILE`: the data lines D0-D7 as a Value Change Dump (1 ns timescale,
// one-bit wires d0-d7), for GTKWave, PulseView and sigrok-cli. No 8-bit
// vector: libsigrok 0.5's VCD input rejects the whole file over one.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/trace.h"

namespace kv {

class vcd_file final : public event_sink {
public:
    // Opens `path` for writing and writes the header and the initial
    // $dumpvars (every line x until the first write); on failure error()
    // names the file and the reason.
    explicit vcd_file(const std::string& path);
    ~vcd_file() override;
    vcd_file(const vcd_file&) = delete;
    vcd_file& operator=(const vcd_file&) = delete;
    bool ok() const { return f_ != nullptr; }
    const std::string& error() const { return error_; }
    // Parallel-port writes only; the timer's writes are not data lines.
    void take(const port_event* events, std::size_t n) override;
    void finish() override;

private:
    std::FILE* f_ = nullptr;
    std::string error_;
    bool have_ = false;     // a byte has been written since #0
    std::uint8_t last_ = 0; // the lines as last written
    std::uint64_t t_ = 0;   // last time stamp in the file
};

} // namespace kv
