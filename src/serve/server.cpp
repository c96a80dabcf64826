// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page's server core: its listening sockets, the one timer every
// connection's deadline is on, the limits each kind of connection counts
// toward, and the end.
#include "serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "process/signals.h"
#include "serve/address.h"
#include "serve/server_core.h"
#include "serve/token.h"

namespace kv {

namespace {

// After the last page had its grace to answer the close, the thread is given
// this much more before it is stopped where it is.
constexpr auto STOP_WAIT = std::chrono::milliseconds(60);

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

} // namespace

// --- a connection's share ---

client::client(server_core& core, steady::time_point accepted, std::string who)
    : core_(core), accepted_(accepted), who_(std::move(who)) {}

client::~client() {
    disarm();
    core_.left(this);
}

void client::on_timer() {
    slot_.reset();
    if (steady::now() < deadline_) set_deadline(deadline_); // moved on since: a page's idle limit
    else on_deadline();
}

void client::set_deadline(steady::time_point t) {
    deadline_ = t;
    disarm();
    slot_ = core_.arm(this, t);
}

void client::disarm() {
    if (slot_) core_.disarm(*slot_);
    slot_.reset();
}

// --- the core ---

server_core::server_core(const serve_settings& settings, command_inbox& inbox)
    : s(settings), backend(inbox, settings.wiring, settings.recordings) {}

server_core::~server_core() {
    stop("");
    // What a stopped thread left (none when it ended by itself) goes with
    // the io_context, after the members declared before it.
    gone_ = true;
    if (timer_fd_ >= 0) ::close(timer_fd_);
    timer_fd_ = -1;
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

bool server_core::host_ok(const beast::http::fields& f) const {
    const auto h = f.find(beast::http::field::host);
    if (h == f.end()) return false;
    // Bound to every address, the page comes by whatever name the network has.
    if (every_address) return true;
    return std::find(hosts.begin(), hosts.end(), sv(h->value())) != hosts.end();
}

// A browser's Origin must be the page's own; a script sends none.
bool server_core::origin_ok(const beast::http::fields& f) const {
    const auto o = f.find(beast::http::field::origin);
    if (o == f.end()) return true;
    const std::string origin(sv(o->value()));
    if (every_address) {
        const auto h = f.find(beast::http::field::host);
        return h != f.end() && origin == "http://" + std::string(sv(h->value()));
    }
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return origin == "http://" + h; });
}

bool server_core::token_ok(const beast::http::fields& f) const {
    const auto a = f.find(beast::http::field::authorization);
    if (a == f.end()) return false;
    const std::string_view v = sv(a->value());
    constexpr std::string_view BEARER = "Bearer ";
    return v.substr(0, BEARER.size()) == BEARER && token_equal(v.substr(BEARER.size()), s.token);
}

bool server_core::http_rate_ok(const std::string& who) {
    auto it = http_buckets_.find(who);
    if (it == http_buckets_.end()) {
        if (http_buckets_.size() >= 64) http_buckets_.clear();
        it = http_buckets_.emplace(who, rate_bucket(s.limits.messages_per_second)).first;
    }
    return it->second.take();
}

int server_core::count(standing level) const {
    return static_cast<int>(std::count_if(live_.begin(), live_.end(), [&](const client* c) { return c->level() == level; }));
}

void server_core::joined(client* c) { live_.push_back(c); }

// A place is free again; when the server ends, the last one lets its thread end.
void server_core::left(client* c) {
    std::erase(live_, c);
    if (gone_) return;
    if (closing_ && live_.empty() && timer_) timer_->close();
}

void server_core::broadcast(const std::shared_ptr<const std::string>& msg) {
    if (closing_) return;
    // A copy: a page that cannot keep up may leave the set on its way out.
    const std::vector<client*> now = live_;
    for (client* c : now)
        if (std::find(live_.begin(), live_.end(), c) != live_.end()) c->say(msg);
}

// Every connection is taken at once, whatever it is: one that has not shown
// the token has its hello time, and the oldest of those goes when more come
// than their limit, so that slow or idle strangers never keep a page or a
// request with the token waiting.
void server_core::accept(listener& l) {
    l.acceptor.async_accept([this, &l](error_code ec, tcp::socket sock) {
        if (closing_ || ec == asio::error::operation_aborted) return;
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) return refuse_when_out_of_descriptors(l);
        if (ec) return retry(l); // something passing (a connection reset in the backlog)
        admit(std::move(sock));
        accept(l);
    });
}

// Again shortly, not at once.
void server_core::retry(listener& l) {
    l.retry.expires_after(std::chrono::milliseconds(100));
    l.retry.async_wait([this, &l](error_code e) {
        if (e || closing_) return;
        if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        accept(l);
    });
}

