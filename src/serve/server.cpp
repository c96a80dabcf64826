// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "process/signals.h"
#include "serve/assets.h"
#include "serve/token.h"

namespace kv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

// Every response: the page runs only its own files, in no frame, and sends
// no address on.
constexpr const char* CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The messages queued for a page beyond which it is taken as not keeping up.
constexpr std::size_t PAGE_QUEUE = 1024;
// How long a page may take to answer our close frame.
constexpr auto CLOSE_GRACE = std::chrono::seconds(1);

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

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

// Every response carries these, whatever it holds (the WebSocket's 101 too).
template <class Fields> void add_security_headers(Fields& f) {
    f.set("Content-Security-Policy", CSP);
    f.set("X-Content-Type-Options", "nosniff");
    f.set("X-Frame-Options", "DENY");
    f.set("Referrer-Policy", "no-referrer");
}

// The value of `name` in a query string (a=1&b=2), if there.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The server's thread, started while it lives: the stop signals blocked, so
// a stop signal always reaches the main thread's waits, never the server's;
// and a small stack, as the program may lock its memory for its timing (a
// default stack would be 8 MiB of locked memory).
class server_threads {
public:
    static constexpr std::size_t STACK_BYTES = 256 * 1024;
    server_threads() {
        const sigset_t set = stop_signals();
        pthread_sigmask(SIG_BLOCK, &set, &old_);
        pthread_getattr_default_np(&saved_);
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, STACK_BYTES);
        pthread_setattr_default_np(&small);
        pthread_attr_destroy(&small);
    }
    ~server_threads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    server_threads(const server_threads&) = delete;
    server_threads& operator=(const server_threads&) = delete;

private:
    sigset_t old_;
    pthread_attr_t saved_;
};

class connection;

} // namespace

