// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page's server over loopback: the security list as a table of
// requests and their answers, the limits, and the end by a stop signal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pty_session.h"
#include "support/served.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Per test process: ctest runs the tests of this fixture side by side.
std::string scratch(const char* name) {
    // The name depends on nothing but the process and `name`, so asking again for the same name
    // gives the same path; TearDown relies on that to find the stderr file.
    return ::testing::TempDir() + "kv_serve_" + std::to_string(getpid()) + "_" + name;
}

// Each test gets a server of its own on a simulated board, so a board picked or a page left open
// in one test cannot show in the next. Tests act through HTTP requests or WebSockets and check the
// effect through state() or the trace file.
class Served : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the start, because the path is one of the program's arguments.
        trace = scratch("trace");
        kv = std::make_unique<served_kvbench>(KVBENCH_PATH, std::vector<std::string>{"--sim", "--trace", trace},
                                              scratch("stderr"));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the port
        // and token without checking them again.
        ASSERT_TRUE(kv->ok()) << "kvbench --serve did not print its address";
        // A script's origin: the host without its port.
        origin = "http://127.0.0.1";
    }
    void TearDown() override {
        // The program's owner goes first, before the files it was started with are removed.
        kv.reset();
        std::remove(trace.c_str());
        std::remove(scratch("stderr").c_str());
    }
    // Asks afresh on each call and over plain HTTP, so a test can check what a WebSocket command
    // did, or did not do, by a second way.
    std::string state() { return http(kv->port(), "GET", "/api/state", kv->token()).body; }
    http_reply command(const std::string& json, const std::string& extra = "") {
        return http(kv->port(), "POST", "/api/command", kv->token(), json, extra);
    }
    std::string trace, origin;
    std::unique_ptr<served_kvbench> kv;
};

