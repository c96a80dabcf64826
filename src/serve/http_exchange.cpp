// SPDX-License-Identifier: GPL-3.0-or-later
// One plain request on a connection and its answer, then the end of the
// connection (no keep-alive): the route table decides what answers it. An
// upgrade to the page's WebSocket is handed to a page_socket.
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "serve/page_socket.h"
#include "serve/server_core.h"

namespace kv {

namespace {

namespace http = beast::http;

using string_response = http::response<http::string_body>;
using file_response = http::response<http::file_body>;

// Reads one HTTP request from a socket, answers it through the route table and ends the
// connection. Control passes from callback to callback: on_header checks the host and splits the
// target, dispatch picks the route and applies its checks, answer calls the handler, and send,
// write and linger carry the reply out. Pending reads and writes hold a shared pointer to the
// object, which keeps it alive between callbacks. Deadlines for the header, the body and each
// piece of the answer cut a client that stalls. An upgrade leaves this path early and gives the
// socket away.
class http_exchange final : public client {
public:
    http_exchange(server_core& core, tcp::socket sock, std::string who)
        : client(core, steady::now(), std::move(who)), sock_(std::move(sock)) {}

    // Needs an object already owned by a shared_ptr, since shared() throws otherwise;
    // start_exchange sees to that.
    void start() {
        // Until it shows the token the request has only its hello time to arrive.
        set_deadline(accepted() + std::chrono::milliseconds(core_.s.limits.hello_timeout_ms));
        parser_.emplace();
        // Going past this limit ends the read with header_limit, which on_header answers with 431.
        parser_->header_limit(static_cast<std::uint32_t>(core_.s.limits.max_header_bytes));
        // The body's limit is told apart from a bad header: set once the
        // header is read and checked.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(sock_, buf_, *parser_, [self = shared()](error_code e, std::size_t) { self->on_header(e); });
    }

    // May run more than once: closing makes pending operations end with an error, and their
    // callbacks call cut again. Errors from a socket that is already closed land in ec and are
    // dropped.
    void cut() override {
        set_level(standing::leaving);
        disarm();
        error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }
    // The text goes unused: a plain exchange is cut without a farewell.
    void shut(const std::shared_ptr<const std::string>&) override { cut(); }

private:
    std::shared_ptr<http_exchange> shared() { return std::static_pointer_cast<http_exchange>(shared_from_this()); }

    // A request too slow, an answer not taken in time: cut.
    void on_deadline() override { cut(); }

    void on_header(error_code ec) {
        if (ec == http::error::header_limit)
            return send_error(431, "the request line and headers are at most " +
                                       std::to_string(core_.s.limits.max_header_bytes) + " bytes");
        // The client has gone or the socket was closed here, so there is nobody to answer.
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || ec == http::error::partial_message)
            return cut();
        if (ec) return send_error(400, "malformed request");
        const auto& req = parser_->get();
        // Comes before the path is looked at, so it covers page files, API calls and the upgrade
        // alike.
        if (!core_.host_ok(req)) return send_error(421, "not this server's address");
        const std::string_view target = sv(req.target());
        // "/a?b=1" gives the path "/a" and the query "b=1". Without a '?' q is npos and the first
        // substr keeps the whole target.
        const std::size_t q = target.find('?');
        path_ = std::string(target.substr(0, q));
        query_ = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
        // A request for this path without the upgrade headers goes through the route table like
        // any other.
        if (path_ == "/api/events" && beast::websocket::is_upgrade(req)) return upgrade();
        dispatch();
    }

    void upgrade() {
        if (!core_.origin_ok(parser_->get())) return send_error(403, "foreign Origin");
        // Disarmed before the socket is moved away, so that this object's deadline no longer
        // applies to the connection. The page socket is given the original accept time, not a new
        // one. No read is started here afterwards, so the object goes once the running callback
        // lets go of it.
        disarm();
        start_page_socket(core_, std::move(sock_), parser_->release(), accepted(), who());
        set_level(standing::leaving);
    }

    void dispatch() {
        const auto& req = parser_->get();
        // HEAD is routed as GET; head_ later makes send leave the body out.
        head_ = req.method() == http::verb::head;
        std::optional<verb> method;
        if (req.method() == http::verb::get || head_) method = verb::get;
        else if (req.method() == http::verb::post) method = verb::post;
        std::string allow;
        const route* r = find_route(method.value_or(verb::get), path_, allow);
        // Other methods are looked up as GET, but the route found is discarded, so only GET, HEAD
        // and POST reach a handler.
        if (!method) r = nullptr;
        if (r == nullptr) {
            if (!allow.empty()) return send_error(405, "this is " + allow + " only", "Allow", allow);
            return send_error(404, path_.starts_with("/api/") ? "no such API" : "no such file");
        }
        // The order decides which error a client sees: Origin, then token, then free places. The
        // limit is tested only after the token, and this exchange takes its place after the count,
        // so it does not count itself.
        if (r->token) {
            if (!core_.origin_ok(req)) return send_error(403, "foreign Origin");
            if (!core_.token_ok(req))
                return send_error(401, "no valid token (Authorization: Bearer TOKEN)", "WWW-Authenticate", "Bearer");
            if (core_.count(standing::request) >= core_.s.limits.requests)
                return send_error(503, "busy: at most " + std::to_string(core_.s.limits.requests) + " requests at once",
                                  "Retry-After", "1");
            set_level(standing::request);
        }
        route_ = r;
        // No body is read for GET and HEAD; whatever the client sends along is dropped by drain.
        if (r->method != verb::post) return answer();
        const boost::optional<std::uint64_t> length = parser_->content_length();
        // A chunked body has no Content-Length and is refused too, so the size is known before the
        // body is parsed.
        if (!length || *length > MAX_MESSAGE_BYTES)
            return send_error(413, "a command is at most " + std::to_string(MAX_MESSAGE_BYTES) + " bytes, with Content-Length");
        if (r->command && !core_.http_rate_ok(who()))
            return send_error(429, "more than " + std::to_string(core_.s.limits.messages_per_second) + " commands a second",
                              "Retry-After", "1");
        // start left this limit open; it must be closed before the body read begins.
        parser_->body_limit(MAX_MESSAGE_BYTES);
        // Replaces the hello deadline, which was meant for the header only.
        set_deadline(steady::now() + std::chrono::milliseconds(core_.s.limits.request_timeout_ms));
        http::async_read(sock_, buf_, *parser_, [self = shared()](error_code ec, std::size_t) {
            if (ec) return self->cut(); // cut short: nothing acted on
            self->answer();
        });
    }

