// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The port address the command line gives.
#include <cstdint>

namespace kv {

inline constexpr std::uint16_t DEFAULT_PORT = 0x278;

// The command-line address: hexadecimal with optional blanks, sign and 0x
// prefix, saturating at the 32-bit limits; the low 16 bits are the address.
std::uint16_t parse_port_adr(const char* text);

} // namespace kv
