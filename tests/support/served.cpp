// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/served.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/child.h"

// Starts a server program as a child process, learns its port and token from the line it prints,
// and talks to it over HTTP and WebSocket on the loopback address. An HTTP call runs an io_context
// of its own on the calling thread until the answer is in or ten seconds pass. The WebSocket
// client shakes hands on the calling thread, then leaves the stream to a receive thread. Sends are
// posted to that thread, and the text messages it reads go into a list that the waiting calls
// search under a mutex.
extern char** environ;

namespace kv::test {

served_kvbench::served_kvbench(const std::string& exe, std::vector<std::string> args, const std::string& stderr_path) {
    int out[2];
    if (pipe(out) != 0) return;
    // Port 0 lets the kernel pick a free port, which the parent reads from the address line. The
    // insert has to come before the pointers are taken, as it moves the strings.
    args.insert(args.begin(), {exe, "--serve", "127.0.0.1:0"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Forked rather than spawned: a server left behind by a killed test would
    // run on, so the child asks to die with its parent before the exec.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        die_with_parent(parent);
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 126 tells a failed redirection from a failed exec, which gives 127.
        if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0) _exit(126);
        for (int fd : {in, err, out[0], out[1]})
            if (fd > 2) close(fd);
        execve(exe.c_str(), argv.data(), environ);
        _exit(127);
    }
    // While the parent held this end open, the read below would not see the end of the pipe if the
    // child exited early.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return;
    }
    // The address line: "kvbench: bench page at http://127.0.0.1:PORT/#token=HEX".
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    constexpr std::string_view HEAD = "bench page at http://127.0.0.1:";
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is checked even while the child prints
        // nothing.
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

// pid_ is -1 once the child is reaped, and kill with -1 or 0 would reach many processes instead of
// one.
void served_kvbench::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// Polls without blocking. At the limit it returns -1 with the child not reaped, so it can be
// called again. A child ended by SIGKILL (9) gives 128 + 9 = 137.
int served_kvbench::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // The system may reuse the pid from here on, so it is forgotten.
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// Names compare without regard to case and the first match wins; a missing header and an empty one
// both give an empty string.
std::string http_reply::header(const char* name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name) == 0) return v;
    return {};
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

tcp::endpoint loopback(int port) { return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}; }

constexpr auto LIMIT = std::chrono::seconds(10);

std::string text(beast::string_view v) { return {v.data(), v.size()}; }

} // namespace

http_reply http(int port, const std::string& request) {
    http_reply r;
    asio::io_context io;
    tcp::socket sock(io);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises Beast's default limit on a response body to 1 GiB.
    parser.body_limit(std::uint64_t{1} << 30);
    // A HEAD's answer has a length but no body.
    if (request.rfind("HEAD ", 0) == 0) parser.skip(true);
    sock.async_connect(loopback(port), [&](error_code ec) {
        if (ec) return;
        sock.set_option(tcp::no_delay(true), ec);
        asio::async_write(sock, asio::buffer(request), [&](error_code, std::size_t) {
            // Even when the server stopped reading, its answer may be there.
            bhttp::async_read(sock, buf, parser, [&](error_code e, std::size_t) {
                // An error after the header still fills the reply with the part of the body that
                // came; before that, `r` keeps its initial values.
                if (e && !parser.is_header_done()) return;
                const auto& res = parser.get();
                r.status = static_cast<int>(res.result_int());
                for (const auto& f : res) r.headers.emplace_back(text(f.name_string()), text(f.value()));
                r.body = res.body();
            });
        });
    });
    io.run_for(LIMIT);
    return r;
}

http_reply http(int port, const std::string& method, const std::string& path, const std::string& token,
                const std::string& body, const std::string& extra_headers) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    // A POST without a body still states its length, as "Content-Length: 0".
    if (!body.empty() || method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // extra_headers goes in as it is, so each line in it must end in CRLF or it would run into the
    // Connection header.
    req += extra_headers + "Connection: close\r\n\r\n" + body;
    return http(port, req);
}

// The WebSocket on an io_context of its own, run by the receive thread;
// sends are posted to it and waited for.
struct ws_client::connection {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer in;
    std::atomic<bool> reading{true};
    std::thread thread;

    // Runs `op` on the WebSocket's thread; its result, false at the time limit.
    bool run(const std::function<void(std::function<void(bool)>)>& op) {
        // Shared with the handler, because the operation may finish after this wait has given up
        // and still needs a promise to set.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> f = done->get_future();
        asio::post(io, [op, done] { op([done](bool ok) { done->set_value(ok); }); });
        return f.wait_for(LIMIT) == std::future_status::ready && f.get();
    }
};