// A raw connection for what a client library will not send: half a request,
// headers beyond the limit.
class raw_socket {
public:
    // From `from`, another loopback address, to stand for another machine.
    explicit raw_socket(int port, const char* from = nullptr) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (from != nullptr) {
            sockaddr_in f{};
            f.sin_family = AF_INET;
            inet_pton(AF_INET, from, &f.sin_addr);
            (void)!bind(fd_, reinterpret_cast<sockaddr*>(&f), sizeof f);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~raw_socket() { close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until the server closes; what it sent, or nullopt at `limit`.
    std::optional<std::string> until_closed(std::chrono::milliseconds limit) {
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[1024];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return got;
            if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(got) : std::nullopt;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// With `token` false a case can still put an Authorization line of its own into `headers`; that is
// how the wrong and the short token are sent.
struct request_case {
    const char* what;
    std::string method, path;
    bool token;          // the right token
    std::string headers; // more headers
    std::string body;
    int status;          // the answer
};

TEST_F(Served, EveryRequestGetsItsAnswer) {
    const std::string host = "127.0.0.1:" + std::to_string(kv->port());
    const std::string wrong(32, 'a');
    const std::vector<request_case> cases = {
        {"the page, no token", "GET", "/", false, "", "", 200},
        {"the script, no token", "GET", "/app.js", false, "", "", 200},
        {"a file the page has not", "GET", "/etc/passwd", false, "", "", 404},
        {"the state, no token", "GET", "/api/state", false, "", "", 401},
        {"the state, a wrong token", "GET", "/api/state", false, "Authorization: Bearer " + wrong + "\r\n", "", 401},
        {"the state, a token one short", "GET", "/api/state", false,
         "Authorization: Bearer " + kv->token().substr(1) + "\r\n", "", 401},
        {"the state, the token in the query", "GET", "/api/state?token=" + kv->token(), false, "", "", 401},
        {"the state, the token", "GET", "/api/state", true, "", "", 200},
        {"a command, no token", "POST", "/api/command", false, "", R"({"cmd":"board","board":0})", 401},
        {"a command by GET", "GET", "/api/command?cmd=board&board=0", true, "", "", 405},
        {"a command from a foreign page", "POST", "/api/command", true, "Origin: http://evil.example\r\n",
         R"({"cmd":"board","board":0})", 403},
        {"a command under a foreign name (DNS rebinding)", "POST", "/api/command", true, "Host: evil.example:80\r\n",
         R"({"cmd":"board","board":0})", 421},
        {"a command, malformed", "POST", "/api/command", true, "", R"({"cmd":"board","board":)", 400},
        {"a command, 2 KB", "POST", "/api/command", true, "",
         R"({"cmd":"silence","id":")" + std::string(2048, 'x') + "\"}", 413},
        {"the page by POST", "POST", "/", false, "", "{}", 405},
        {"the icon browsers ask for", "GET", "/favicon.ico", false, "", "", 200},
        {"the wiring, a board", "GET", "/api/wiring?board=%37", true, "", "", 200},
        {"the wiring, 7x", "GET", "/api/wiring?board=7x", true, "", "", 400},
        {"the wiring, abc", "GET", "/api/wiring?board=abc", true, "", "", 400},
        {"the wiring, 1junk", "GET", "/api/wiring?board=1junk", true, "", "", 400},
        {"a value beyond the sound's maximum, at the menu", "POST", "/api/command", true, "",
         R"({"cmd":"set","key":"7","value":999})", 409},
        {"a sweep's pause the command line refuses", "POST", "/api/command", true, "",
         R"({"cmd":"sweep","pause":"0"})", 400},
    };
    for (const request_case& c : cases) {
        std::string req = c.method + " " + c.path + " HTTP/1.1\r\n";
        if (c.headers.find("Host:") == std::string::npos) req += "Host: " + host + "\r\n";
        if (c.token) req += "Authorization: Bearer " + kv->token() + "\r\n";
        req += c.headers;
        if (c.method == "POST") req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        req += "Connection: close\r\n\r\n" + c.body;
        const http_reply r = http(kv->port(), req);
        // The icon is the page's own, or nothing: never a 404.
        if (c.path == "/favicon.ico" && r.status == 204) continue;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << c.what;
        if (r.status != 0) {
            EXPECT_NE(r.header("Content-Security-Policy").find("default-src 'self'"), std::string::npos) << c.what;
            EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos) << c.what;
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.what;
            EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.what;
        }
    }
    // None of the refused ones acted: still at the menu, nothing sent.
    EXPECT_NE(state().find(R"("board":null)"), std::string::npos) << state();
    EXPECT_EQ(command(R"({"cmd":"board","board":0})").status, 202);
}

// The icon the page names, and the one browsers ask for by themselves, are
// both served: no 404 on a page load.
TEST_F(Served, TheIconThePageNamesIsServed) {
    const http_reply page = http(kv->port(), "GET", "/", "");
    ASSERT_EQ(page.status, 200);
    const std::size_t link = page.body.find("rel=\"icon\"");
    ASSERT_NE(link, std::string::npos) << "the page names no icon";
    const std::size_t href = page.body.find("href=\"", link) + 6;
    const std::string path = page.body.substr(href, page.body.find('"', href) - href);
    const http_reply named = http(kv->port(), "GET", path, "");
    EXPECT_EQ(named.status, 200) << path;
    EXPECT_NE(named.header("Content-Type").find("image/"), std::string::npos) << named.header("Content-Type");
    const http_reply asked = http(kv->port(), "GET", "/favicon.ico", "");
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.body, named.body);
}

TEST_F(Served, HeadersBeyondTheLimitAreRefused) {
    const http_reply r = http(kv->port(), "GET", "/api/state", kv->token(), "", "X-Filler: " + std::string(20000, 'x') + "\r\n");
    EXPECT_EQ(r.status, 431) << r.body;
    // A refusal this early, before the request is read as a whole, has to carry the protective
    // headers too.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
}

// A request that arrives in pieces within the time-out is answered whole,
// and a command split from its body acts once.
TEST_F(Served, ARequestInPiecesIsAnswered) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kv->port()) + "\r\n";
    const std::string auth = "Authorization: Bearer " + kv->token() + "\r\n";
    const std::string body = R"({"cmd":"board","board":2})";
    // The cuts fall inside the method, inside the path, between headers, before the closing blank
    // line and inside the JSON body.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"the state, a byte of the request line first",
         {"G", "ET /api/st", "ate HTTP/1.1\r\n" + host, auth + "Connection: close\r\n", "\r\n"}},
        {"a command, its body after its headers",
         {"POST /api/command HTTP/1.1\r\n" + host + auth + "Content-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n",
          body.substr(0, 10), body.substr(10)}},
    };
    for (const auto& [what, pieces] : cases) {
        raw_socket s(kv->port());
        ASSERT_TRUE(s.connected()) << what;
        for (const std::string& p : pieces) {
            s.send(p);
            // The pause lets each piece go out by itself instead of being joined with the next.
            // Five pieces take 750 ms, which has to stay within the server's time-out.
            std::this_thread::sleep_for(150ms);
        }
        // Both requests ask for Connection: close, so the end of the connection marks the end of
        // the answer.
        const std::optional<std::string> got = s.until_closed(5s);
        ASSERT_TRUE(got.has_value()) << what;
        EXPECT_TRUE(got->rfind("HTTP/1.1 200", 0) == 0 || got->rfind("HTTP/1.1 202", 0) == 0) << what << ": " << *got;
    }
    EXPECT_NE(state().find(R"("board":2)"), std::string::npos) << state();
}

