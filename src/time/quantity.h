// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whole numbers and durations as people write them to the program: on the
// command line, in scripts and in the bench page's API. One strict reading
// for all three, so that what one refuses the others refuse too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The longest duration taken anywhere.
inline constexpr std::uint64_t MAX_DURATION_NS = 24ull * 3600 * 1'000'000'000;

// Digits only (no sign, space or other byte), read by value: leading zeros
// count for nothing. nullopt for anything else or above `max`.
std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t max);

// Digits, an optional fraction, then ms or s in any case ("500ms", "1.5s",
// "5MS"); at most 24 hours. Read by value: fraction digits past the
// nanosecond are dropped. nullopt otherwise.
std::optional<std::uint64_t> parse_duration(std::string_view text);

// A duration as the parser reads it back exactly ("1s", "250ms", "1.5s").
std::string format_duration(std::uint64_t ns);

} // namespace kv
