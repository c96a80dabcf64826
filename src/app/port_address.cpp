// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/port_address.h"

#include <cctype>

namespace kv {

// Reading stops at the first character that is not a hex digit, and text without digits gives 0.
std::uint16_t parse_port_adr(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
    constexpr std::int64_t LIMIT = 0x7FFFFFFF;
    std::int64_t v = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        const int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::toupper(*p) - 'A' + 10);
        v = v * 16 + d;
        // The cap is 0x80000000, one above LIMIT, so the next v * 16 + d cannot overflow 64 bits
        // and the tests below still see an excess.
        if (v > LIMIT + 1) v = LIMIT + 1; // keep the magnitude bounded
    }
    std::int32_t result;
    if (negative) result = v > LIMIT ? INT32_MIN : static_cast<std::int32_t>(-v);
    else result = v > LIMIT ? INT32_MAX : static_cast<std::int32_t>(v);
    // "-1" gives 0xFFFF and "12378" gives 0x2378.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(result) & 0xFFFFu);
}

} // namespace kv