bool is_loopback(const std::string& address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Everything below runs on the server's one thread (an Asio io_context),
// except publish/keep_*/close, which only post to it or take a lock. With
// nothing in progress the thread waits in epoll with no time-out: every
// timer is armed only while a request, a hello or a close is under way, or
// for a page's idle limit.
struct bench_server::impl {
    impl(const serve_settings& settings, command_inbox& in) : s(settings), inbox(in) {}
    ~impl() {
        stop("");
        // What a stopped thread left (none when it ended by itself) goes
        // with the io_context, after the members declared after it.
        gone = true;
        if (timer_fd >= 0) ::close(timer_fd);
        timer_fd = -1;
    }
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    serve_settings s;
    command_inbox& inbox;
    int port = 0;
    std::vector<std::string> hosts; // Host values the page may come by

    // The server thread's own (declared before the io_context, so that they
    // outlive the handlers it may still hold when it goes).
    std::set<connection*> live;
    bool closing = false;
    bool accepting = false;
    bool gone = false;
    std::map<std::string, rate_bucket> http_buckets;

    // Every connection's deadline, on one timerfd armed for the earliest:
    // with none, it is disarmed and the thread has no time-out at all.
    // (Asio's own timers leave their timerfd armed for a cancelled timer's
    // time, and re-arm it every five minutes once used.)
    using slot = std::multimap<steady::time_point, connection*>::iterator;
    std::multimap<steady::time_point, connection*> due;
    int timer_fd = -1;

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::optional<asio::posix::stream_descriptor> timer;
    std::optional<asio::steady_timer> accept_retry;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
    std::future<void> ended;
    std::once_flag stopped;

    // The board now, for pages that open later and GET /api/state.
    std::mutex state_m;
    std::string state;

    // The run so far, for its download; the oldest steps go past a bound.
    static constexpr std::size_t KEPT_STEPS = 200000;
    std::mutex run_m;
    std::deque<std::pair<std::string, std::string>> steps;
    std::string heard, wav, png; // the last listened sweep's

    void accept();
    slot arm(connection* c, steady::time_point t);
    void disarm(slot at);
    void set_timer();
    void wait_timer();
    void connection_gone();
    void broadcast(const std::shared_ptr<const std::string>& msg);
    void shut(const std::string& why);
    void stop(const std::string& why);
    int pages_open() const;

    std::string current_state() {
        const std::lock_guard<std::mutex> lock(state_m);
        return state;
    }

    bool host_ok(const http::fields& f) const {
        const auto h = f.find(http::field::host);
        if (h == f.end()) return false;
        // Bound to every address, the page comes by whatever name the network has.
        if (s.address == "0.0.0.0") return true;
        return std::find(hosts.begin(), hosts.end(), sv(h->value())) != hosts.end();
    }

    // A browser's Origin must be the page's own; a script sends none.
    bool origin_ok(const http::fields& f) const {
        const auto o = f.find(http::field::origin);
        if (o == f.end()) return true;
        const std::string origin(sv(o->value()));
        if (s.address == "0.0.0.0") {
            const auto h = f.find(http::field::host);
            return h != f.end() && origin == "http://" + std::string(sv(h->value()));
        }
        return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return origin == "http://" + h; });
    }

    bool token_ok(const http::fields& f) const {
        const auto a = f.find(http::field::authorization);
        if (a == f.end()) return false;
        const std::string_view v = sv(a->value());
        constexpr std::string_view BEARER = "Bearer ";
        return v.substr(0, BEARER.size()) == BEARER && token_equal(v.substr(BEARER.size()), s.token);
    }

    bool http_rate_ok(const std::string& who) {
        auto it = http_buckets.find(who);
        if (it == http_buckets.end()) {
            if (http_buckets.size() >= 64) http_buckets.clear();
            it = http_buckets.emplace(who, rate_bucket(s.limits.messages_per_second)).first;
        }
        return it->second.take();
    }

    // 202 with the command's id, or 400 with why it was refused: parsed and
    // checked whole before anything reaches the inbox.
    std::pair<int, std::string> submit(std::string_view text) {
        std::string error;
        std::optional<page_command> c = parse_command(text, error);
        if (!c) return {400, error};
        std::string id = c->id;
        inbox.submit(std::move(*c));
        return {202, std::move(id)};
    }

    std::string archive() {
        std::vector<archive_member> members;
        {
            std::string script = "# The steps the bench page ran, as a --run script\n";
            std::string records;
            const std::lock_guard<std::mutex> lock(run_m);
            for (const auto& [line, record] : steps) {
                script += line + "\n";
                records += record + "\n";
            }
            members.push_back({"kvbench-run/script.kvs", std::move(script), ""});
            members.push_back({"kvbench-run/steps.jsonl", std::move(records), ""});
            if (!heard.empty()) members.push_back({"kvbench-run/heard.json", heard + "\n", ""});
            if (!wav.empty()) members.push_back({"kvbench-run/capture.wav", wav, ""});
            if (!png.empty()) members.push_back({"kvbench-run/spectrogram.png", png, ""});
        }
        for (const archive_member& r : s.recordings) members.push_back(r);
        std::string tar;
        write_tar(members, [&](std::string_view bytes) {
            tar.append(bytes);
            return true;
        });
        return tar;
    }
};

