// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// kvbench --serve started for a test or a benchmark, and clients of it over
// loopback through Boost.Beast's client (HTTP requests, WebSockets).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::test {

// kvbench at `exe` with `args` (--serve 127.0.0.1:0 is added), standard
// input /dev/null, until stop(). Its standard error goes to `stderr_path`.
class served_kvbench {
public:
    served_kvbench(const std::string& exe, std::vector<std::string> args, const std::string& stderr_path);
    ~served_kvbench();
    served_kvbench(const served_kvbench&) = delete;
    served_kvbench& operator=(const served_kvbench&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    pid_t pid() const { return pid_; }
    // Sends `sig` and waits for the end; the exit status (128 + signal for a
    // death by signal); -1 when it did not end within `limit`.
    int stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same in two halves: the signal, then the wait.
    void signal(int sig);
    int wait_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
};

struct http_reply {
    int status = 0; // 0: no answer (connection closed or refused)
    std::string body;
    std::string header(const char* name) const;
    std::vector<std::pair<std::string, std::string>> headers;
};

// One request, written as given (request line, headers, blank line, body).
http_reply http(int port, const std::string& request);
// A request with the usual headers: Host 127.0.0.1:PORT, the token when not empty.
http_reply http(int port, const std::string& method, const std::string& path, const std::string& token,
                const std::string& body = "", const std::string& extra_headers = "");

// A WebSocket client: the messages it got, in order, and whether it closed.
class ws_client {
public:
    ws_client(int port, const std::string& origin);
    ~ws_client();
    ws_client(const ws_client&) = delete;
    ws_client& operator=(const ws_client&) = delete;

    bool connected() const { return conn_ != nullptr; }
    bool send(const std::string& text);
    // One message sent as `pieces` frames (a fragmented message).
    bool send_fragments(const std::string& text, std::size_t pieces);
    // Waits until a message containing `part` came (searching from message
    // `from`); its index, or -1 at the time limit.
    int wait_for(const std::string& part, std::chrono::milliseconds limit, std::size_t from = 0);
    bool wait_closed(std::chrono::milliseconds limit);
    // Reads no more after the message coming now: a page that hangs, and
    // so never answers the server's close.
    void stop_reading();
    std::vector<std::string> messages();
    std::size_t count();

    // For the receive thread.
    void got(std::string m);
    void closed();

    struct connection;

private:
    std::unique_ptr<connection> conn_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> messages_;
    bool closed_ = false;
};

} // namespace kv::test
