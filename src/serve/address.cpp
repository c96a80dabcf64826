// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "time/quantity.h"

namespace kv {

namespace {

// Turns the text of a listen option into a host and a port, and a host into the numeric addresses
// to listen on. parse_listen_address judges only the form of the text; resolve_listen_host does
// the name lookup and refuses a name that leads to an address no interface here carries. That
// comparison is made on strings, which works because both sides are written by numeric(). The
// other functions are small tests on a host text and keep no state.
bool is_ipv4(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& s) {
    in6_addr a{};
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A host name as DNS writes one: labels of letters, digits and hyphens.
bool is_name(std::string_view s) {
    // 253 characters is the longest name DNS can write as text.
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : s) {
        if (c == '.') {
            // Two dots in a row or a leading dot fail here; a trailing dot leaves label at 0 and
            // fails at the final return.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

std::string numeric(const sockaddr* a) {
    // Large enough for either family with its terminator. For another family the text stays empty,
    // and resolve_listen_host skips it.
    char text[INET6_ADDRSTRLEN] = "";
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
    return text;
}

// Every address of this machine's interfaces.
std::vector<std::string> own_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // With an empty list resolve_listen_host accepts a name only if it leads to loopback
    // addresses.
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next)
        if (i->ifa_addr != nullptr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
            out.push_back(numeric(i->ifa_addr));
    freeifaddrs(list);
    return out;
}

} // namespace

std::optional<listen_address> parse_listen_address(std::string_view text) {
    listen_address a;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // In "[::1]:80" close is 4, the host is the three characters from 1, and the port starts
        // at 6. "[::1]" alone is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        a.host = std::string(text.substr(1, close - 1));
        if (!is_ipv6(a.host)) return std::nullopt;
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        a.host = std::string(text.substr(0, colon));
        // An IPv6 address needs its brackets, or its last group would read as the port.
        if (!is_ipv4(a.host) && (a.host.find_first_not_of("0123456789.") == std::string::npos || !is_name(a.host)))
            return std::nullopt;
        port = text.substr(colon + 1);
    }
    const std::optional<std::uint64_t> p = parse_whole(port, 65535);
    if (!p) return std::nullopt;
    a.port = static_cast<int>(*p);
    return a;
}

std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

bool is_every_address(const std::string& host) {
    if (host == "0.0.0.0") return true;
    in6_addr a{};
    // Parsed, not compared as text, so a longer spelling such as "0:0:0:0:0:0:0:0" counts too.
    return inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a);
}

bool is_loopback(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
    in6_addr b{};
    return inet_pton(AF_INET6, address.c_str(), &b) == 1 && IN6_IS_ADDR_LOOPBACK(&b);
}

std::optional<std::vector<std::string>> resolve_listen_host(const std::string& host, std::string& error) {
    // A numeric host is returned as written, without a check that it belongs to this machine.
    if (is_ipv4(host) || is_ipv6(host)) return std::vector<std::string>{host};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (r != 0) {
        error = "kvbench: --serve " + host + ": no such name (" + gai_strerror(r) + "); give an address such as 127.0.0.1";
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
        const std::string n = numeric(i->ai_addr);
        if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    freeaddrinfo(found);
    const std::vector<std::string> own = own_addresses();
    // One foreign address refuses the whole name, even when its others are local.
    for (const std::string& n : out) {
        if (is_loopback(n) || std::find(own.begin(), own.end(), n) != own.end()) continue;
        error = "kvbench: --serve " + host + ": the name stands for " + n +
                ", not an address of this machine; give one of its own, or a name of it";
        return std::nullopt;
    }
    if (out.empty()) {
        error = "kvbench: --serve " + host + ": the name has no address";
        return std::nullopt;
    }
    return out;
}

} // namespace kv