namespace {

using response = http::response<http::string_body>;

// One client connection: a plain request (answered, then closed: no
// keep-alive), or a page's WebSocket after its upgrade.
class connection : public std::enable_shared_from_this<connection> {
public:
    connection(bench_server::impl& srv, tcp::socket sock)
        : srv_(srv), sock_(std::move(sock)), bucket_(srv.s.limits.messages_per_second) {
        srv_.live.insert(this);
    }
    ~connection() {
        disarm();
        srv_.live.erase(this);
        srv_.connection_gone();
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    void start() {
        error_code ec;
        const tcp::endpoint peer = sock_.remote_endpoint(ec);
        if (!ec) who_ = peer.address().to_string();
        // The request must arrive whole within the time-out.
        set_deadline(steady::now() + std::chrono::milliseconds(srv_.s.limits.request_timeout_ms));
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv_.s.limits.max_header_bytes));
        // The body's limit is told apart from a bad header: set once the
        // header is read and checked.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(sock_, buf_, *parser_,
                                [self = shared_from_this()](error_code e, std::size_t) { self->on_header(e); });
    }

    bool is_page() const { return ws_.has_value() && !refused_; }
    bool authed() const { return authed_; }

    // An event for this page; a page that cannot keep up is dropped (it
    // would show a board that is not the program's; reopened, it gets the
    // state afresh).
    void say(std::shared_ptr<const std::string> msg) {
        if (closing_ws_ || !ws_) return;
        if (queue_.size() >= PAGE_QUEUE) {
            finish();
            return;
        }
        queue_.push_back(std::move(msg));
        if (!writing_) write_next();
    }
    void say(std::string msg) { say(std::make_shared<const std::string>(std::move(msg))); }

    // The server ends: a page is told why, then closed; a plain request is cut.
    void shut(const std::shared_ptr<const std::string>& bye) {
        if (!ws_) {
            finish();
            return;
        }
        if (authed_) say(bye);
        close_page(websocket::close_code::going_away);
    }

    // Closes the socket: every operation in progress ends, and with them
    // the connection.
    void finish() {
        disarm();
        error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

private:
    // --- its deadline, on the server's one timer: set only while something
    // can time out ---
public:
    // The server's timer reached this connection's slot.
    void on_timer() {
        slot_.reset();
        if (steady::now() < deadline_) set_deadline(deadline_); // moved on since: a page's idle limit
        else on_deadline();
    }

private:
    void set_deadline(steady::time_point t) {
        deadline_ = t;
        disarm();
        slot_ = srv_.arm(this, t);
    }
    void disarm() {
        if (slot_) srv_.disarm(*slot_);
        slot_.reset();
    }
    void on_deadline() {
        // A plain request too slow, a close not answered: cut.
        if (!ws_ || closing_ws_) return finish();
        // A page that has not shown the token in time, or idle too long.
        close_page(websocket::close_code::policy_error);
    }

    // --- a plain request ---
    void on_header(error_code ec) {
        if (ec == http::error::header_limit)
            return send_error(http::status::request_header_fields_too_large,
                              "the request line and headers are at most " +
                                  std::to_string(srv_.s.limits.max_header_bytes) + " bytes");
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || ec == http::error::partial_message)
            return finish();
        if (ec) return send_error(http::status::bad_request, "malformed request");
        const auto& req = parser_->get();
        const std::string_view target = sv(req.target());
        const std::size_t q = target.find('?');
        path_ = std::string(target.substr(0, q));
        query_ = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
        if (path_ == "/api/events" && websocket::is_upgrade(req)) return upgrade();
        route();
    }

    void route() {
        const auto& req = parser_->get();
        const http::verb method = req.method();
        if (!srv_.host_ok(req)) return send_error(http::status::misdirected_request, "not this server's address");
        if (path_.rfind("/api/", 0) != 0) {
            const page_asset* a = find_asset(path_);
            if (a == nullptr) return send_error(http::status::not_found, "no such file");
            if (method != http::verb::get && method != http::verb::head)
                return send_error(http::status::method_not_allowed, "the page's files are GET only", "Allow", "GET, HEAD");
            return send_body(http::status::ok, std::string(a->type), std::string(a->body), "no-cache",
                             method == http::verb::head);
        }
        if (!srv_.origin_ok(req)) return send_error(http::status::forbidden, "foreign Origin");
        if (!srv_.token_ok(req))
            return send_error(http::status::unauthorized, "no valid token (Authorization: Bearer TOKEN)",
                              "WWW-Authenticate", "Bearer");
        if (path_ == "/api/command") {
            if (method != http::verb::post)
                return send_error(http::status::method_not_allowed, "commands are POST only", "Allow", "POST");
            const boost::optional<std::uint64_t> length = parser_->content_length();
            if (!length || *length > MAX_MESSAGE_BYTES)
                return send_error(http::status::payload_too_large,
                                  "a command is at most " + std::to_string(MAX_MESSAGE_BYTES) + " bytes, with Content-Length");
            if (!srv_.http_rate_ok(who_))
                return send_error(http::status::too_many_requests,
                                  "more than " + std::to_string(srv_.s.limits.messages_per_second) + " commands a second",
                                  "Retry-After", "1");
            parser_->body_limit(MAX_MESSAGE_BYTES);
            http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
                if (ec) return self->finish(); // cut short: nothing acted on
                const auto [code, text] = self->srv_.submit(self->parser_->get().body());
                if (code == 202)
                    self->send_json(http::status::accepted, nlohmann::json{{"accepted", true}, {"id", text}}.dump());
                else self->send_error(http::status::bad_request, text);
            });
            return;
        }
        if (method != http::verb::get && method != http::verb::head)
            return send_error(http::status::method_not_allowed, "this is GET only", "Allow", "GET");
        if (path_ == "/api/run.tar") {
            response r{http::status::ok, 11};
            r.set(http::field::content_type, "application/x-tar");
            r.set(http::field::content_disposition, "attachment; filename=\"kvbench-run.tar\"");
            r.set(http::field::cache_control, "no-store");
            r.body() = srv_.archive();
            return send(std::move(r), method == http::verb::head);
        }
        if (path_ == "/api/spectrogram.png") {
            std::string body;
            {
                const std::lock_guard<std::mutex> lock(srv_.run_m);
                body = srv_.png;
            }
            if (body.empty()) return send_error(http::status::not_found, "no listened sweep has ended yet");
            return send_body(http::status::ok, "image/png", std::move(body), "no-store", method == http::verb::head);
        }
        if (path_ == "/api/boards") return send_json(http::status::ok, boards_json());
        if (path_ == "/api/state") return send_json(http::status::ok, srv_.current_state());
        if (path_ == "/api/wiring") {
            const std::optional<std::string> b = query_value(query_, "board");
            const int board = b ? std::atoi(b->c_str()) : -1;
            if (board < 0 || board > 7 || !srv_.s.wiring) return send_error(http::status::bad_request, "board=0-7");
            return send_json(http::status::ok, nlohmann::json{{"board", board}, {"sheet", srv_.s.wiring(board)}}.dump());
        }
        send_error(http::status::not_found, "no such API");
    }

    void send_json(http::status status, std::string body, const char* extra_name = nullptr,
                   const char* extra_value = nullptr) {
        response r{status, 11};
        r.set(http::field::content_type, "application/json");
        r.set(http::field::cache_control, "no-store");
        if (extra_name != nullptr) r.set(extra_name, extra_value);
        r.body() = std::move(body);
        send(std::move(r), false);
    }

    void send_error(http::status status, const std::string& why, const char* extra_name = nullptr,
                    const char* extra_value = nullptr) {
        send_json(status, nlohmann::json{{"error", why}}.dump(), extra_name, extra_value);
    }

    void send_body(http::status status, std::string type, std::string body, const char* cache, bool head) {
        response r{status, 11};
        r.set(http::field::content_type, type);
        r.set(http::field::cache_control, cache);
        r.body() = std::move(body);
        send(std::move(r), head);
    }

    // The answer, then the end of the connection. Its writing must go on
    // at least every time-out; the reading time-out is over.
    void send(response r, bool head) {
        add_security_headers(r);
        r.keep_alive(false);
        r.content_length(r.body().size());
        if (head) r.body().clear();
        res_.emplace(std::move(r));
        sr_.emplace(*res_);
        write_some();
    }

    void write_some() {
        set_deadline(steady::now() + std::chrono::milliseconds(srv_.s.limits.request_timeout_ms));
        http::async_write_some(sock_, *sr_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->finish();
            if (!self->sr_->is_done()) return self->write_some();
            self->linger();
        });
    }

    // What the client may still be sending (a body not read, headers past the
    // limit) is read and dropped until it closes, so that closing does not
    // reset the connection under the answer before the client has read it.
    void linger() {
        error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return finish();
        drain();
    }
    void drain() {
        sock_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->finish();
            self->drain();
        });
    }

    // --- a page's WebSocket ---
    void upgrade() {
        const auto& req = parser_->get();
        if (!srv_.host_ok(req)) return send_error(http::status::misdirected_request, "not this server's address");
        if (!srv_.origin_ok(req)) return send_error(http::status::forbidden, "foreign Origin");
        refused_ = srv_.pages_open() >= srv_.s.limits.pages;
        ws_.emplace(sock_);
        ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
            add_security_headers(r);
            r.set(http::field::server, "kvbench"); // else Beast names itself and its version
        }));
        ws_->auto_fragment(false);
        ws_->async_accept(req, [self = shared_from_this()](error_code ec) { self->on_accepted(ec); });
    }

    void on_accepted(error_code ec) {
        if (ec) return finish();
        parser_.reset();
        buf_.clear();
        if (refused_) {
            say(nlohmann::json{{"type", "bye"}, {"why", "too many pages (at most " + std::to_string(srv_.s.limits.pages) + ")"}}.dump());
            close_page(websocket::close_code::policy_error);
            read_next();
            return;
        }
        // The token must come within the hello time-out.
        set_deadline(steady::now() + std::chrono::milliseconds(srv_.s.limits.hello_timeout_ms));
        read_next();
    }

    void read_next() {
        // Never more than one byte past the limit is kept: a longer message,
        // in one frame or many, is refused from that byte on.
        const std::size_t room = MAX_MESSAGE_BYTES + 1 - std::min(msg_.size(), MAX_MESSAGE_BYTES);
        ws_->async_read_some(msg_, room, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->finish();
            self->on_read();
        });
    }

    void on_read() {
        if (closing_ws_) {
            msg_.clear();
            return read_next(); // until the close frame
        }
        const bool too_long = msg_.size() > MAX_MESSAGE_BYTES;
        if (!too_long && !ws_->is_message_done()) return read_next();
        if (!ws_->got_text()) {
            msg_.clear();
            close_page(websocket::close_code::unknown_data);
            return read_next();
        }
        const std::string text = beast::buffers_to_string(msg_.data());
        msg_.clear();
        if (!authed_) {
            const std::optional<std::string> t = too_long ? std::nullopt : parse_hello(text);
            if (!t || !token_equal(*t, srv_.s.token)) {
                say(nlohmann::json{{"type", "bye"}, {"why", "no valid token"}}.dump());
                close_page(websocket::close_code::policy_error);
                return read_next();
            }
            authed_ = true;
            say(nlohmann::json{{"type", "hello"}, {"pages", srv_.s.limits.pages},
                               {"messages_per_second", srv_.s.limits.messages_per_second}}.dump());
            std::string st = srv_.current_state();
            if (!st.empty()) say(std::move(st));
            heard_ = steady::now();
            set_deadline(heard_ + std::chrono::milliseconds(srv_.s.limits.idle_timeout_ms));
            return read_next();
        }
        // The idle limit counts from now; the timer, armed for the old limit,
        // finds this later one then and re-arms (no timer call per message).
        heard_ = steady::now();
        deadline_ = heard_ + std::chrono::milliseconds(srv_.s.limits.idle_timeout_ms);
        if (too_long) {
            say(nlohmann::json{{"type", "bye"}, {"why", "message too long"}}.dump());
            close_page(websocket::close_code::too_big);
            return read_next();
        }
        if (!bucket_.take()) {
            say(nlohmann::json{{"type", "error"}, {"why", "more than " + std::to_string(srv_.s.limits.messages_per_second) +
                                                              " commands a second"}}.dump());
            return read_next();
        }
        const auto [code, why] = srv_.submit(text);
        if (code != 202) say(nlohmann::json{{"type", "error"}, {"why", why}}.dump());
        read_next();
    }

    void write_next() {
        writing_ = true;
        ws_->text(true);
        ws_->async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->finish();
            self->queue_.pop_front();
            if (!self->queue_.empty()) return self->write_next();
            self->writing_ = false;
            if (self->close_code_) self->start_close();
        });
    }

    // Closes after what is queued; the page has CLOSE_GRACE to answer.
    void close_page(websocket::close_code code) {
        if (closing_ws_) return;
        closing_ws_ = true;
        close_code_ = code;
        set_deadline(steady::now() + CLOSE_GRACE);
        if (!writing_) start_close();
    }

    void start_close() {
        const websocket::close_reason why(*close_code_);
        ws_->async_close(why, [self = shared_from_this()](error_code) { self->finish(); });
    }

    bench_server::impl& srv_;
    tcp::socket sock_;
    steady::time_point deadline_;
    std::optional<bench_server::impl::slot> slot_; // in the server's timer, when armed
    std::string who_; // the client's address, for the plain requests' rate

    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string path_, query_;
    std::optional<response> res_;
    std::optional<http::response_serializer<http::string_body>> sr_;
    char scratch_[512];

    std::optional<websocket::stream<tcp::socket&>> ws_;
    beast::flat_buffer msg_;
    bool refused_ = false; // over the page limit: told, then closed
    bool authed_ = false;
    bool writing_ = false;
    bool closing_ws_ = false;
    std::optional<websocket::close_code> close_code_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    rate_bucket bucket_;
    steady::time_point heard_;
};

} // namespace