// A message counts whole, however many frames it comes in: a hello in
// pieces is taken, a command over the limit in small pieces is not.
TEST_F(Served, AFragmentedMessageCountsWhole) {
    ws_client page(kv->port(), origin);
    ASSERT_TRUE(page.connected());
    ASSERT_TRUE(page.send_fragments(R"({"token":")" + kv->token() + "\"}", 3));
    ASSERT_GE(page.wait_for(R"("type":"hello")", 2s), 0);
    // Valid JSON with a valid board, so length is the one reason to refuse it. Had the server
    // acted on it, the state below would show board 1 and not null.
    page.send_fragments(R"({"cmd":"board","board":1,"id":")" + std::string(2000, 'x') + "\"}", 20);
    EXPECT_GE(page.wait_for("message too long", 2s), 0);
    EXPECT_TRUE(page.wait_closed(2s));
    EXPECT_NE(state().find(R"("board":null)"), std::string::npos) << state();
}

TEST_F(Served, ASlowRequestIsCutOff) {
    raw_socket s(kv->port());
    ASSERT_TRUE(s.connected());
    // The blank line that ends the headers is missing, so the server keeps waiting for more.
    s.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"); // never finished
    const auto t0 = std::chrono::steady_clock::now();
    // The wait is longer than the 12 s allowed below, so a server that closes late is told apart
    // from one that does not close.
    EXPECT_TRUE(s.until_closed(15s).has_value()) << "still open after 15 s";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
}

TEST_F(Served, AWebSocketNeedsThePagesOriginAndTheToken) {
    ws_client foreign(kv->port(), "http://evil.example");
    EXPECT_FALSE(foreign.connected() && !foreign.wait_closed(2s)) << "a foreign Origin got a WebSocket";

    ws_client wrong(kv->port(), origin);
    ASSERT_TRUE(wrong.connected());
    wrong.send(R"({"token":")" + std::string(32, '0') + "\"}");
    const int bye = wrong.wait_for("no valid token", 2s);
    EXPECT_GE(bye, 0);
    if (bye >= 0) {
        EXPECT_EQ(wrong.messages()[static_cast<std::size_t>(bye)], R"({"type":"bye","why":"no valid token"})");
    }
    EXPECT_TRUE(wrong.wait_closed(2s));

    // A command before the token counts as a wrong token.
    ws_client early(kv->port(), origin);
    ASSERT_TRUE(early.connected());
    early.send(R"({"cmd":"board","board":0})");
    EXPECT_TRUE(early.wait_closed(2s));

    ws_client silent(kv->port(), origin);
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.wait_closed(5s)) << "a WebSocket without the token stayed open";
    EXPECT_NE(state().find(R"("board":null)"), std::string::npos) << state();
}

// A good command first shows that the page is taken, then each bad one must bring an answer with a
// reason while the board's values stay as they were.
TEST_F(Served, APageGetsTheBoardAndErrorsButNoHalfDoneCommand) {
    ws_client page(kv->port(), origin);
    ASSERT_TRUE(page.connected());
    page.send(R"({"token":")" + kv->token() + "\"}");
    ASSERT_GE(page.wait_for(R"("type":"hello")", 2s), 0);
    ASSERT_GE(page.wait_for(R"("type":"state")", 2s), 0);
    page.send(R"({"cmd":"board","board":0})");
    EXPECT_GE(page.wait_for(R"("board":0)", 2s), 0);
    // In turn: JSON cut short, JSON that is not an object, a set without its value, a plain key
    // press for key 7, a value of 16 and a key that no sound has.
    for (const char* bad : {R"({"cmd":"set","key":"7","value":)", "[]", R"({"cmd":"set","key":"7"})",
                            R"({"cmd":"key","key":"7"})", R"({"cmd":"set","key":"7","value":16})", R"({"cmd":"key","key":"Z"})"}) {
        // Counted before sending, so the search starts after the messages already there; otherwise
        // the reply to an earlier bad command would pass for this one.
        const std::size_t from = page.count();
        page.send(bad);
        EXPECT_GE(page.wait_for(R"("why")", 2s, from), 0) << bad;
    }
    // Nothing of those reached the board: Tank Speed still 0.
    EXPECT_NE(state().find(R"("values":[0,0,0,0,0,0,0,0])"), std::string::npos) << state();
    // Blanks alone, so the refusal can rest on nothing but the length, and this time the
    // connection is closed as well.
    page.send(std::string(2000, ' '));
    EXPECT_GE(page.wait_for("message too long", 2s), 0);
    EXPECT_TRUE(page.wait_closed(2s));
}

TEST_F(Served, CommandsBeyondTheRateAreRefusedNotQueued) {
    ws_client page(kv->port(), origin);
    ASSERT_TRUE(page.connected());
    page.send(R"({"token":")" + kv->token() + "\"}");
    ASSERT_GE(page.wait_for(R"("type":"hello")", 2s), 0);
    page.send(R"({"cmd":"board","board":3})");
    ASSERT_GE(page.wait_for(R"("board":3)", 2s), 0);
    // Sent back to back without waiting for replies, so they arrive far faster than a person could
    // type. One refusal among the answers is enough.
    for (int i = 0; i < 40; ++i) page.send(R"({"cmd":"toggle","key":"2"})");
    EXPECT_GE(page.wait_for("commands a second", 2s), 0);
}

