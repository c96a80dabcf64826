#pragma once
// The real parallel port: ppdev by default, raw I/O instructions on request.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/lpt.h"

namespace kv {

struct hw_request {
    std::uint16_t address = 0; // data-register address the operator gave
    bool raw_io = false;
    bool force = false;
};

// Opens the port for `req`. On failure returns nullptr with a one-line
// `error` that names the port and the fix; nothing has been written then.
std::unique_ptr<lpt_backend> open_hw_port(const hw_request& req, std::string& error);

} // namespace kv