// At most pages + http_threads connections at once (as many as the pages and
// the plain requests beside them); the next waits in the listen backlog.
void bench_server::impl::accept() {
    if (closing || accepting || static_cast<int>(live.size()) >= s.limits.pages + s.limits.http_threads) return;
    accepting = true;
    acceptor.async_accept([this](error_code ec, tcp::socket sock) {
        accepting = false;
        if (closing || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or the like: try again shortly, not at once.
            accept_retry.emplace(io, std::chrono::milliseconds(100));
            accept_retry->async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        std::make_shared<connection>(*this, std::move(sock))->start();
        accept();
    });
}

bench_server::impl::slot bench_server::impl::arm(connection* c, steady::time_point t) {
    const bool first = due.empty() || t < due.begin()->first;
    const slot at = due.emplace(t, c);
    if (first) set_timer();
    return at;
}

void bench_server::impl::disarm(slot at) {
    const bool first = at == due.begin();
    due.erase(at);
    if (first) set_timer();
}

// Armed for the earliest deadline (steady_clock is CLOCK_MONOTONIC), or
// disarmed.
void bench_server::impl::set_timer() {
    if (timer_fd < 0) return;
    itimerspec ts{};
    if (!due.empty()) {
        const long long ns = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::nanoseconds>(due.begin()->first.time_since_epoch()).count());
        ts.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &ts, nullptr);
}