namespace {

// One answer written at once on a connection the server does not take, then its end.
void refuse_at_once(int fd, const std::string& why) {
    const std::string body = nlohmann::json{{"error", why}}.dump();
    const std::string res = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                            "Cache-Control: no-store\r\nRetry-After: 2\r\nConnection: close\r\n"
                            "Content-Security-Policy: " + std::string(CSP) +
                            "\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(fd, res.data(), res.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

} // namespace

// Past the limit, the one to go is the oldest of the address holding the
// most: a stranger churning connections from one address only pushes out
// its own, never a page of another address before it showed the token.
void server_core::admit(tcp::socket sock) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = sock.remote_endpoint(ec);
    const std::string who = ec ? std::string() : peer.address().to_string();
    std::map<std::string, int> per;
    for (const client* c : live_)
        if (c->level() == standing::unproven) ++per[c->who()];
    const int total = count(standing::unproven);
    std::string from;
    if (per[who] >= s.limits.unproven_per_address) {
        from = who;
    } else if (total >= s.limits.unproven) {
        for (const auto& [address, n] : per)
            if (from.empty() || n > per[from]) from = address;
    }
    if (total >= s.limits.unproven || per[who] >= s.limits.unproven_per_address) {
        client* oldest = nullptr;
        for (client* c : live_)
            if (c->level() == standing::unproven && c->who() == from && (oldest == nullptr || c->accepted() < oldest->accepted()))
                oldest = c;
        if (oldest != nullptr) oldest->cut();
    }
    start_exchange(*this, std::move(sock), who);
}

// Out of descriptors: the spare one is given up to take the connection and
// tell it why, then taken again; the next connections are told the same
// until a page or request ends and frees one.
void server_core::refuse_when_out_of_descriptors(listener& l) {
    if (spare_fd_ >= 0) ::close(spare_fd_);
    spare_fd_ = -1;
    const int fd = ::accept4(l.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        refuse_at_once(fd, "out of file descriptors with " + std::to_string(live_.size()) +
                               " connections open; close a page, or raise the limit (ulimit -n, LimitNOFILE=)");
        ::close(fd);
    }
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && spare_fd_ >= 0) return accept(l);
    // Not even one to spare: wait for a connection to end.
    retry(l);
}

std::multimap<steady::time_point, client*>::iterator server_core::arm(client* c, steady::time_point t) {
    const bool first = due_.empty() || t < due_.begin()->first;
    const auto at = due_.emplace(t, c);
    if (first) set_timer();
    return at;
}

void server_core::disarm(std::multimap<steady::time_point, client*>::iterator at) {
    const bool first = at == due_.begin();
    due_.erase(at);
    if (first) set_timer();
}

// Armed for the earliest deadline (steady_clock is CLOCK_MONOTONIC), or disarmed.
void server_core::set_timer() {
    if (timer_fd_ < 0) return;
    itimerspec ts{};
    if (!due_.empty()) {
        const long long ns = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::nanoseconds>(due_.begin()->first.time_since_epoch()).count());
        ts.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &ts, nullptr);
}

void server_core::wait_timer() {
    timer_->async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (ec) return;
        std::uint64_t expirations = 0;
        (void)!::read(timer_fd_, &expirations, sizeof expirations);
        const steady::time_point now = steady::now();
        while (!due_.empty() && due_.begin()->first <= now) {
            client* c = due_.begin()->second;
            due_.erase(due_.begin());
            const std::shared_ptr<client> keep = c->shared_from_this();
            c->on_timer();
        }
        set_timer();
        wait_timer();
    });
}

void server_core::shut(const std::string& why) {
    closing_ = true;
    for (auto& l : listeners_) {
        error_code ec;
        l->acceptor.close(ec);
        l->retry.cancel();
    }
    // In this order: what a reader looks for first.
    const nlohmann::ordered_json j{{"type", "bye"}, {"why", why.empty() ? "the program ends" : why}, {"ending", true}};
    const auto bye = std::make_shared<const std::string>(j.dump());
    const std::vector<client*> now = live_;
    for (client* c : now)
        if (std::find(live_.begin(), live_.end(), c) != live_.end()) c->shut(bye);
    if (live_.empty()) timer_->close();
}

