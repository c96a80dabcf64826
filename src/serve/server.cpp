// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <civetweb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/signals.h"
#include "serve/assets.h"
#include "serve/token.h"

namespace kv {

namespace {

using steady = std::chrono::steady_clock;

// Every response: the page runs only its own files, in no frame, and sends
// no address on.
constexpr const char* CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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

struct page_client {
    explicit page_client(int rate) : bucket(rate) {}
    mg_connection* conn = nullptr;
    bool authed = false;
    bool refused = false; // over the page limit: told, then closed
    steady::time_point opened = steady::now();
    rate_bucket bucket;
};

// Every response carries these, whatever it holds.
void add_security_headers(mg_connection* conn) {
    mg_response_header_add(conn, "Content-Security-Policy", CSP, -1);
    mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
    mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
    mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
}

void send_json(mg_connection* conn, int status, const std::string& body, const char* extra_name = nullptr,
               const char* extra_value = nullptr) {
    mg_response_header_start(conn, status);
    mg_response_header_add(conn, "Content-Type", "application/json", -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
    mg_response_header_add(conn, "Cache-Control", "no-store", -1);
    add_security_headers(conn);
    if (extra_name != nullptr) mg_response_header_add(conn, extra_name, extra_value, -1);
    mg_response_header_send(conn);
    mg_write(conn, body.data(), body.size());
}

void send_error(mg_connection* conn, int status, const std::string& why, const char* extra_name = nullptr,
                const char* extra_value = nullptr) {
    send_json(conn, status, nlohmann::json{{"error", why}}.dump(), extra_name, extra_value);
}

void send_asset(mg_connection* conn, const page_asset& a, bool head) {
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Content-Type", std::string(a.type).c_str(), -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(a.body.size()).c_str(), -1);
    mg_response_header_add(conn, "Cache-Control", "no-cache", -1);
    add_security_headers(conn);
    mg_response_header_send(conn);
    if (!head) mg_write(conn, a.body.data(), a.body.size());
}

// The server's threads, started while it lives: the stop signals blocked,
// so a stop signal always reaches the main thread's waits, never a server
// thread; and small stacks, as the program may lock its memory for its
// timing (each default stack would be 8 MiB of locked memory).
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

bool is_loopback(const std::string& address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

struct bench_server::impl {
    impl(const serve_settings& settings, command_inbox& in) : s(settings), inbox(in) {}
    ~impl() { stop(); }
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(out_m);
            closing = true;
        }
        out_cv.notify_all();
        if (pump.joinable()) pump.join();
        if (ctx == nullptr) return;
        // civetweb's listening thread looks at its stop flag only between
        // polls of up to two seconds; a connection of our own wakes it, so
        // the server ends at once instead.
        std::atomic<bool> stopped{false};
        std::thread stopper([this, &stopped] {
            mg_stop(ctx);
            stopped = true;
        });
        while (!stopped) {
            wake_listener();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stopper.join();
        ctx = nullptr;
    }

    void wake_listener() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, s.address == "0.0.0.0" ? "127.0.0.1" : s.address.c_str(), &a.sin_addr);
        (void)connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::close(fd);
    }

    serve_settings s;
    command_inbox& inbox;
    mg_context* ctx = nullptr;
    int port = 0;
    std::vector<std::string> hosts; // Host values the page may come by

    // The pages; the pump writes to them with this held, so a page's close
    // waits for a write in progress.
    std::mutex clients_m;
    std::vector<page_client*> clients;

    // What the main thread published, for the pump.
    std::mutex out_m;
    std::condition_variable out_cv;
    std::deque<std::string> outbox;
    std::string state;
    bool closing = false;
    std::thread pump;

    std::mutex http_m;
    std::map<std::string, rate_bucket> http_buckets;

    // The run so far, for its download; the oldest steps go past a bound.
    static constexpr std::size_t KEPT_STEPS = 200000;
    std::mutex run_m;
    std::deque<std::pair<std::string, std::string>> steps;
    std::string heard, wav, png; // the last listened sweep's