long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The download of a run with a 16 MB recording: whole, and nothing of it
// kept once it is done (the archive is made in a file of its own in memory,
// gone when it is closed).
TEST_F(Served, ABigDownloadGivesItsMemoryBack) {
    {
        std::ofstream pad(trace, std::ios::app);
        const std::string line(1023, '#');
        for (int i = 0; i < 16 * 1024; ++i) pad << line << '\n';
    }
    // Warmed up: what one download takes for itself the first time (the
    // archive library, the answer's buffers) is no growth.
    ASSERT_EQ(http(kv->port(), "GET", "/api/state", kv->token()).status, 200);
    const long before = rss_kib(kv->pid());
    for (int i = 0; i < 3; ++i) {
        const http_reply r = http(kv->port(), "GET", "/api/run.tar", kv->token());
        ASSERT_EQ(r.status, 200);
        EXPECT_GT(r.body.size(), 16u << 20);
    }
    const long after = rss_kib(kv->pid());
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 4096) << before << " KiB before, " << after << " KiB after";
}

// An authenticated page: connected and shown the token.
std::unique_ptr<ws_client> open_page(int port, const std::string& token) {
    auto p = std::make_unique<ws_client>(port, "http://127.0.0.1");
    if (!p->connected()) return nullptr;
    p->send(R"({"token":")" + token + "\"}");
    return p;
}

// Strangers without the token hold no place a page needs: 24 WebSockets
// that never show it do not count toward the 16 pages, and are closed
// after their hello time untold; only a 17th page that showed the token is
// told there are too many, without "ending", and its Silence still goes
// through as a POST.
TEST_F(Served, OnlyPagesWithTheTokenCountTowardTheLimit) {
    std::vector<std::unique_ptr<ws_client>> strangers;
    for (int i = 0; i < 24; ++i) strangers.push_back(std::make_unique<ws_client>(kv->port(), origin));
    std::vector<std::unique_ptr<ws_client>> pages;
    for (int i = 0; i < 16; ++i) {
        pages.push_back(open_page(kv->port(), kv->token()));
        ASSERT_NE(pages.back(), nullptr) << i;
        ASSERT_GE(pages.back()->wait_for(R"("type":"hello")", 2s), 0) << i;
    }
    const std::unique_ptr<ws_client> extra = open_page(kv->port(), kv->token());
    ASSERT_NE(extra, nullptr);
    const int bye = extra->wait_for("too many pages (at most 16)", 2s);
    ASSERT_GE(bye, 0);
    EXPECT_EQ(extra->messages()[static_cast<std::size_t>(bye)].find("ending"), std::string::npos) << extra->messages()[static_cast<std::size_t>(bye)];
    EXPECT_TRUE(extra->wait_closed(2s));
    for (const auto& s : strangers) {
        EXPECT_TRUE(s->wait_closed(4s)) << "a WebSocket without the token stayed open";
        EXPECT_EQ(s->count(), 0u) << s->messages().front();
    }
    EXPECT_EQ(command(R"({"cmd":"board","board":0})").status, 202);
    EXPECT_GE(pages.front()->wait_for(R"("board":0)", 2s), 0);
    EXPECT_EQ(command(R"({"cmd":"silence"})").status, 202);
    // A plain request still gets through beside 16 pages.
    EXPECT_EQ(http(kv->port(), "GET", "/api/state", kv->token()).status, 200);
}