void bench_server::impl::wait_timer() {
    timer->async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (ec) return;
        std::uint64_t expirations = 0;
        (void)!::read(timer_fd, &expirations, sizeof expirations);
        const steady::time_point now = steady::now();
        while (!due.empty() && due.begin()->first <= now) {
            connection* c = due.begin()->second;
            due.erase(due.begin());
            const std::shared_ptr<connection> keep = c->shared_from_this();
            c->on_timer();
        }
        set_timer();
        wait_timer();
    });
}

// A place is free again; when the server ends, the last one lets its thread end.
void bench_server::impl::connection_gone() {
    if (gone) return;
    if (!closing) accept();
    else if (live.empty() && timer) timer->close();
}

int bench_server::impl::pages_open() const {
    return static_cast<int>(std::count_if(live.begin(), live.end(), [](const connection* c) { return c->is_page(); }));
}

void bench_server::impl::broadcast(const std::shared_ptr<const std::string>& msg) {
    if (closing) return;
    // A copy: a page that cannot keep up leaves the set on its way out.
    const std::vector<connection*> now(live.begin(), live.end());
    for (connection* c : now)
        if (live.count(c) != 0 && c->is_page() && c->authed()) c->say(msg);
}

void bench_server::impl::shut(const std::string& why) {
    closing = true;
    error_code ec;
    acceptor.close(ec);
    if (accept_retry) accept_retry->cancel();
    const auto bye = std::make_shared<const std::string>(
        nlohmann::json{{"type", "bye"}, {"why", why.empty() ? "the program ends" : why}}.dump());
    const std::vector<connection*> now(live.begin(), live.end());
    for (connection* c : now)
        if (live.count(c) != 0) c->shut(bye);
    if (live.empty()) timer->close();
}

