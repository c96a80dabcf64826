// SPDX-License-Identifier: GPL-3.0-or-later
#include "time/quantity.h"

#include <algorithm>
#include <cstdio>

namespace kv {

namespace {

// Only `a` is folded, so `b` must be given in lower case, as parse_duration does with "s" and
// "ms".
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i]) return false;
    }
    return true;
}

} // namespace

std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t max) {
    // The loop would never run for empty text, which would then read as 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // d > max is tested first because max - d is unsigned and would wrap. With max 255, "256"
        // stops at its last digit: v is 25 and (255 - 6) / 10 is 24.
        if (d > max || v > (max - d) / 10) return std::nullopt; // v * 10 + d would pass max
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint64_t> parse_duration(std::string_view text) {
    // min turns npos, the result for text that is all digits, into the text's size.
    const std::size_t whole_end = std::min(text.find_first_not_of("0123456789"), text.size());
    if (whole_end == 0) return std::nullopt;
    std::size_t i = whole_end;
    std::string_view frac;
    if (i < text.size() && text[i] == '.') {
        const std::size_t frac_end = std::min(text.find_first_not_of("0123456789", i + 1), text.size());
        frac = text.substr(i + 1, frac_end - i - 1);
        if (frac.empty()) return std::nullopt;
        i = frac_end;
    }
    const std::string_view unit = text.substr(i);
    std::uint64_t unit_ns = 0;
    if (same_letters(unit, "s")) unit_ns = 1'000'000'000;
    else if (same_letters(unit, "ms")) unit_ns = 1'000'000;
    else return std::nullopt;
    // The cap is in whole units, so the multiplication by unit_ns below cannot overflow.
    const std::optional<std::uint64_t> whole = parse_whole(text.substr(0, whole_end), MAX_DURATION_NS / unit_ns);
    if (!whole) return std::nullopt;
    // The first nine fraction digits, as nanoseconds of a second or of a
    // thousandth of a millisecond; the rest is below one nanosecond.
    std::uint64_t nine = 0;
    for (std::size_t d = 0; d < 9; ++d) nine = nine * 10 + (d < frac.size() ? static_cast<std::uint64_t>(frac[d] - '0') : 0);
    // For "1.5ms" nine is 500000000 and the factor 1, which adds 500000 ns; for seconds the factor
    // 1000 cancels the division.
    const std::uint64_t ns = *whole * unit_ns + nine * (unit_ns / 1'000'000) / 1000;
    // The fraction can still pass the limit: 86400 s fits, 86400.5 s does not.
    if (ns > MAX_DURATION_NS) return std::nullopt;
    return ns;
}

// Tries the larger unit first: 0 gives "0s", 250000000 gives "250ms" and 1500000 gives
// "0.001500000s".
std::string format_duration(std::uint64_t ns) {
    char buf[40];
    if (ns % 1'000'000'000 == 0) std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(ns / 1'000'000'000));
    else if (ns % 1'000'000 == 0) std::snprintf(buf, sizeof buf, "%llums", static_cast<unsigned long long>(ns / 1'000'000));
    else std::snprintf(buf, sizeof buf, "%llu.%09llus", static_cast<unsigned long long>(ns / 1'000'000'000),
                       static_cast<unsigned long long>(ns % 1'000'000'000));
    return buf;
}

} // namespace kv
