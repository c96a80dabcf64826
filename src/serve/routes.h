// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The bench page's endpoints as one table: each row a verb, a path, whether
// the token is needed, and its handler. HTTP serves every row; a page's
// WebSocket message reaches the command row's handler, so a command is
// checked and refused alike whichever way it comes.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serve/api.h"
#include "serve/inbox.h"
#include "serve/run_archive.h"

namespace kv {

enum class verb : std::uint8_t { get, post };

struct api_request {
    verb method = verb::get;
    std::string_view path;
    std::string_view query; // as sent, after the '?'
    std::string_view body;  // a POST's body, or the WebSocket's message
};

struct api_reply {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    int file = -1; // instead of `body`: a file read from where it is, the reply's to close
    const char* cache = "no-store";
    std::vector<std::pair<const char*, std::string>> headers;
};

// {"error": why} with `status`.
api_reply error_reply(int status, const std::string& why);

// What the handlers read, and where commands go. Any thread.
class api_backend {
public:
    api_backend(command_inbox& inbox, std::function<std::string(int)> wiring, std::vector<archive_member> recordings)
        : inbox_(inbox), wiring_(std::move(wiring)), record_(std::move(recordings)) {}

    // The board as the program last published it.
    void set_state(const board_view& v);
    std::string state_text();
    board_view state();

    command_inbox& inbox() { return inbox_; }
    run_record& record() { return record_; }
    // The sheet of board `b` (as --list B), empty without one.
    std::string wiring(int b) const { return wiring_ ? wiring_(b) : std::string(); }

private:
    command_inbox& inbox_;
    std::function<std::string(int)> wiring_;
    run_record record_;
    std::mutex m_;
    board_view view_;
    std::string text_;
};

struct route {
    verb method;
    std::string_view path; // the page's files: "/*", for any path no other row names
    bool token;            // the request must show the token
    bool command;          // counts toward the command rate; a page's WebSocket message reaches it
    api_reply (*handle)(api_backend&, const api_request&);
};

std::span<const route> routes();

// The row for `method` and `path`, or nullptr; `allow` gets the methods
// `path` has ("GET, HEAD", "POST"), empty when it has none.
const route* find_route(verb method, std::string_view path, std::string& allow);

// The row a page's WebSocket messages reach.
const route& command_route();

// A query value's %XX escapes and '+' decoded; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);

} // namespace kv