void bench_server::impl::stop(const std::string& why) {
    if (!thread.joinable()) return;
    std::call_once(stopped, [&] {
        // After everything published so far: the posts run in order.
        asio::post(io, [this, why] { shut(why); });
        work.reset();
        // Every page had CLOSE_GRACE to answer; past that, cut.
        if (ended.wait_for(CLOSE_GRACE + std::chrono::seconds(1)) != std::future_status::ready) io.stop();
        thread.join();
    });
}

bench_server::bench_server(std::unique_ptr<impl> p) : p_(std::move(p)) {}

bench_server::~bench_server() { close(""); }

std::unique_ptr<bench_server> bench_server::start(const serve_settings& s, command_inbox& inbox, std::string& error) {
    in_addr a{};
    if (inet_pton(AF_INET, s.address.c_str(), &a) != 1) {
        error = "kvbench: --serve " + s.address + ": not an IPv4 address; give it as ADDR:PORT, e.g. 127.0.0.1:8123";
        return nullptr;
    }
    auto p = std::make_unique<impl>(s, inbox);
    const std::string ports = s.address + ":" + std::to_string(s.port);
    error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4(s.address, ec), static_cast<unsigned short>(s.port));
    if (!ec) p->acceptor.open(at.protocol(), ec);
    if (!ec) p->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) p->acceptor.bind(at, ec);
    if (!ec) p->acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec) {
        error = "kvbench: --serve " + ports + ": cannot listen there (in use, or not this machine's address); "
                "pick another port, or 0 for any free one";
        return nullptr;
    }
    p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->timer_fd < 0) {
        error = "kvbench: --serve " + ports + ": no timer for the server's time-outs (timerfd_create failed)";
        return nullptr;
    }
    p->timer.emplace(p->io, ::dup(p->timer_fd));
    p->port = p->acceptor.local_endpoint(ec).port();
    const std::string hp = ":" + std::to_string(p->port);
    // With its port, as browsers send it, or without (a client on the
    // default port's form); never a name the page was not served under.
    p->hosts = {s.address + hp, s.address};
    if (is_loopback(s.address)) {
        p->hosts.push_back("localhost" + hp);
        p->hosts.push_back("localhost");
    }
    std::promise<void> done;
    p->ended = done.get_future();
    {
        const server_threads small_thread;
        p->thread = std::thread([raw = p.get(), done = std::move(done)]() mutable {
            raw->accept();
            raw->wait_timer();
            raw->io.run();
            done.set_value();
        });
    }
    return std::unique_ptr<bench_server>(new bench_server(std::move(p)));
}

