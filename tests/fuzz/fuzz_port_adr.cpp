// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line address parse against strtol, which reads the same
// syntax (white space, sign, optional 0x/0X, hex digits of either case) and
// saturates at its own, wider limits; clamping that to 32 bits is the rule.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/port_address.h"

namespace {

std::uint16_t reference(const char* text) {
    static_assert(sizeof(long) == 8, "the reference needs a 64-bit long");
    errno = 0;
    long v = std::strtol(text, nullptr, 16);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) & 0xFFFFu);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size); // parsed up to its first NUL
    const std::uint16_t got = kv::parse_port_adr(text.c_str());
    const std::uint16_t want = reference(text.c_str());
    if (got != want) {
        std::fprintf(stderr, "parse_port_adr(\"%s\") = %04X, the rules give %04X\n", text.c_str(), got, want);
        std::abort();
    }
    return 0;
}
