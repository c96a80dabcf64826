// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The bench page's server: the page's files, the JSON API and the event
// stream over one WebSocket per page, on one thread of its own (Boost.Beast
// on Asio). It only turns requests into commands for the inbox and passes on
// what the main thread publishes; it never touches the board.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serve/api.h"
#include "serve/inbox.h"
#include "serve/run_archive.h"

namespace kv {

struct serve_limits {
    int pages = 16;                 // pages (WebSockets that showed the token) at once
    int requests = 8;               // plain requests that showed the token, at once
    int unproven = 8;               // connections that have not shown it: the oldest goes for a newer one
    int unproven_per_address = 4;   // of those, from one address: its own oldest goes
    int messages_per_second = 20;   // commands per client, a burst of as many allowed
    int hello_timeout_ms = 2000;    // a connection must show the token (or have its request in) within this
    int request_timeout_ms = 5000;  // a request with the token: its body, and each write of its answer
    int idle_timeout_ms = 180000;   // a page that sends nothing (not even its heartbeat) this long is closed
    int max_header_bytes = 8192;    // request line and headers
};

struct serve_settings {
    std::string address = "127.0.0.1"; // IPv4, IPv6 (no brackets) or a name of this machine
    int port = 0;                       // 0: the system picks one
    std::string token;
    serve_limits limits;
    // GET /api/wiring?board=N: the sheet of board N (as --list N).
    std::function<std::string(int)> wiring;
    // The recordings the download of the run includes (--trace, --vcd).
    std::vector<archive_member> recordings;
};

class bench_server {
public:
    // Listens and serves; nothing, with a one-line `error` naming the address
    // and the fix, when the address cannot be had.
    static std::unique_ptr<bench_server> start(const serve_settings& s, command_inbox& inbox, std::string& error);
    ~bench_server(); // as close("")
    bench_server(const bench_server&) = delete;
    bench_server& operator=(const bench_server&) = delete;

    int port() const;
    // The address to open: http://ADDR:PORT/#token=TOKEN.
    std::string url() const;
    // True when only this machine can reach it (every address it listens on is loopback).
    bool loopback_only() const;

    // The board as it is now: kept for pages that open later and for checking
    // commands as they come, and sent to every page. Any thread; never blocks on a page.
    void publish_state(const board_view& v);
    // An event (a step, a refusal) for every page. Any thread; never blocks on a page.
    void publish(std::string event);
    // A step for the download of the run: its script line and its record.
    void keep_step(std::string script_line, std::string record);
    // The last listened sweep's report, capture (WAV) and spectrogram (PNG):
    // for the download of the run and GET /api/spectrogram.png.
    void keep_heard(std::string report, std::string wav, std::string png);

    // Tells every page why the server ends ({"type":"bye","ending":true}),
    // then closes every connection and stops listening, within tens of
    // milliseconds whatever the pages do. Idempotent.
    void close(const std::string& why);

    struct impl;

private:
    explicit bench_server(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

} // namespace kv
