// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// `--vcd FILE`: the data lines D0-D7 as a Value Change Dump (1 ns timescale,
// one-bit wires d0-d7), for GTKWave, PulseView and sigrok-cli. No 8-bit
// vector: libsigrok 0.5's VCD input rejects the whole file over one.
#include <cstdint>
#include <string>

#include "recording/trace.h"

namespace kv {

class vcd_file final : public file_sink {
public:
    // Opens `path` for writing and writes the header and the initial
    // $dumpvars (every line x until the first write); on failure error()
    // names the file and the reason.
    explicit vcd_file(const std::string& path);
    // Parallel-port writes only; the timer's writes are not data lines.
    void take(const port_event* events, std::size_t n) override;

private:
    bool have_ = false;     // a byte has been written since #0
    std::uint8_t last_ = 0; // the lines as last written
    std::uint64_t t_ = 0;   // last time stamp in the file
};

} // namespace kv
