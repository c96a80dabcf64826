// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the bench page listens, as --serve gives it: [ADDR:]PORT, ADDR an
// IPv4 address, an IPv6 one in brackets ([::1]), or a name of this machine
// (localhost). What it resolves to, and the Host values a page may come by.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct listen_address {
    std::string host = "127.0.0.1"; // as given, an IPv6 address without its brackets
    int port = 0;                   // 0: the system picks one
};

// [ADDR:]PORT; nothing for anything else (a name is only checked for its
// characters here; whether it is this machine's, when the server starts).
std::optional<listen_address> parse_listen_address(std::string_view text);

// `host` as a URL and a Host header write it: an IPv6 address in brackets.
std::string url_host(const std::string& host);

// True for 0.0.0.0 and ::, which mean every address of the machine.
bool is_every_address(const std::string& host);

// True for an address in 127.0.0.0/8 or ::1.
bool is_loopback(const std::string& address);

// The numeric addresses `host` stands for (itself when numeric), or nothing
// with a one-line `error` when a name does not resolve or resolves to an
// address that is not this machine's.
std::optional<std::vector<std::string>> resolve_listen_host(const std::string& host, std::string& error);

} // namespace kv