    // Relies on dispatch having set route_. For a GET the body is still empty, because only the
    // header was read.
    void answer() {
        api_request q;
        q.method = route_->method;
        q.path = path_;
        q.query = query_;
        q.body = parser_->get().body();
        send(route_->handle(core_.backend, q));
    }

    // Errors take the same way out as other answers, so they get the same headers and the same
    // lingering close. A null name means no extra header.
    void send_error(int status, const std::string& why, const char* name = nullptr, std::string value = {}) {
        api_reply r = error_reply(status, why);
        if (name != nullptr) r.headers.emplace_back(name, std::move(value));
        send(std::move(r));
    }

    template <class Response> void fill(Response& res, api_reply& r) {
        add_security_headers(res);
        res.set(http::field::content_type, r.type);
        res.set(http::field::cache_control, r.cache);
        // Set after the defaults, so a header named by the reply replaces one of the same name.
        for (const auto& [name, value] : r.headers) res.set(name, value);
        res.keep_alive(false);
    }

    // The answer, then the end of the connection.
    void send(api_reply r) {
        if (r.file >= 0 && !head_) {
            beast::file_posix f;
            // From here f owns the descriptor and closes it when it is destroyed, also when reset
            // fails.
            f.native_handle(r.file);
            // 11 is how Beast writes HTTP version 1.1.
            file_response res{static_cast<http::status>(r.status), 11};
            fill(res, r);
            error_code ec;
            res.body().reset(std::move(f), ec);
            if (ec) return send_error(500, "the run's archive could not be read");
            res.content_length(res.body().size());
            return write(std::move(res));
        }
        string_response res{static_cast<http::status>(r.status), 11};
        fill(res, r);
        std::uint64_t length = r.body.size();
        // Only a HEAD for a file gets here. It needs the size alone, and since no file body takes
        // the descriptor over, it is closed by hand.
        if (r.file >= 0) {
            struct stat st {};
            length = fstat(r.file, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            ::close(r.file);
        }
        // HEAD states the length a GET would have, although its own body stays empty.
        res.content_length(length);
        if (!head_) res.body() = std::move(r.body);
        write(std::move(res));
    }

    template <class Response> void write(Response res) {
        using holder = std::pair<Response, std::optional<http::response_serializer<typename Response::body_type>>>;
        // The serializer keeps a reference to the response, so the response must first reach its
        // final place on the heap; only then is the serializer built on it. As the second member
        // of the pair it is also destroyed first.
        auto h = std::make_shared<holder>(std::move(res), std::nullopt);
        h->second.emplace(h->first);
        write_some(h);
    }

    // Its writing must go on at least every time-out.
    template <class Holder> void write_some(const std::shared_ptr<Holder>& h) {
        set_deadline(steady::now() + std::chrono::milliseconds(core_.s.limits.request_timeout_ms));
        // Capturing h keeps the response and its serializer alive until the write ends. Each call
        // sends one part, so a large file takes many rounds, each with a fresh deadline.
        http::async_write_some(sock_, *h->second, [self = shared(), h](error_code ec, std::size_t) {
            if (ec) return self->cut();
            if (!h->second->is_done()) return self->write_some(h);
            self->linger();
        });
    }

    // What the client may still be sending (a body not read, headers past the
    // limit) is read and dropped until it closes, so that closing does not
    // reset the connection under the answer before the client has read it.
    void linger() {
        // Answered: a request with the token no longer holds a place.
        if (level() == standing::request) set_level(standing::leaving);
        error_code ec;
        // Only the sending side is closed: the client sees the end of the answer while its own
        // bytes can still be read.
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return cut();
        drain();
    }
    // Sets no deadline of its own, so the one from the last write still runs and a client that
    // keeps sending cannot hold the connection open.
    void drain() {
        sock_.async_read_some(asio::buffer(scratch_), [self = shared()](error_code ec, std::size_t) {
            if (ec) return self->cut();
            self->drain();
        });
    }

    tcp::socket sock_;
    // Keeps bytes that arrived beyond the header for the body read, so both reads must use the
    // same buffer.
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string path_, query_;
    const route* route_ = nullptr;
    bool head_ = false;
    // Target for bytes that drain throws away; the content is never looked at.
    char scratch_[512];
};

} // namespace

void start_exchange(server_core& core, tcp::socket sock, std::string who) {
    const auto e = std::make_shared<http_exchange>(core, std::move(sock), std::move(who));
    // Joined before it starts, so the core knows the exchange before any callback can run. Once
    // this function returns, the pending read holds the shared pointer.
    core.joined(e.get());
    e->start();
}

} // namespace kv