ws_client::ws_client(int port, const std::string& origin) : conn_(std::make_unique<connection>()) {
    connection& c = *conn_;
    bool open = false;
    c.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        req.set(bhttp::field::origin, origin);
    }));
    // Each write then makes a single frame, so send_fragments can choose the boundaries itself.
    c.ws.auto_fragment(false);
    c.ws.next_layer().async_connect(loopback(port), [&](error_code ec) {
        if (ec) return;
        c.ws.next_layer().set_option(tcp::no_delay(true), ec);
        c.ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/events", [&](error_code e) { open = !e; });
    });
    // Until the handshake ends (nothing more to do) or the time limit.
    c.io.run_for(LIMIT);
    if (!open) {
        conn_.reset();
        return;
    }
    // run_for leaves the context stopped when its work runs out; without the restart, the thread's
    // run would return at once.
    c.io.restart();
    // Keeps run going while no read is pending, as after stop_reading, so that posted sends are
    // still carried out.
    c.work.emplace(c.io.get_executor());
    // Keeps one read pending at a time: each completion starts the next with a copy of itself. A
    // binary message is consumed without being recorded.
    struct reader {
        ws_client* self;
        void operator()(error_code ec, std::size_t) const {
            connection& k = *self->conn_;
            if (ec) return self->closed(); // a close frame is answered by closing, as a browser does
            if (k.ws.got_text()) self->got(beast::buffers_to_string(k.in.data()));
            k.in.consume(k.in.size());
            if (k.reading) k.ws.async_read(k.in, *this);
        }
    };
    c.ws.async_read(c.in, reader{this});
    c.thread = std::thread([&c] { c.io.run(); });
}

ws_client::~ws_client() {
    if (conn_ == nullptr) return;
    connection& c = *conn_;
    c.run([&c](std::function<void(bool)> done) {
        if (!c.ws.is_open()) return done(true);
        c.ws.async_close(websocket::close_code::normal, [done](error_code ec) { done(!ec); });
    });
    asio::post(c.io, [&c] {
        error_code ec;
        c.ws.next_layer().close(ec);
    });
    c.work.reset();
    c.io.stop();
    // The thread uses the connection and this object, so it must have ended before either is
    // destroyed.
    c.thread.join();
}

// The read already pending still completes and records its message. After that nothing reads, so
// wait_closed does not notice a later close by the server.
void ws_client::stop_reading() {
    if (conn_ != nullptr) conn_->reading = false;
}

bool ws_client::send(const std::string& text) {
    if (conn_ == nullptr) return false;
    connection& c = *conn_;
    return c.run([&c, &text](std::function<void(bool)> done) {
        c.ws.text(true);
        c.ws.async_write(asio::buffer(text), [done](error_code ec, std::size_t) { done(!ec); });
    });
}

bool ws_client::send_fragments(const std::string& text, std::size_t pieces) {
    if (conn_ == nullptr || pieces == 0) return false;
    connection& c = *conn_;
    // Rounded up, so there are at most `pieces` frames: 10 bytes in 3 pieces gives size 4 and
    // frames of 4, 4 and 2. Four bytes in 3 pieces gives only two frames of 2, and an empty text
    // goes out as one empty final frame.
    const std::size_t size = (text.size() + pieces - 1) / pieces;
    return c.run([&c, &text, size](std::function<void(bool)> done) {
        c.ws.text(true);
        auto next = std::make_shared<std::function<void(std::size_t)>>();
        *next = [&c, &text, size, done, next](std::size_t at) {
            const std::size_t n = std::min(size, text.size() - at);
            const bool last = at + n >= text.size();
            c.ws.async_write_some(last, asio::buffer(text.data() + at, n), [=](error_code ec, std::size_t) {
                if (ec || last) {
                    *next = nullptr; // the cycle ends here
                    return done(!ec);
                }
                (*next)(at + n);
            });
        };
        (*next)(0);
    });
}

// Runs on the receive thread; the lock is released before the notify so that a woken waiter can
// take it at once.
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

// Returns the index in the whole list, or -1 at the limit. Messages already there count too: with
// "a1", "b1", "a2" received, "a" gives 0 from 0 and 2 from 1. Passing the last result plus one
// finds the next match.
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

// Returns a copy, since the receive thread may append to the list, and so move it, as soon as the
// lock is released.
std::vector<std::string> ws_client::messages() {
    const std::lock_guard<std::mutex> lock(m_);
    return messages_;
}

// Taken before a request is sent, the count serves as `from` in wait_for, which then skips the
// older messages.
std::size_t ws_client::count() {
    const std::lock_guard<std::mutex> lock(m_);
    return messages_.size();
}

} // namespace kv::test