    int send_png(mg_connection* conn, bool head) {
        std::string body;
        {
            const std::lock_guard<std::mutex> lock(run_m);
            body = png;
        }
        if (body.empty()) {
            send_error(conn, 404, "no listened sweep has ended yet");
            return 404;
        }
        mg_response_header_start(conn, 200);
        mg_response_header_add(conn, "Content-Type", "image/png", -1);
        mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
        mg_response_header_add(conn, "Cache-Control", "no-store", -1);
        mg_response_header_add(conn, "Content-Security-Policy", CSP, -1);
        mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
        mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
        mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
        mg_response_header_send(conn);
        if (!head) mg_write(conn, body.data(), body.size());
        return 200;
    }

    void download(mg_connection* conn) {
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
        mg_response_header_start(conn, 200);
        mg_response_header_add(conn, "Content-Type", "application/x-tar", -1);
        mg_response_header_add(conn, "Content-Disposition", "attachment; filename=\"kvbench-run.tar\"", -1);
        mg_response_header_add(conn, "Cache-Control", "no-store", -1);
        add_security_headers(conn);
        mg_response_header_send(conn);
        // Its end is the connection's end: the archive's length is known only once written.
        write_tar(members, [&](std::string_view bytes) {
            return mg_write(conn, bytes.data(), bytes.size()) == static_cast<int>(bytes.size());
        });
    }

    bool host_ok(const mg_connection* conn) const {
        const char* h = mg_get_header(conn, "Host");
        if (h == nullptr) return false;
        // Bound to every address, the page comes by whatever name the network has.
        if (s.address == "0.0.0.0") return true;
        return std::find(hosts.begin(), hosts.end(), h) != hosts.end();
    }