int bench_server::port() const { return p_->port; }

namespace {

// Bound to every address, the page is opened by one of the machine's own:
// the first that is not loopback, if any.
std::string address_to_open(const std::string& bound) {
    if (bound != "0.0.0.0") return bound;
    std::string found = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
        break;
    }
    freeifaddrs(list);
    return found;
}

} // namespace

std::string bench_server::url() const {
    return "http://" + address_to_open(p_->s.address) + ":" + std::to_string(p_->port) + "/#token=" + p_->s.token;
}

void bench_server::publish_state(std::string state) {
    auto msg = std::make_shared<const std::string>(state);
    {
        const std::lock_guard<std::mutex> lock(p_->state_m);
        p_->state = std::move(state);
    }
    asio::post(p_->io, [raw = p_.get(), msg] { raw->broadcast(msg); });
}

void bench_server::publish(std::string event) {
    asio::post(p_->io, [raw = p_.get(), msg = std::make_shared<const std::string>(std::move(event))] { raw->broadcast(msg); });
}

void bench_server::keep_step(std::string script_line, std::string record) {
    const std::lock_guard<std::mutex> lock(p_->run_m);
    if (p_->steps.size() >= impl::KEPT_STEPS) p_->steps.pop_front();
    p_->steps.emplace_back(std::move(script_line), std::move(record));
}

void bench_server::keep_heard(std::string report, std::string wav, std::string png) {
    const std::lock_guard<std::mutex> lock(p_->run_m);
    p_->heard = std::move(report);
    p_->wav = std::move(wav);
    p_->png = std::move(png);
}

void bench_server::close(const std::string& why) {
    if (p_ != nullptr) p_->stop(why);
}

} // namespace kv
