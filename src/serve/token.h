// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The bench page's token: 128 random bits as 32 hexadecimal digits, the one
// secret every API request and WebSocket must show.
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t TOKEN_CHARS = 32;

// A new token from the system's generator (getrandom); nothing when it fails.
std::optional<std::string> new_token();

// True when `a` and `b` are equal, in a time that does not depend on where
// they differ (the length of a token is no secret).
bool token_equal(std::string_view a, std::string_view b);

// The token kept in `path`: read when the file exists (it must be a regular
// file of ours, mode 0600 or stricter, holding one token), otherwise made and
// written there with mode 0600. Nothing, with a one-line `error`, otherwise.
std::optional<std::string> token_from_file(const std::string& path, std::string& error);

} // namespace kv
