// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/served.h"

#include <civetweb.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace kv::test {

served_kvbench::served_kvbench(const std::string& exe, std::vector<std::string> args, const std::string& stderr_path) {
    mg_init_library(0);
    int out[2];
    if (pipe(out) != 0) return;
    args.insert(args.begin(), {exe, "--serve", "127.0.0.1:0"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        return;
    }
    // The address line: "kvbench: bench page at http://127.0.0.1:PORT/#token=HEX".
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    constexpr std::string_view HEAD = "bench page at http://127.0.0.1:";
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        const std::size_t at = text.find(HEAD);
        const std::size_t tok = at == std::string::npos ? at : text.find("/#token=", at);
        if (tok != std::string::npos && text.size() >= tok + 8 + 32) {
            port_ = std::atoi(text.c_str() + at + HEAD.size());
            token_ = text.substr(tok + 8, 32);
            break;
        }
    }
    close(out[0]);
}

served_kvbench::~served_kvbench() {
    if (pid_ > 0) stop(SIGKILL);
}

int served_kvbench::stop(int sig, std::chrono::milliseconds limit) {
    signal(sig);
    return wait_exit(limit);
}

void served_kvbench::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int served_kvbench::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

std::string http_reply::header(const char* name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name) == 0) return v;
    return {};
}

http_reply http(int port, const std::string& request) {
    http_reply r;
    char err[256] = "";
    mg_connection* c = mg_connect_client("127.0.0.1", port, 0, err, sizeof err);
    if (c == nullptr) return r;
    mg_write(c, request.data(), request.size());
    if (mg_get_response(c, err, sizeof err, 10000) >= 0) {
        const mg_response_info* ri = mg_get_response_info(c);
        r.status = ri->status_code;
        for (int i = 0; i < ri->num_headers; ++i) r.headers.emplace_back(ri->http_headers[i].name, ri->http_headers[i].value);
        char buf[4096];
        int n;
        while ((n = mg_read(c, buf, sizeof buf)) > 0) r.body.append(buf, static_cast<std::size_t>(n));
    }
    mg_close_connection(c);
    return r;
}

http_reply http(int port, const std::string& method, const std::string& path, const std::string& token,
                const std::string& body, const std::string& extra_headers) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += extra_headers + "Connection: close\r\n\r\n" + body;
    return http(port, req);
}

namespace {

int on_data(mg_connection*, int bits, char* data, std::size_t len, void* p) {
    if ((bits & 0x0F) == MG_WEBSOCKET_OPCODE_TEXT) static_cast<ws_client*>(p)->got(std::string(data, len));
    // As a browser does, the server's close is answered by closing.
    return (bits & 0x0F) == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE ? 0 : 1;
}

void on_close(const mg_connection*, void* p) { static_cast<ws_client*>(p)->closed(); }

} // namespace

ws_client::ws_client(int port, const std::string& origin) {
    char err[256] = "";
    conn_ = mg_connect_websocket_client("127.0.0.1", port, 0, err, sizeof err, "/api/events", origin.c_str(), on_data,
                                        on_close, this);
}

ws_client::~ws_client() {
    if (conn_ != nullptr) {
        mg_websocket_client_write(conn_, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
        mg_close_connection(conn_);
    }
}

bool ws_client::send(const std::string& text) {
    return conn_ != nullptr && mg_websocket_client_write(conn_, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) > 0;
}

void ws_client::got(std::string m) {
    {
        const std::lock_guard<std::mutex> lock(m_);
        messages_.push_back(std::move(m));
    }
    cv_.notify_all();
}

void ws_client::closed() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

int ws_client::wait_for(const std::string& part, std::chrono::milliseconds limit, std::size_t from) {
    std::unique_lock<std::mutex> lock(m_);
    int found = -1;
    cv_.wait_for(lock, limit, [&] {
        for (std::size_t i = from; i < messages_.size(); ++i)
            if (messages_[i].find(part) != std::string::npos) {
                found = static_cast<int>(i);
                return true;
            }
        return false;
    });
    return found;
}

bool ws_client::wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
}

std::vector<std::string> ws_client::messages() {
    const std::lock_guard<std::mutex> lock(m_);
    return messages_;
}

std::size_t ws_client::count() {
    const std::lock_guard<std::mutex> lock(m_);
    return messages_.size();
}

} // namespace kv::test