    // A browser's Origin must be the page's own; a script sends none.
    bool origin_ok(const mg_connection* conn) const {
        const char* o = mg_get_header(conn, "Origin");
        if (o == nullptr) return true;
        const std::string origin(o);
        if (s.address == "0.0.0.0") {
            const char* h = mg_get_header(conn, "Host");
            return h != nullptr && origin == std::string("http://") + h;
        }
        return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return origin == "http://" + h; });
    }

    bool token_ok(const mg_connection* conn) const {
        const char* a = mg_get_header(conn, "Authorization");
        if (a == nullptr) return false;
        const std::string_view v(a);
        constexpr std::string_view BEARER = "Bearer ";
        return v.substr(0, BEARER.size()) == BEARER && token_equal(v.substr(BEARER.size()), s.token);
    }

    bool http_rate_ok(const mg_connection* conn) {
        const std::string who = mg_get_request_info(conn)->remote_addr;
        const std::lock_guard<std::mutex> lock(http_m);
        auto it = http_buckets.find(who);
        if (it == http_buckets.end()) {
            if (http_buckets.size() >= 64) http_buckets.clear();
            it = http_buckets.emplace(who, rate_bucket(s.limits.messages_per_second)).first;
        }
        return it->second.take();
    }

    void submit(std::string_view text, const std::function<void(int, const std::string&)>& reply) {
        std::string error;
        std::optional<page_command> c = parse_command(text, error);
        if (!c) {
            reply(400, error);
            return;
        }
        const std::string id = c->id;
        inbox.submit(std::move(*c));
        reply(202, id);
    }

    int http(mg_connection* conn) {
        const mg_request_info* ri = mg_get_request_info(conn);
        const std::string method = ri->request_method;
        const std::string path = ri->local_uri != nullptr ? ri->local_uri : "";
        if (!host_ok(conn)) {
            send_error(conn, 421, "not this server's address");
            return 421;
        }
        if (path.rfind("/api/", 0) != 0) {
            const page_asset* a = find_asset(path);
            if (a == nullptr) {
                send_error(conn, 404, "no such file");
                return 404;
            }
            if (method != "GET" && method != "HEAD") {
                send_error(conn, 405, "the page's files are GET only", "Allow", "GET, HEAD");
                return 405;
            }
            send_asset(conn, *a, method == "HEAD");
            return 200;
        }
        if (!origin_ok(conn)) {
            send_error(conn, 403, "foreign Origin");
            return 403;
        }
        if (!token_ok(conn)) {
            send_error(conn, 401, "no valid token (Authorization: Bearer TOKEN)", "WWW-Authenticate", "Bearer");
            return 401;
        }
        if (path == "/api/command") {
            if (method != "POST") {
                send_error(conn, 405, "commands are POST only", "Allow", "POST");
                return 405;
            }
            if (ri->content_length < 0 || ri->content_length > static_cast<long long>(MAX_MESSAGE_BYTES)) {
                send_error(conn, 413, "a command is at most " + std::to_string(MAX_MESSAGE_BYTES) + " bytes, with Content-Length");
                return 413;
            }
            if (!http_rate_ok(conn)) {
                send_error(conn, 429, "more than " + std::to_string(s.limits.messages_per_second) + " commands a second",
                           "Retry-After", "1");
                return 429;
            }
            std::string body(static_cast<std::size_t>(ri->content_length), '\0');
            std::size_t got = 0;
            while (got < body.size()) {
                const int n = mg_read(conn, body.data() + got, body.size() - got);
                if (n <= 0) return 400; // cut short: nothing acted on
                got += static_cast<std::size_t>(n);
            }
            int status = 0;
            submit(body, [&](int code, const std::string& text) {
                status = code;
                if (code == 202) send_json(conn, 202, nlohmann::json{{"accepted", true}, {"id", text}}.dump());
                else send_error(conn, code, text);
            });
            return status;
        }
        if (method != "GET" && method != "HEAD") {
            send_error(conn, 405, "this is GET only", "Allow", "GET");
            return 405;
        }
        if (path == "/api/run.tar") {
            download(conn);
            return 200;
        }
        if (path == "/api/spectrogram.png") {
            return send_png(conn, method == "HEAD");
        }
        if (path == "/api/boards") {
            send_json(conn, 200, boards_json());
            return 200;
        }
        if (path == "/api/state") {
            std::string st;
            {
                const std::lock_guard<std::mutex> lock(out_m);
                st = state;
            }
            send_json(conn, 200, st);
            return 200;
        }
        if (path == "/api/wiring") {
            char b[8] = "";
            const char* q = ri->query_string;
            int board = -1;
            if (q != nullptr && mg_get_var(q, std::strlen(q), "board", b, sizeof b) > 0) board = std::atoi(b);
            if (board < 0 || board > 7 || !s.wiring) {
                send_error(conn, 400, "board=0-7");
                return 400;
            }
            send_json(conn, 200, nlohmann::json{{"board", board}, {"sheet", s.wiring(board)}}.dump());
            return 200;
        }
        send_error(conn, 404, "no such API");
        return 404;
    }

    int ws_connect(const mg_connection* conn) {
        if (!host_ok(conn) || !origin_ok(conn)) return 1; // refused: no WebSocket
        auto* c = new page_client(s.limits.messages_per_second);
        {
            const std::lock_guard<std::mutex> lock(clients_m);
            c->refused = static_cast<int>(clients.size()) >= s.limits.pages;
            if (!c->refused) clients.push_back(c);
        }
        mg_set_user_connection_data(conn, c);
        return 0;
    }

    void ws_ready(mg_connection* conn) {
        auto* c = static_cast<page_client*>(mg_get_user_connection_data(conn));
        if (c == nullptr) return;
        if (c->refused) {
            const std::string bye = nlohmann::json{{"type", "bye"}, {"why", "too many pages (at most " +
                                                                          std::to_string(s.limits.pages) + ")"}}.dump();
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, bye.data(), bye.size());
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xf0", 2); // 1008
            return;
        }
        const std::lock_guard<std::mutex> lock(clients_m);
        c->conn = conn;
        out_cv.notify_all(); // the hello deadline starts
    }

    // Returns 0 to close the connection.
    int ws_data(mg_connection* conn, int bits, char* data, std::size_t len) {
        auto* c = static_cast<page_client*>(mg_get_user_connection_data(conn));
        const int opcode = bits & 0x0F;
        if (c == nullptr || c->refused) return 0;
        if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
        if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG ? 1 : 0;
        const std::string_view text(data, len);
        auto say = [&](const std::string& msg) { mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, msg.data(), msg.size()); };
        if (!c->authed) {
            const std::optional<std::string> t = parse_hello(text);
            if (!t || !token_equal(*t, s.token)) {
                say(nlohmann::json{{"type", "bye"}, {"why", "no valid token"}}.dump());
                return 0;
            }
            std::string st;
            {
                const std::lock_guard<std::mutex> lock(out_m);
                st = state;
            }
            {
                const std::lock_guard<std::mutex> lock(clients_m);
                c->authed = true;
            }
            say(nlohmann::json{{"type", "hello"}, {"pages", s.limits.pages},
                               {"messages_per_second", s.limits.messages_per_second}}.dump());
            if (!st.empty()) say(st);
            return 1;
        }
        if (len > MAX_MESSAGE_BYTES) {
            say(nlohmann::json{{"type", "bye"}, {"why", "message too long"}}.dump());
            return 0;
        }
        if (!c->bucket.take()) {
            say(nlohmann::json{{"type", "error"}, {"why", "more than " + std::to_string(s.limits.messages_per_second) +
                                                              " commands a second"}}.dump());
            return 1;
        }
        submit(text, [&](int code, const std::string& t) {
            if (code != 202) say(nlohmann::json{{"type", "error"}, {"why", t}}.dump());
        });
        return 1;
    }

    void ws_close(const mg_connection* conn) {
        auto* c = static_cast<page_client*>(mg_get_user_connection_data(conn));
        if (c == nullptr) return;
        {
            const std::lock_guard<std::mutex> lock(clients_m);
            clients.erase(std::remove(clients.begin(), clients.end(), c), clients.end());
        }
        delete c;
    }

    void write_all(const std::string& msg) {
        const std::lock_guard<std::mutex> lock(clients_m);
        for (page_client* c : clients)
            if (c->authed && c->conn != nullptr)
                mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_TEXT, msg.data(), msg.size());
    }

    // Pages that have not shown the token in time are closed; returns the
    // next such deadline, if any.
    std::optional<steady::time_point> close_silent() {
        std::optional<steady::time_point> next;
        const steady::time_point now = steady::now();
        const auto limit = std::chrono::milliseconds(s.limits.hello_timeout_ms);
        const std::lock_guard<std::mutex> lock(clients_m);
        for (page_client* c : clients) {
            if (c->authed || c->conn == nullptr) continue;
            if (now - c->opened >= limit) {
                mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xf0", 2);
                c->conn = nullptr; // no more writes; its close handler frees it
            } else if (!next || c->opened + limit < *next) {
                next = c->opened + limit;
            }
        }
        return next;
    }

    // Writes what was published to every page. Sleeps with no deadline when
    // nothing waits, so an idle server does not wake.
    void run_pump() {
        std::unique_lock<std::mutex> lock(out_m);
        for (;;) {
            if (outbox.empty() && !closing) {
                lock.unlock();
                const std::optional<steady::time_point> deadline = close_silent();
                lock.lock();
                if (!outbox.empty() || closing) continue;
                if (deadline) out_cv.wait_until(lock, *deadline);
                else out_cv.wait(lock);
                continue;
            }
            if (outbox.empty() && closing) return;
            std::deque<std::string> batch;
            batch.swap(outbox);
            lock.unlock();
            for (const std::string& m : batch) write_all(m);
            lock.lock();
        }
    }

    void push(std::string msg, bool is_state) {
        {
            const std::lock_guard<std::mutex> lock(out_m);
            if (closing) return;
            if (is_state) state = msg;
            // A page that cannot keep up loses old events; the latest state is always kept.
            if (outbox.size() >= 1024) outbox.pop_front();
            outbox.push_back(std::move(msg));
        }
        out_cv.notify_one();
    }
};