// Connections that dribble their request in and reconnect when cut never
// keep a request with the token waiting: the oldest of them goes for a
// newer one, and each has only its hello time.
TEST_F(Served, SlowStrangersDoNotHoldUpARequestWithTheToken) {
    std::atomic<bool> done{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 24; ++i)
        slow.emplace_back([&, port = kv->port()] {
            while (!done) {
                raw_socket s(port);
                s.send("GET /api/state HTTP/1.1\r\n");
                for (int b = 0; b < 40 && !done; ++b) {
                    s.send("X");
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    std::this_thread::sleep_for(500ms);
    const auto t0 = std::chrono::steady_clock::now();
    const http_reply r = http(kv->port(), "GET", "/api/state", kv->token());
    const auto took = std::chrono::steady_clock::now() - t0;
    done = true;
    for (std::thread& t : slow) t.join();
    EXPECT_EQ(r.status, 200);
    // A hang check (the figure is scripts/bench's): before, it waited for
    // the slow ones' whole request time, seconds.
    EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A stranger on another address that reopens its WebSockets as fast as they
// are closed only ever pushes out its own: a page that takes 300 ms to show
// its token (a phone on a slow network) is not closed for it.
TEST_F(Served, AStrangerChurningFromOneAddressPushesOutOnlyItsOwn) {
    std::atomic<bool> done{false};
    std::atomic<long> reopened{0};
    const std::string upgrade = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kv->port()) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1\r\n\r\n";
    std::vector<std::thread> churn;
    for (int i = 0; i < 24; ++i)
        churn.emplace_back([&] {
            while (!done) {
                raw_socket s(kv->port(), "127.0.0.2");
                s.send(upgrade);
                (void)s.until_closed(300ms);
                ++reopened;
            }
        });
    std::this_thread::sleep_for(300ms);
    ws_client page(kv->port(), origin);
    ASSERT_TRUE(page.connected());
    std::this_thread::sleep_for(300ms);
    page.send(R"({"token":")" + kv->token() + "\"}");
    const int hello = page.wait_for(R"("type":"hello")", 2s);
    done = true;
    for (std::thread& t : churn) t.join();
    EXPECT_GE(hello, 0) << reopened << " reopened";
    EXPECT_GT(reopened.load(), 24) << "the stranger was not churning";
}

// A heartbeat is answered at once and is no command: forty in a row leave
// the command rate whole.
TEST_F(Served, APingIsAnsweredAndIsNoCommand) {
    const std::unique_ptr<ws_client> page = open_page(kv->port(), kv->token());
    ASSERT_NE(page, nullptr);
    ASSERT_GE(page->wait_for(R"("type":"hello")", 2s), 0);
    for (int i = 0; i < 40; ++i) page->send(R"({"type":"ping"})");
    const std::size_t from = page->count();
    page->send(R"({"cmd":"board","board":2})");
    EXPECT_GE(page->wait_for(R"("board":2)", 2s, from), 0);
    int pongs = 0;
    for (const std::string& m : page->messages()) pongs += m == R"({"type":"pong"})";
    EXPECT_EQ(pongs, 40);
    for (const std::string& m : page->messages()) EXPECT_EQ(m.find("commands a second"), std::string::npos) << m;
}

// A page's Stop ends the sweep and is refused nothing: it did its work as
// it came, and is not taken afterwards for a stop with no sweep.
TEST_F(Served, AStopEndsTheSweepAndIsNotRefusedAfterwards) {
    const std::unique_ptr<ws_client> page = open_page(kv->port(), kv->token());
    ASSERT_NE(page, nullptr);
    ASSERT_GE(page->wait_for(R"("type":"state")", 2s), 0);
    page->send(R"({"cmd":"board","board":0})");
    ASSERT_GE(page->wait_for(R"("board":0,)", 2s), 0);
    page->send(R"({"cmd":"sweep","dwell":"2s","pause":"1s","id":"sw"})");
    ASSERT_GE(page->wait_for(R"("sweeping":true)", 2s), 0);
    std::this_thread::sleep_for(300ms);
    page->send(R"({"cmd":"stop","id":"st"})");
    const int ended = page->wait_for(R"("sweeping":false)", 2s);
    ASSERT_GE(ended, 0);
    std::this_thread::sleep_for(300ms);
    for (const std::string& m : page->messages()) EXPECT_EQ(m.find("refused"), std::string::npos) << m;
    // With no sweep running, a stop is refused as it comes.
    const http_reply r = command(R"({"cmd":"stop"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(r.body.find("no sweep is running"), std::string::npos) << r.body;
}

// Two commands sent back to back with nothing running both run: neither
// is "dropped".
TEST_F(Served, TwoQuickCommandsWithNothingRunningBothRun) {
    const std::unique_ptr<ws_client> page = open_page(kv->port(), kv->token());
    ASSERT_NE(page, nullptr);
    ASSERT_GE(page->wait_for(R"("type":"state")", 2s), 0);
    ASSERT_EQ(command(R"({"cmd":"board","board":0})").status, 202);
    ASSERT_GE(page->wait_for(R"("board":0,)", 2s), 0);
    std::this_thread::sleep_for(1s);
    for (int round = 0; round < 5; ++round) {
        const std::size_t from = page->count();
        EXPECT_EQ(command(R"({"cmd":"toggle","key":"0","id":"a"})").status, 202);
        EXPECT_EQ(command(R"({"cmd":"toggle","key":"1","id":"b"})").status, 202);
        ASSERT_GE(page->wait_for(R"("id":"b")", 2s, from), 0) << round;
        for (std::size_t i = from; i < page->count(); ++i) EXPECT_EQ(page->messages()[i].find("dropped"), std::string::npos) << page->messages()[i];
        EXPECT_GE(page->wait_for(R"("id":"a")", 2s, from), 0) << round;
    }
    // Ten toggles of each: both off again, after five on-off pairs.
    EXPECT_NE(state().find(R"("values":[1,1,0,0,0,0,0,0])"), std::string::npos) << state();
}

// The whole decoded trace, error output included, for the failure messages below; empty when the
// command cannot be started.
std::string decoded(const std::string& trace) {
    std::string text;
    FILE* p = popen((std::string(KVBENCH_PATH) + " --decode " + trace + " 2>&1").c_str(), "r");
    if (p == nullptr) return text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    pclose(p);
    return text;
}

// The times at which `--decode` shows `sound` take `value`.
std::vector<double> decoded_times(const std::string& trace, const std::string& sound, int value) {
    std::vector<double> out;
    FILE* p = popen((std::string(KVBENCH_PATH) + " --decode " + trace).c_str(), "r");
    if (p == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        double t = 0;
        char key = 0;
        char name[64] = "";
        int v = -1;
        // Reads a time, a key, a name and a value. The name runs on through its padding up to the
        // first character that is neither letter nor blank, so the blanks at its end have to come
        // off before it is compared. Lines of another shape give fewer than four fields and are
        // skipped.
        if (std::sscanf(line, " %lf %c %63[A-Za-z ] %d", &t, &key, name, &v) == 4) {
            std::string n(name);
            while (!n.empty() && n.back() == ' ') n.pop_back();
            if (n == sound && v == value) out.push_back(t);
        }
        // What follows this line is left out, so that it is not taken for further changes.
        if (std::strncmp(line, "Final", 5) == 0) break;
    }
    pclose(p);
    return out;
}

TEST_F(Served, AStopSignalSilencesTheBoardTellsEveryPageAndEnds) {
    auto a = std::make_unique<ws_client>(kv->port(), origin);
    auto b = std::make_unique<ws_client>(kv->port(), origin);
    for (ws_client* p : {a.get(), b.get()}) {
        ASSERT_TRUE(p->connected());
        p->send(R"({"token":")" + kv->token() + "\"}");
        ASSERT_GE(p->wait_for(R"("type":"hello")", 2s), 0);
    }
    a->send(R"({"cmd":"board","board":7})");
    ASSERT_GE(b->wait_for(R"("board":7)", 2s), 0);
    // Hyperspace holds for 895 ms: the stop comes in the middle of it.
    a->send(R"({"cmd":"key","key":"5"})");
    ASSERT_GE(b->wait_for(R"("values":[0,0,0,0,0,1])", 2s), 0);
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    kv->signal(SIGTERM);
    for (ws_client* p : {a.get(), b.get()}) EXPECT_GE(p->wait_for(R"("why":"SIGTERM","ending":true)", 1s), 0);
    const auto told = std::chrono::steady_clock::now() - t0;
    // The pages close on it, as browsers do.
    a.reset();
    b.reset();
    EXPECT_EQ(kv->wait_exit(5s), 143);
    const auto ended = std::chrono::steady_clock::now() - t0;
    // Hang checks only: the figures (goal 100 ms) are scripts/bench's.
    EXPECT_LT(told, 2s) << std::chrono::duration_cast<std::chrono::microseconds>(told).count() << " us";
    EXPECT_LT(ended, 4s) << std::chrono::duration_cast<std::chrono::microseconds>(ended).count() << " us";
    // The pulse was cut short: Hyperspace went off well before its 895 ms.
    const std::vector<double> on = decoded_times(trace, "Hyperspace", 1), off = decoded_times(trace, "Hyperspace", 0);
    ASSERT_EQ(on.size(), 1u) << decoded(trace);
    ASSERT_FALSE(off.empty()) << decoded(trace);
    EXPECT_LT(off.back() - on.front(), 0.5) << "on " << on.front() << " off " << off.back();
}

// A page that hangs (reads nothing, never answers the close) does not keep
// the program from ending.
TEST_F(Served, AStopSignalEndsItThoughAPageNeverAnswers) {
    ws_client page(kv->port(), origin);
    ASSERT_TRUE(page.connected());
    page.send(R"({"token":")" + kv->token() + "\"}");
    ASSERT_GE(page.wait_for(R"("type":"state")", 2s), 0);
    page.stop_reading();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kv->stop(SIGTERM, 10s), 143);
    // A hang check (the figure, goal 100 ms, is scripts/bench's): such a
    // page no longer gets the second it once had.
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Keys on the served terminal are read as the board screen reads them: an
// arrow, F1 or Home (each starting with an ESC byte) is that key and is
// ignored; only ESC silences the board and ends the run.
TEST(ServedOnATerminal, AnArrowOrFunctionKeyIsIgnoredAndOnlyEscEnds) {
    e2e::pty_session s({"--sim", "--serve", "127.0.0.1:0"});
    ASSERT_TRUE(s.wait_until([&] { return s.out().find("#token=") != std::string::npos && s.out().find('\n', s.out().find("#token=")) != std::string::npos; }));
    const std::string& out = s.out();
    const int port = std::stoi(out.substr(out.find("http://127.0.0.1:") + 17));
    const std::string token = out.substr(out.find("#token=") + 7, 32);
    ws_client page(port, "http://127.0.0.1");
    ASSERT_TRUE(page.connected());
    page.send(R"({"token":")" + token + "\"}");
    ASSERT_GE(page.wait_for(R"("type":"hello")", 2s), 0);
    for (const e2e::key k : {e2e::key::up, e2e::key::f1, e2e::key::home, e2e::key::page_down, e2e::key::f12}) {
        s.press(k);
        std::this_thread::sleep_for(100ms);
    }
    // Still serving: a command runs and the page hears of it.
    page.send(R"({"cmd":"board","board":3})");
    EXPECT_GE(page.wait_for(R"("board":3)", 2s), 0);
    EXPECT_FALSE(s.exited()) << s.dump();
    EXPECT_EQ(page.wait_for("bye", 200ms), -1);
    s.press(e2e::key::escape);
    EXPECT_GE(page.wait_for(R"("why":"ESC","ending":true)", 2s), 0);
    EXPECT_EQ(s.wait_exit(), 0);
}

// With few file descriptors (ulimit -n 20), the connections beyond them are
// told why instead of left unanswered, and the server recovers as pages close.
TEST(ServedWithFewDescriptors, RefusesWithAReasonAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
    // UBSan's check of an object's type probes memory through a pipe of its
    // own, which a program out of descriptors cannot open: it reports a
    // fault where there is none.
    GTEST_SKIP() << "the sanitizers need descriptors of their own (run it in build/)";
#endif
    e2e::session_options o;
    o.program = "/bin/sh";
    o.args = {"-c", "ulimit -n 20 && exec \"$0\" --sim --serve 127.0.0.1:0", KVBENCH_PATH};
    e2e::pty_session s(o);
    ASSERT_TRUE(s.wait_until([&] { return s.out().find("#token=") != std::string::npos && s.out().find('\n', s.out().find("#token=")) != std::string::npos; }))
        << s.out() << s.err();
    const std::string& out = s.out();
    const int port = std::stoi(out.substr(out.find("http://127.0.0.1:") + 17));
    const std::string token = out.substr(out.find("#token=") + 7, 32);
    std::vector<std::unique_ptr<ws_client>> pages;
    bool refused = false;
    for (int i = 0; i < 16 && !refused; ++i) {
        auto p = open_page(port, token);
        if (p == nullptr || p->wait_for(R"("type":"hello")", 2s) < 0) refused = true;
        else pages.push_back(std::move(p));
    }
    ASSERT_TRUE(refused) << "20 descriptors held 16 pages";
    const http_reply full = http(port, "GET", "/api/state", token);
    EXPECT_EQ(full.status, 503) << full.body;
    EXPECT_NE(full.body.find("out of file descriptors"), std::string::npos) << full.body;
    EXPECT_NE(full.body.find("ulimit -n"), std::string::npos) << full.body;
    pages.pop_back();
    pages.pop_back();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(http(port, "GET", "/api/state", token).status, 200);
    const auto again = open_page(port, token);
    ASSERT_NE(again, nullptr);
    EXPECT_GE(again->wait_for(R"("type":"hello")", 2s), 0);
    s.press(e2e::key::escape);
    EXPECT_EQ(s.wait_exit(), 0);
}

// One request to `ip` (IPv4 or IPv6) at `port`, written as given: the
// answer's status, 0 for none.
int status_at(const std::string& ip, int port, const std::string& request) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* at = nullptr;
    if (getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &at) != 0) return 0;
    const int fd = socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    freeaddrinfo(at);
    std::string got;
    if (connected) {
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[1024];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
}

