// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Inside the bench page's server (its own files only): the core that owns
// the listening sockets, the one timer and the connections, and the base
// every connection shares. A connection is a plain HTTP exchange
// (http_exchange.cpp) until it asks for the page's WebSocket, which a
// page_socket (page_socket.cpp) then carries.
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>

#include "serve/routes.h"
#include "serve/server.h"

namespace kv {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

// Every response: the page runs only its own files, in no frame, and sends
// no address on.
inline constexpr const char* CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Every response carries these, whatever it holds (the WebSocket's 101 too).
template <class Fields> void add_security_headers(Fields& f) {
    f.set("Content-Security-Policy", CSP);
    f.set("X-Content-Type-Options", "nosniff");
    f.set("X-Frame-Options", "DENY");
    f.set("Referrer-Policy", "no-referrer");
}

inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// At most `per_second` messages a second, in bursts of as many.
class rate_bucket {
public:
    explicit rate_bucket(int per_second) : rate_(per_second), tokens_(per_second), last_(steady::now()) {}
    bool take() {
        const steady::time_point now = steady::now();
        tokens_ = std::min<double>(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

private:
    double rate_;
    double tokens_;
    steady::time_point last_;
};

// What a connection has shown, which decides which limit it counts toward.
enum class standing : std::uint8_t {
    unproven, // no token yet: it has its hello time, and the oldest goes when more come than the limit
    request,  // a plain request that showed the token
    page,     // a page's WebSocket that showed the token
    leaving,  // cut or closing: counts toward nothing
};

class server_core;

class client : public std::enable_shared_from_this<client> {
public:
    client(server_core& core, steady::time_point accepted, std::string who);
    virtual ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    standing level() const { return level_; }
    steady::time_point accepted() const { return accepted_; }
    // The peer's address.
    const std::string& who() const { return who_; }

    // Closes the socket at once: every operation in progress ends, and with
    // them the connection.
    virtual void cut() = 0;
    // The server ends: a page is told why (`bye`), then closed; anything else is cut.
    virtual void shut(const std::shared_ptr<const std::string>& bye) = 0;
    // An event for every page; nothing for what is not one.
    virtual void say(const std::shared_ptr<const std::string>&) {}

    // The server's timer reached this connection's slot.
    void on_timer();

protected:
    void set_level(standing s) { level_ = s; }
    // The deadline, on the server's one timer: set only while something can time out.
    void set_deadline(steady::time_point t);
    // A later deadline without touching the timer: found when it fires, and re-armed then.
    void move_deadline(steady::time_point t) { deadline_ = t; }
    void disarm();
    virtual void on_deadline() = 0;

    server_core& core_;

private:
    steady::time_point accepted_;
    std::string who_;
    steady::time_point deadline_;
    using slot = std::multimap<steady::time_point, client*>::iterator;
    std::optional<slot> slot_;
    standing level_ = standing::unproven;
    friend class server_core;
};

// Everything below runs on the server's one thread (an Asio io_context),
// except publish/close and the backend, which only post to it or take a
// lock. With nothing in progress the thread waits in epoll with no time-out:
// every timer is armed only while a request, a hello or a close is under
// way, or for a page's idle limit.
class server_core {
public:
    server_core(const serve_settings& settings, command_inbox& inbox);
    ~server_core();
    server_core(const server_core&) = delete;
    server_core& operator=(const server_core&) = delete;

    const serve_settings s;
    api_backend backend;
    int port = 0;
    std::vector<std::string> hosts; // Host values the page may come by
    bool every_address = false;     // bound to 0.0.0.0 or ::

    bool host_ok(const beast::http::fields& f) const;
    bool origin_ok(const beast::http::fields& f) const;
    bool token_ok(const beast::http::fields& f) const;
    bool http_rate_ok(const std::string& who);

    // Connections counting toward `s`.
    int count(standing s) const;
    bool closing() const { return closing_; }

    void broadcast(const std::shared_ptr<const std::string>& msg);

    // Listening and the thread; false with a one-line `error`.
    bool listen(const std::vector<std::string>& addresses, std::string& error);
    void run();
    void stop(const std::string& why);

    // For clients.
    std::multimap<steady::time_point, client*>::iterator arm(client* c, steady::time_point t);
    void disarm(std::multimap<steady::time_point, client*>::iterator at);
    void joined(client* c);
    void left(client* c);

    // The thread's signal mask and stack while it starts (see server.cpp).
    std::thread thread;
    std::future<void> ended;

private:
    // A listening socket, and its pause after an error.
    struct listener {
        explicit listener(asio::io_context& io) : acceptor(io), retry(io) {}
        tcp::acceptor acceptor;
        asio::steady_timer retry;
    };
    void accept(listener& l);
    void retry(listener& l);
    void admit(tcp::socket sock);
    void refuse_when_out_of_descriptors(listener& l);
    void set_timer();
    void wait_timer();
    void shut(const std::string& why);

    // The server thread's own (declared before the io_context, so that they
    // outlive the handlers it may still hold when it goes).
    std::vector<client*> live_;
    bool closing_ = false;
    bool gone_ = false;
    std::map<std::string, rate_bucket> http_buckets_;
    // Every connection's deadline, on one timerfd armed for the earliest:
    // with none, it is disarmed and the thread has no time-out at all.
    // (Asio's own timers leave their timerfd armed for a cancelled timer's
    // time, and re-arm it every five minutes once used.)
    std::multimap<steady::time_point, client*> due_;
    int timer_fd_ = -1;
    // Kept open to be given up when the descriptors run out: one is then
    // free to take a connection and tell it why, rather than leave it
    // waiting unanswered.
    int spare_fd_ = -1;

public:
    asio::io_context io{1};

private:
    std::vector<std::unique_ptr<listener>> listeners_;
    std::optional<asio::posix::stream_descriptor> timer_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    std::once_flag stopped_;
};

// A plain request on a connection just accepted (http_exchange.cpp).
void start_exchange(server_core& core, tcp::socket sock, std::string who);

} // namespace kv
