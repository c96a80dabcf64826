// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/page_socket.h"

#include <deque>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "serve/token.h"

namespace kv {

namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using json = nlohmann::json;

// The messages queued for a page beyond which it is taken as not keeping up.
constexpr std::size_t PAGE_QUEUE = 1024;
// How long a page may take to answer our close frame; when the program
// ends, far less, so that the whole way out stays within 100 ms.
constexpr auto CLOSE_GRACE = std::chrono::seconds(1);
constexpr auto ENDING_GRACE = std::chrono::milliseconds(40);

std::shared_ptr<const std::string> bye(const std::string& why) {
    return std::make_shared<const std::string>(json{{"type", "bye"}, {"why", why}}.dump());
}

class page_socket final : public client {
public:
    page_socket(server_core& core, tcp::socket sock, steady::time_point accepted, std::string who)
        : client(core, accepted, std::move(who)), ws_(std::move(sock)), bucket_(core.s.limits.messages_per_second) {}

    void start(http::request<http::string_body> req) {
        // Its hello time runs from the connection's start: the upgrade is part of it.
        set_deadline(accepted() + std::chrono::milliseconds(core_.s.limits.hello_timeout_ms));
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
            add_security_headers(r);
            r.set(http::field::server, "kvbench"); // else Beast names itself and its version
        }));
        ws_.auto_fragment(false);
        req_ = std::move(req);
        ws_.async_accept(req_, [self = shared()](error_code ec) {
            self->req_ = {};
            if (ec) return self->cut();
            self->read_next();
        });
    }

    void say(const std::shared_ptr<const std::string>& msg) override {
        if (level() == standing::page) queue(msg);
    }

    void cut() override {
        set_level(standing::leaving);
        disarm();
        error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

    void shut(const std::shared_ptr<const std::string>& ending) override {
        if (level() != standing::page) return cut();
        queue(ending);
        close_page(websocket::close_code::going_away, ENDING_GRACE);
    }

private:
    std::shared_ptr<page_socket> shared() { return std::static_pointer_cast<page_socket>(shared_from_this()); }

    // An event for this page. A page that cannot keep up is told and closed
    // (it would show a board that is not the program's; reopened, it gets
    // the state afresh).
    void queue(const std::shared_ptr<const std::string>& msg) {
        if (closing_) return;
        if (queue_.size() >= PAGE_QUEUE) {
            // What waits unsent goes (but a message half written), then the bye.
            queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
            queue_.push_back(bye("falling behind"));
            if (!writing_) write_next();
            close_page(websocket::close_code::try_again_later, CLOSE_GRACE); // after the bye is written
            return;
        }
        queue_.push_back(msg);
        if (!writing_) write_next();
    }
    void queue(std::string msg) { queue(std::make_shared<const std::string>(std::move(msg))); }

    void on_deadline() override {
        // A close not answered: cut. A page that has not shown the token in
        // time, or has said nothing too long: closed.
        if (closing_) return cut();
        if (level() != standing::page) return cut();
        close_page(websocket::close_code::policy_error, CLOSE_GRACE);
    }

    void read_next() {
        // Never more than one byte past the limit is kept: a longer message,
        // in one frame or many, is refused from that byte on.
        const std::size_t room = MAX_MESSAGE_BYTES + 1 - std::min(msg_.size(), MAX_MESSAGE_BYTES);
        ws_.async_read_some(msg_, room, [self = shared()](error_code ec, std::size_t) {
            if (ec) return self->cut();
            self->on_read();
        });
    }

    void on_read() {
        if (closing_) {
            msg_.clear();
            return read_next(); // until the close frame
        }
        const bool too_long = msg_.size() > MAX_MESSAGE_BYTES;
        if (!too_long && !ws_.is_message_done()) return read_next();
        if (!ws_.got_text()) {
            msg_.clear();
            if (level() != standing::page) return cut();
            close_page(websocket::close_code::unknown_data, CLOSE_GRACE);
            return read_next();
        }
        const std::string text = beast::buffers_to_string(msg_.data());
        msg_.clear();
        if (level() != standing::page) {
            hello(too_long ? std::nullopt : parse_hello(text));
            return read_next();
        }
        // The idle limit counts from now; the timer, armed for the old limit,
        // finds this later one then and re-arms (no timer call per message).
        move_deadline(steady::now() + std::chrono::milliseconds(core_.s.limits.idle_timeout_ms));
        if (too_long) {
            queue(bye("message too long"));
            close_page(websocket::close_code::too_big, CLOSE_GRACE);
            return read_next();
        }
        // A heartbeat is no command: answered at once, never rate-counted.
        if (is_ping(text)) {
            queue(R"({"type":"pong"})");
            return read_next();
        }
        if (!bucket_.take()) {
            queue(json{{"type", "error"}, {"why", "more than " + std::to_string(core_.s.limits.messages_per_second) +
                                                      " commands a second"}}.dump());
            return read_next();
        }
        api_request q;
        q.method = command_route().method;
        q.path = command_route().path;
        q.body = text;
        const api_reply r = command_route().handle(core_.backend, q);
        if (r.status >= 400) {
            // A command the board shown cannot take is refused as one that
            // could not run is; anything malformed is an error.
            const json j = json::parse(r.body, nullptr, false);
            const std::string why = j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "refused";
            if (r.status == 409) queue(refusal_json(j.value("id", ""), why));
            else queue(json{{"type", "error"}, {"why", why}}.dump());
        }
        read_next();
    }

    // The first message: the token, or the page is told and closed. Only
    // pages that showed it count toward the limit, and only they are told
    // that there are too many.
    void hello(const std::optional<std::string>& token) {
        if (!token || !token_equal(*token, core_.s.token)) {
            // Not a page of ours: told why, as a page with a stale token needs to know.
            set_level(standing::leaving);
            queue(bye("no valid token"));
            return close_page(websocket::close_code::policy_error, CLOSE_GRACE);
        }
        if (core_.count(standing::page) >= core_.s.limits.pages) {
            set_level(standing::leaving);
            queue(bye("too many pages (at most " + std::to_string(core_.s.limits.pages) + ")"));
            return close_page(websocket::close_code::try_again_later, CLOSE_GRACE);
        }
        set_level(standing::page);
        queue(json{{"type", "hello"}, {"pages", core_.s.limits.pages},
                   {"messages_per_second", core_.s.limits.messages_per_second}}.dump());
        std::string st = core_.backend.state_text();
        if (!st.empty()) queue(std::move(st));
        set_deadline(steady::now() + std::chrono::milliseconds(core_.s.limits.idle_timeout_ms));
    }

    void write_next() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()), [self = shared()](error_code ec, std::size_t) {
            if (ec) return self->cut();
            self->queue_.pop_front();
            if (!self->queue_.empty()) return self->write_next();
            self->writing_ = false;
            if (self->close_code_) self->start_close();
        });
    }

    // Closes after what is queued; the page has `grace` to answer.
    void close_page(websocket::close_code code, steady::duration grace) {
        if (closing_) {
            // The end of the program shortens a close already under way.
            if (steady::now() + grace < deadline_of_close_) set_deadline(deadline_of_close_ = steady::now() + grace);
            return;
        }
        closing_ = true;
        if (level() != standing::leaving) set_level(standing::leaving);
        close_code_ = code;
        deadline_of_close_ = steady::now() + grace;
        set_deadline(deadline_of_close_);
        if (!writing_) start_close();
    }

    void start_close() {
        if (close_started_) return;
        close_started_ = true;
        ws_.async_close(websocket::close_reason(*close_code_), [self = shared()](error_code) { self->cut(); });
    }

    websocket::stream<tcp::socket> ws_;
    http::request<http::string_body> req_;
    beast::flat_buffer msg_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    rate_bucket bucket_;
    bool writing_ = false;
    bool closing_ = false;
    bool close_started_ = false;
    std::optional<websocket::close_code> close_code_;
    steady::time_point deadline_of_close_;
};

} // namespace

void start_page_socket(server_core& core, tcp::socket sock, http::request<http::string_body> req, steady::time_point accepted,
                       std::string who) {
    const auto p = std::make_shared<page_socket>(core, std::move(sock), accepted, std::move(who));
    core.joined(p.get());
    p->start(std::move(req));
}

} // namespace kv