namespace {

int on_http(mg_connection* conn, void* p) { return static_cast<bench_server::impl*>(p)->http(conn); }
int on_ws_connect(const mg_connection* conn, void* p) { return static_cast<bench_server::impl*>(p)->ws_connect(conn); }
void on_ws_ready(mg_connection* conn, void* p) { static_cast<bench_server::impl*>(p)->ws_ready(conn); }
int on_ws_data(mg_connection* conn, int bits, char* data, std::size_t len, void* p) {
    return static_cast<bench_server::impl*>(p)->ws_data(conn, bits, data, len);
}
void on_ws_close(const mg_connection* conn, void* p) { static_cast<bench_server::impl*>(p)->ws_close(conn); }
// civetweb's own log lines would land on the terminal; its errors reach
// the client as responses.
int on_log(const mg_connection*, const char*) { return 1; }

} // namespace

bench_server::bench_server(std::unique_ptr<impl> p) : p_(std::move(p)) {}

bench_server::~bench_server() { close(""); }

std::unique_ptr<bench_server> bench_server::start(const serve_settings& s, command_inbox& inbox, std::string& error) {
    in_addr a{};
    if (inet_pton(AF_INET, s.address.c_str(), &a) != 1) {
        error = "kvbench: --serve " + s.address + ": not an IPv4 address; give it as ADDR:PORT, e.g. 127.0.0.1:8123";
        return nullptr;
    }
    auto p = std::make_unique<impl>(s, inbox);
    mg_init_library(0);
    const std::string ports = s.address + ":" + std::to_string(s.port);
    const std::string threads = std::to_string(s.limits.pages + s.limits.http_threads);
    const std::string request_timeout = std::to_string(s.limits.request_timeout_ms);
    const std::string idle_timeout = std::to_string(s.limits.idle_timeout_ms);
    const std::string header_bytes = std::to_string(s.limits.max_header_bytes);
    const char* options[] = {"listening_ports", ports.c_str(),
                             "num_threads", threads.c_str(),
                             "request_timeout_ms", request_timeout.c_str(),
                             "websocket_timeout_ms", idle_timeout.c_str(),
                             "max_request_size", header_bytes.c_str(),
                             "enable_keep_alive", "no",
                             "access_control_allow_origin", "",
                             "access_control_allow_methods", "",
                             "access_control_allow_headers", "",
                             "enable_directory_listing", "no",
                             "tcp_nodelay", "1",
                             nullptr};
    mg_callbacks cb{};
    cb.log_message = on_log;
    {
        const server_threads small_threads;
        p->ctx = mg_start(&cb, p.get(), options);
        if (p->ctx == nullptr) {
            error = "kvbench: --serve " + ports + ": cannot listen there (in use, or not this machine's address); "
                    "pick another port, or 0 for any free one";
            return nullptr;
        }
        mg_set_request_handler(p->ctx, "/**", on_http, p.get());
        mg_set_websocket_handler(p->ctx, "/api/events", on_ws_connect, on_ws_ready, on_ws_data, on_ws_close, p.get());
        p->pump = std::thread([raw = p.get()] { raw->run_pump(); });
    }
    mg_server_port sp[2]{};
    if (mg_get_server_ports(p->ctx, 2, sp) < 1) {
        error = "kvbench: --serve " + ports + ": the server did not say its port";
        return nullptr;
    }
    p->port = sp[0].port;
    const std::string hp = ":" + std::to_string(p->port);
    // With its port, as browsers send it, or without (a client on the
    // default port's form); never a name the page was not served under.
    p->hosts = {s.address + hp, s.address};
    if (is_loopback(s.address)) {
        p->hosts.push_back("localhost" + hp);
        p->hosts.push_back("localhost");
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

void bench_server::publish_state(std::string state) { p_->push(std::move(state), true); }

void bench_server::publish(std::string event) { p_->push(std::move(event), false); }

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
    if (p_ == nullptr || p_->ctx == nullptr) return;
    {
        const std::lock_guard<std::mutex> lock(p_->out_m);
        p_->closing = true;
    }
    p_->out_cv.notify_all();
    if (p_->pump.joinable()) p_->pump.join();
    // Straight from here, after everything queued: the pump has ended.
    p_->write_all(nlohmann::json{{"type", "bye"}, {"why", why.empty() ? "the program ends" : why}}.dump());
    {
        const std::lock_guard<std::mutex> lock(p_->clients_m);
        for (page_client* c : p_->clients)
            if (c->conn != nullptr) mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xe9", 2);
    }
    p_->stop();
}

} // namespace kv