// --serve with an IPv6 address or a name: the page's address as browsers
// write it, and the Host and Origin checks right for it.
TEST(ServedAt, IPv6AddressesAndNamesOfThisMachine) {
    struct served_at {
        const char* serve;
        const char* url_host; // as the printed address has it
        const char* connect;  // where the test connects
        std::vector<std::pair<std::string, int>> hosts; // Host (PORT for the port) and the state's answer
        bool warned;          // the every-address warning
    };
    const std::vector<served_at> cases = {
        {"[::1]:0", "[::1]", "::1", {{"[::1]:PORT", 200}, {"[::1]", 200}, {"localhost:PORT", 200}, {"127.0.0.1:PORT", 421}, {"evil.example:PORT", 421}}, false},
        {"localhost:0", "localhost", "127.0.0.1", {{"localhost:PORT", 200}, {"127.0.0.1:PORT", 200}, {"evil.example:PORT", 421}}, false},
        {"[::]:0", nullptr, "::1", {{"[::1]:PORT", 200}, {"bench.example:PORT", 200}}, true},
    };
    // A machine (a container) may have no IPv6 at all.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_loopback;
    const bool ipv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0;
    if (probe >= 0) close(probe);
    for (const served_at& c : cases) {
        if (!ipv6 && c.serve[0] == '[') {
            std::printf("skipped --serve %s: this machine has no IPv6 loopback\n", c.serve);
            continue;
        }
        e2e::pty_session s({"--sim", "--serve", c.serve});
        ASSERT_TRUE(s.wait_until([&] { return s.out().find("#token=") != std::string::npos && s.out().find('\n', s.out().find("#token=")) != std::string::npos; }))
            << c.serve << ": " << s.out();
        const std::string& out = s.out();
        const std::size_t url = out.find("bench page at http://") + 21;
        const std::size_t slash = out.find("/#token=", url);
        const std::string host_port = out.substr(url, slash - url);
        const int port = std::stoi(host_port.substr(host_port.rfind(':') + 1));
        const std::string token = out.substr(slash + 8, 32);
        if (c.url_host != nullptr) {
            EXPECT_EQ(host_port, std::string(c.url_host) + ":" + std::to_string(port)) << c.serve;
        }
        EXPECT_EQ((out + s.err()).find("warning: serving on [::]:") != std::string::npos, c.warned) << c.serve << ": " << out << s.err();
        for (auto [host, status] : c.hosts) {
            if (const std::size_t p = host.find("PORT"); p != std::string::npos) host.replace(p, 4, std::to_string(port));
            const std::string req = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
                                    "\r\nConnection: close\r\n\r\n";
            EXPECT_EQ(status_at(c.connect, port, req), status) << c.serve << ", Host " << host;
        }
        // A page's own Origin is taken; another is not.
        const std::string own = c.url_host != nullptr ? std::string(c.url_host) + ":" + std::to_string(port) : host_port;
        const std::string body = R"({"cmd":"silence"})";
        for (const auto& [origin, status] : std::vector<std::pair<std::string, int>>{{"http://" + own, 409}, {"http://evil.example", 403}}) {
            const std::string req = "POST /api/command HTTP/1.1\r\nHost: " + own + "\r\nOrigin: " + origin +
                                    "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
            EXPECT_EQ(status_at(c.connect, port, req), status) << c.serve << ", Origin " << origin;
        }
        s.press(e2e::key::escape);
        EXPECT_EQ(s.wait_exit(), 0) << c.serve;
    }
}