bool server_core::listen(const std::vector<std::string>& addresses, std::string& error) {
    const std::string shown = url_host(s.address) + ":" + std::to_string(s.port);
    int port_now = s.port;
    for (const std::string& address : addresses) {
        error_code ec;
        const asio::ip::address ip = asio::ip::make_address(address, ec);
        auto l = std::make_unique<listener>(io);
        tcp::acceptor* a = &l->acceptor;
        const tcp::endpoint at(ip, static_cast<unsigned short>(port_now));
        if (!ec) a->open(at.protocol(), ec);
        if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
        // [::] takes IPv4 too, as 0.0.0.0 does; [::1] only itself.
        if (!ec && ip.is_v6()) a->set_option(asio::ip::v6_only(!ip.is_unspecified()), ec);
        if (!ec) a->bind(at, ec);
        if (!ec) a->listen(tcp::socket::max_listen_connections, ec);
        if (ec) {
            // A name's second address (::1 of localhost) may be missing on this machine.
            if (!listeners_.empty() && ec == boost::system::errc::address_not_available) continue;
            error = "kvbench: --serve " + shown + ": cannot listen there (in use, or not this machine's address); "
                    "pick another port, or 0 for any free one";
            return false;
        }
        port_now = a->local_endpoint(ec).port();
        listeners_.push_back(std::move(l));
    }
    port = port_now;
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) {
        error = "kvbench: --serve " + shown + ": no timer for the server's time-outs (timerfd_create failed)";
        return false;
    }
    timer_.emplace(io, ::dup(timer_fd_));
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    every_address = is_every_address(s.address);
    const std::string hp = ":" + std::to_string(port);
    // With its port, as browsers send it, or without (a client on the
    // default port's form); never a name the page was not served under.
    const auto add = [&](const std::string& h) {
        for (const std::string& form : {h + hp, h})
            if (std::find(hosts.begin(), hosts.end(), form) == hosts.end()) hosts.push_back(form);
    };
    add(url_host(s.address));
    for (const std::string& a : addresses) add(url_host(a));
    if (std::all_of(addresses.begin(), addresses.end(), is_loopback)) add("localhost");
    return true;
}

void server_core::run() {
    for (auto& l : listeners_) accept(*l);
    wait_timer();
    io.run();
}

void server_core::stop(const std::string& why) {
    if (!thread.joinable()) return;
    std::call_once(stopped_, [&] {
        // After everything published so far: the posts run in order.
        asio::post(io, [this, why] { shut(why); });
        work_.reset();
        if (ended.wait_for(std::chrono::milliseconds(40) + STOP_WAIT) != std::future_status::ready) io.stop();
        thread.join();
    });
}

// --- the server as the program sees it ---

struct bench_server::impl {
    impl(const serve_settings& s, command_inbox& inbox) : core(s, inbox) {}
    server_core core;
    std::vector<std::string> addresses;
};

bench_server::bench_server(std::unique_ptr<impl> p) : p_(std::move(p)) {}

bench_server::~bench_server() { close(""); }

std::unique_ptr<bench_server> bench_server::start(const serve_settings& s, command_inbox& inbox, std::string& error) {
    const std::optional<std::vector<std::string>> addresses = resolve_listen_host(s.address, error);
    if (!addresses) return nullptr;
    auto p = std::make_unique<impl>(s, inbox);
    p->addresses = *addresses;
    if (!p->core.listen(*addresses, error)) return nullptr;
    std::promise<void> done;
    p->core.ended = done.get_future();
    {
        const server_threads small_thread;
        p->core.thread = std::thread([raw = &p->core, done = std::move(done)]() mutable {
            raw->run();
            done.set_value();
        });
    }
    return std::unique_ptr<bench_server>(new bench_server(std::move(p)));
}

int bench_server::port() const { return p_->core.port; }

bool bench_server::loopback_only() const {
    return std::all_of(p_->addresses.begin(), p_->addresses.end(), is_loopback) && !p_->core.every_address;
}

namespace {

// Bound to every address, the page is opened by one of the machine's own:
// the first that is not loopback (IPv4 first), if any.
std::string address_to_open(const std::string& bound) {
    if (!is_every_address(bound)) return bound;
    std::string v4, v6;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (i->ifa_addr->sa_family == AF_INET && v4.empty()) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            v4 = text;
        } else if (i->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
            const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue; // needs a zone a URL cannot carry
            inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
            v6 = text;
        }
    }
    freeifaddrs(list);
    if (!v4.empty()) return v4;
    if (!v6.empty() && bound != "0.0.0.0") return v6;
    return "127.0.0.1";
}

} // namespace

std::string bench_server::url() const {
    return "http://" + url_host(address_to_open(p_->core.s.address)) + ":" + std::to_string(p_->core.port) +
           "/#token=" + p_->core.s.token;
}

void bench_server::publish_state(const board_view& v) {
    p_->core.backend.set_state(v);
    auto msg = std::make_shared<const std::string>(state_json(v));
    asio::post(p_->core.io, [raw = &p_->core, msg] { raw->broadcast(msg); });
}

void bench_server::publish(std::string event) {
    asio::post(p_->core.io,
               [raw = &p_->core, msg = std::make_shared<const std::string>(std::move(event))] { raw->broadcast(msg); });
}

void bench_server::keep_step(std::string script_line, std::string record) {
    p_->core.backend.record().keep_step(std::move(script_line), std::move(record));
}

void bench_server::keep_heard(std::string report, std::string wav, std::string png) {
    p_->core.backend.record().keep_heard(std::move(report), std::move(wav), std::move(png));
}

void bench_server::close(const std::string& why) {
    if (p_ != nullptr) p_->core.stop(why);
}

} // namespace kv
