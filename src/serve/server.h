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

#include "serve/inbox.h"
#include "serve/run_archive.h"

namespace kv {

struct serve_limits {
    int pages = 16;                 // WebSockets at once
    int http_threads = 8;           // connections beside the pages (a plain request each) at once
    int messages_per_second = 20;   // commands per client, a burst of as many allowed
    int request_timeout_ms = 5000;  // a request must arrive whole within this
    int idle_timeout_ms = 600000;   // a WebSocket that says nothing for this long is closed
    int hello_timeout_ms = 2000;    // a WebSocket must show the token within this
    int max_header_bytes = 8192;    // request line and headers
};

struct serve_settings {
    std::string address = "127.0.0.1"; // numeric IPv4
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

    // The board as it is now (state_json): kept for pages that open later
    // and sent to every page. Any thread; never blocks on a page.
    void publish_state(std::string state);
    // An event (a step, a refusal) for every page. Any thread; never blocks on a page.
    void publish(std::string event);
    // A step for the download of the run: its script line and its record.
    void keep_step(std::string script_line, std::string record);
    // The last listened sweep's report, capture (WAV) and spectrogram (PNG):
    // for the download of the run and GET /api/spectrogram.png.
    void keep_heard(std::string report, std::string wav, std::string png);

    // Tells every page why the server ends ({"type":"bye"}), then closes
    // every connection and stops listening. Idempotent.
    void close(const std::string& why);

    struct impl;

private:
    explicit bench_server(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

// True for an address in 127.0.0.0/8.
bool is_loopback(const std::string& address);

} // namespace kv