// The terminal shows the address on standard output (a pipe here) and,
// on itself, one status line under a hint.
TEST(ServedOnATerminal, ItsStatusLineFollowsTheBoardAndEscEndsItAndTellsThePage) {
    // Port 0 lets the system choose a free port, so the test has to read the real one from the
    // printed address.
    e2e::pty_session s({"--sim", "--serve", "127.0.0.1:0"});
    // Waits for the line break after the token too; without it the token could be read while half
    // of it is still to come.
    ASSERT_TRUE(s.wait_until([&] { return s.out().find("#token=") != std::string::npos && s.out().find('\n', s.out().find("#token=")) != std::string::npos; }));
    const std::string& out = s.out();
    const std::size_t at = out.find("http://127.0.0.1:") + 17;
    const int port = std::stoi(out.substr(at));
    // Skips the 7 characters of #token= and takes the 32 of the token.
    const std::string token = out.substr(out.find("#token=") + 7, 32);
    ws_client page(port, "http://127.0.0.1");
    ASSERT_TRUE(page.connected());
    page.send(R"({"token":")" + token + "\"}");
    ASSERT_GE(page.wait_for(R"("type":"hello")", 2s), 0);
    // Polls until some row equals `line` exactly once its trailing blanks are off. The row number
    // is not checked, so the lines may move on the screen.
    const auto shown = [&](const std::string& line) {
        return s.wait_until([&] {
            for (std::string r : s.screen()) {
                while (!r.empty() && r.back() == ' ') r.pop_back();
                if (r == line) return true;
            }
            return false;
        });
    };
    EXPECT_TRUE(shown("ESC here silences the board and stops serving.")) << s.dump();
    page.send(R"({"cmd":"board","board":0})");
    // The pick runs first: a command typed ahead of it would replace it.
    ASSERT_GE(page.wait_for(R"("board":0)", 5s), 0);
    page.send(R"({"cmd":"toggle","key":"2"})");
    EXPECT_TRUE(shown("Tread Storm  D7-D0 1000 0110  last: toggle 2 Chopper Enable")) << s.dump();
    s.press(e2e::key::escape);
    EXPECT_GE(page.wait_for(R"("why":"ESC")", 2s), 0);
    // An end by ESC is a normal one, with status 0, unlike the 143 after a signal.
    EXPECT_EQ(s.wait_exit(), 0);
    // The last status says the board was silenced, and it was.
    EXPECT_TRUE(shown("Board silenced (ESC); the bench page has stopped")) << s.dump();
}

} // namespace
} // namespace kv::test
