// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page's pieces that need no server: the token and its file, the
// API's command messages, the address option, the QR code, the inbox.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/options.h"
#include "serve/api.h"
#include "serve/inbox.h"
#include "serve/qr.h"
#include "serve/routes.h"
#include "serve/token.h"
#include "support/param_name.h"

namespace kv {
namespace {

// 32 hex digits at 4 bits each make the 128 bits. Two draws are compared because a fixed or badly
// seeded source would pass the length and alphabet checks alone; a chance match is 1 in 2^128, so
// the test does not flicker.
TEST(Token, Is128RandomBitsInHex) {
    const std::optional<std::string> a = new_token(), b = new_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

// One pair is equal, then one differs only in the last digit and one only in the first, so both
// ends must count. The half-length token and the empty one are prefixes of the full one: a
// comparison that stopped at the shorter length would accept them.
TEST(Token, ComparesWholeTokens) {
    EXPECT_TRUE(token_equal("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(token_equal("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdee"));
    EXPECT_FALSE(token_equal("1123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(token_equal("0123456789abcdef", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(token_equal("", "0123456789abcdef0123456789abcdef"));
}

// Gives each test a fresh directory and, in path, the name of a file that does not exist yet, so
// the first token_from_file on it has to make the file. The reason for a refusal lands in error.
class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal; dir is copied from it only afterwards.
        char tmpl[] = "/tmp/kv-token-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/token";
    }
    void TearDown() override {
        // Results are ignored because a test may never have made the file. rmdir takes only an
        // empty directory, so a test that makes other entries must remove them itself or the
        // directory stays behind.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path, error;
};

// The first call makes the file and the second finds it. Equal tokens show that the second call
// read the file back and did not write a new one over it.
TEST_F(TokenFile, IsMadeWithMode0600AndKept) {
    const std::optional<std::string> made = token_from_file(path, error);
    ASSERT_TRUE(made) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::optional<std::string> again = token_from_file(path, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *made);
}

TEST_F(TokenFile, RefusesAFileOthersCanRead) {
    ASSERT_TRUE(token_from_file(path, error));
    // 0644 adds read for group and others to a file whose content is still a good token, so the
    // mode alone is what gets it refused.
    chmod(path.c_str(), 0644);
    EXPECT_FALSE(token_from_file(path, error));
    EXPECT_EQ(error, "kvbench: --token-file " + path + ": must be a file of this user with mode 0600 (chmod 600 it)");
}

// What is not a plain file is refused at once, in one line, and never
// waited on (a FIFO with no writer would block an open for reading).
TEST_F(TokenFile, RefusesWhatIsNotAPlainFileWithoutWaiting) {
    const std::string fifo = dir + "/fifo", to_zero = dir + "/zero", dangling = dir + "/dangling", folder = dir + "/folder";
    // The FIFO already has mode 0600, so a check of the mode alone would let it through; the
    // message expected below is about its kind.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", to_zero.c_str()), 0);
    ASSERT_EQ(symlink((dir + "/nothing").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string not_plain = ": is not a plain file (a FIFO, a device or a folder); name a file, or a new name to make one";
    const std::string link = ": is a symbolic link; name the token file itself";
    // A link is reported as a link whatever lies behind it: /dev/zero itself gets the plain-file
    // message, while the link to it gets the link message. The dangling one has no target to look
    // at, so the answer must come from the link itself.
    for (const auto& [named, why] : std::vector<std::pair<std::string, std::string>>{
             {fifo, not_plain}, {"/dev/zero", not_plain}, {folder, not_plain}, {to_zero, link}, {dangling, link}}) {
        EXPECT_FALSE(token_from_file(named, error)) << named;
        EXPECT_EQ(error, "kvbench: --token-file " + named + why);
    }
    // Nothing was made behind the dangling link.
    EXPECT_NE(access((dir + "/nothing").c_str(), F_OK), 0);
    // TearDown removes only path and then needs the directory empty, so these entries go here. The
    // folder needs rmdir, as unlink does not remove directories.
    for (const std::string& p : {fifo, to_zero, dangling}) unlink(p.c_str());
    rmdir(folder.c_str());
}

TEST_F(TokenFile, RefusesAFileWithoutAToken) {
    {
        // The inner scope closes the stream, which puts the text on disk before token_from_file
        // reads it.
        std::ofstream f(path);
        f << "secret\n";
    }
    // With the mode correct, the refusal can only come from the content; otherwise the permission
    // message could hide it.
    chmod(path.c_str(), 0600);
    EXPECT_FALSE(token_from_file(path, error));
    EXPECT_NE(error.find("holds no token"), std::string::npos) << error;
}

struct message_case {
    const char* text;
    const char* error; // nullptr: accepted
};

class CommandMessage : public ::testing::TestWithParam<message_case> {};

// An accepted row prints the parser's error if it fails. A refused row must match the whole
// reason, so rewording a message in the parser means changing its row here.
TEST_P(CommandMessage, IsAcceptedOrRefusedWithItsReason) {
    std::string error;
    const std::optional<page_command> c = parse_command(GetParam().text, error);
    if (GetParam().error == nullptr) {
        EXPECT_TRUE(c) << GetParam().text << ": " << error;
    } else {
        EXPECT_FALSE(c) << GetParam().text;
        EXPECT_EQ(error, GetParam().error) << GetParam().text;
    }
}

// Rows sit on the edges: board 7 passes while 8, -1 and the string "0" fail; 65536 is one past 16
// bits; the refused id has 33 characters. Durations need a unit and no leading space, and 25h is
// too long. Only the form of the message is judged here; whether a board has the key or takes the
// value is tested with the routes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandMessage,
    ::testing::Values(
        message_case{R"({"cmd":"board","board":7})", nullptr}, message_case{R"({"cmd":"key","key":"a"})", nullptr},
        message_case{R"({"cmd":"toggle","key":"2","id":"p1"})", nullptr},
        message_case{R"({"cmd":"set","key":"9","value":4095})", nullptr}, message_case{R"({"cmd":"silence"})", nullptr},
        message_case{R"({"cmd":"sweep","dwell":"250ms","pause":"1s"})", nullptr}, message_case{R"({"cmd":"stop"})", nullptr},
        message_case{R"({"cmd":"board","board":8})", "bad \"board\""},
        message_case{R"({"cmd":"board","board":-1})", "bad \"board\""},
        message_case{R"({"cmd":"board","board":"0"})", "bad \"board\""},
        message_case{R"({"cmd":"board"})", "\"board\" needs a \"board\" (0-7)"},
        message_case{R"({"cmd":"key","key":"10"})", "bad \"key\""}, message_case{R"({"cmd":"key","key":"!"})", "bad \"key\""},
        message_case{R"({"cmd":"key"})", "\"key\" needs a \"key\""},
        message_case{R"({"cmd":"set","key":"7"})", "\"set\" needs a \"value\""},
        message_case{R"({"cmd":"set","key":"7","value":65536})", "bad \"value\""},
        message_case{R"({"cmd":"set","key":"7","value":1.5})", "bad \"value\""},
        message_case{R"({"cmd":"toggle","key":"2","value":1})", "\"value\" is no field of \"toggle\""},
        message_case{R"({"cmd":"silence","board":0})", "\"board\" is no field of \"silence\""},
        message_case{R"({"cmd":"sweep","dwell":"forever"})", "bad \"dwell\""},
        message_case{R"({"cmd":"sweep","dwell":"0s","pause":"0ms"})", nullptr},
        message_case{R"({"cmd":"sweep","pause":"1.5"})", "bad \"pause\""},
        message_case{R"({"cmd":"sweep","pause":"25h"})", "bad \"pause\""},
        message_case{R"({"cmd":"sweep","pause":" 1s"})", "bad \"pause\""},
        message_case{R"({"cmd":"reboot"})", "unknown command \"reboot\""}, message_case{R"({"key":"3"})", "no \"cmd\""},
        message_case{R"(["cmd","silence"])", "not a JSON object"}, message_case{R"({"cmd":"silence")", "not a JSON object"},
        message_case{"", "not a JSON object"},
        message_case{R"({"cmd":"key","key":"3","id":"123456789012345678901234567890123"})", "bad \"id\""}),
    [](const ::testing::TestParamInfo<message_case>& i) {
        // Several messages differ only in their punctuation: the index keeps their names apart.
        std::string n = test::param_name(i.param.text);
        // The cut comes before the index is put in front, so shortening can never remove the part
        // that makes the name unique.
        if (n.size() > 40) n.resize(40);
        // Test names within a suite must differ. Padding gives 03_ and 12_, which keeps a sorted
        // listing in row order for up to 100 rows.
        return (i.index < 10 ? "0" : "") + std::to_string(i.index) + "_" + n;
    });

TEST(CommandMessage, LongerThanTheLimitIsRefusedUnread) {
    // The filler alone fills the limit and the JSON around it adds 25 bytes, so the message is
    // over it. The text is otherwise well-formed JSON, but its id is far too long as well: getting
    // the length message and not "bad id" shows that the size is checked first.
    std::string text = R"({"cmd":"silence","id":")" + std::string(MAX_MESSAGE_BYTES, 'x') + "\"}";
    std::string error;
    EXPECT_FALSE(parse_command(text, error));
    EXPECT_EQ(error, "message longer than 1024 bytes");
}

// Lower case "i" comes back as 'I', so code that uses the parsed key has to compare against
// capitals.
TEST(CommandMessage, KeysAreTakenUpperCase) {
    std::string error;
    const std::optional<page_command> c = parse_command(R"({"cmd":"key","key":"i"})", error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->key, 'I');
}

// As the command line reads --dwell and --pause: 0s is no pause, not the default.
TEST(CommandMessage, ASweepsDurationsAreReadAsTheCommandLineReadsThem) {
    std::string error;
    const std::optional<page_command> zero = parse_command(R"({"cmd":"sweep","pause":"0s","dwell":"100ms"})", error);
    ASSERT_TRUE(zero) << error;
    EXPECT_EQ(zero->pause_ns, 0u);
    // Durations are held in nanoseconds: 100 ms times 1,000,000 is 100'000'000.
    EXPECT_EQ(zero->dwell_ns, 100'000'000u);
    // With both fields absent each takes the default, which is how a missing pause stays distinct
    // from a pause of 0.
    const std::optional<page_command> plain = parse_command(R"({"cmd":"sweep"})", error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->pause_ns, SWEEP_DEFAULT_NS);
    EXPECT_EQ(plain->dwell_ns, SWEEP_DEFAULT_NS);
}

// An extra field is refused, so a command cannot ride along with the token. Only the message's
// shape is judged: "abc" is accepted although new_token makes 32 digits, and matching it against
// the real token is a separate step.
TEST(Hello, CarriesOnlyTheToken) {
    EXPECT_EQ(parse_hello(R"({"token":"abc"})"), std::optional<std::string>("abc"));
    EXPECT_FALSE(parse_hello(R"({"token":"abc","cmd":"silence"})"));
    EXPECT_FALSE(parse_hello(R"({"token":1})"));
    EXPECT_FALSE(parse_hello("token=abc"));
}

// Spaces between the JSON parts make no difference, so the text is parsed and not compared byte by
// byte. An extra field, a value that is no string, or the right word under another name makes it
// something other than a ping.
TEST(Heartbeat, IsOnlyTheExactPing) {
    EXPECT_TRUE(is_ping(R"({"type":"ping"})"));
    EXPECT_TRUE(is_ping(R"( { "type" : "ping" } )"));
    EXPECT_FALSE(is_ping(R"({"type":"ping","cmd":"silence"})"));
    EXPECT_FALSE(is_ping(R"({"type":1})"));
    EXPECT_FALSE(is_ping(R"({"cmd":"ping"})"));
    EXPECT_FALSE(is_ping("ping"));
}

TEST(ServeAddress, PortWithAnOptionalAddressOrName) {
    struct address_case {
        const char* text;
        const char* host; // nullptr: refused
        int port;
    };
    // A bare port means the loopback address 127.0.0.1. Leading zeros are decimal, so 0080 is 80,
    // and 65536 is one past the highest port. An IPv6 address needs brackets, since in ::1:80 the
    // port could not be told from the address, and brackets take nothing else, so [localhost]:80
    // is refused. 1.2.3 is not passed off as a host name either.
    for (const address_case& c : std::vector<address_case>{
             {"8123", "127.0.0.1", 8123}, {"0", "127.0.0.1", 0}, {"0.0.0.0:80", "0.0.0.0", 80},
             {"[::1]:0", "::1", 0}, {"[::]:8123", "::", 8123}, {"localhost:0", "localhost", 0},
             {"bench-pi.local:80", "bench-pi.local", 80}, {"0080", "127.0.0.1", 80},
             {"", nullptr, 0}, {"65536", nullptr, 0}, {"x", nullptr, 0}, {"1.2.3:80", nullptr, 0},
             {"127.0.0.1:", nullptr, 0}, {":80", nullptr, 0}, {"-1", nullptr, 0}, {"123456", nullptr, 0},
             {"::1:80", nullptr, 0}, {"[::1]", nullptr, 0}, {"[::1]80", nullptr, 0}, {"[localhost]:80", nullptr, 0},
             {"local_host:80", nullptr, 0}, {"80x", nullptr, 0}, {" 80", nullptr, 0}, {"+80", nullptr, 0}}) {
        const std::optional<serve_address> a = parse_serve_address(c.text);
        if (c.host == nullptr) {
            EXPECT_FALSE(a) << c.text;
            continue;
        }
        // Stops the test at the first row wrongly refused, because the lines below dereference the
        // result.
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->address, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
    }
}

TEST(Qr, DrawsTheSymbolWithItsQuietZone) {
    const std::string q = qr_text("http://127.0.0.1:8123/#token=0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(q.empty());
    std::vector<std::string> lines;
    // Each line is taken up to its newline and a tail without one is dropped, so the count below
    // also requires the last line to end in a newline.
    for (std::size_t at = 0, nl; (nl = q.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(q.substr(at, nl - at));
    // Version 4 (33 modules) plus four light modules a side, two rows a line.
    const std::size_t size = 33 + 8;
    // 41 module rows at two a line round up to 21 lines; the last line has a module row only in
    // its upper half.
    EXPECT_EQ(lines.size(), (size + 1) / 2);
    const std::string full = "\u2588";
    // The first two lines are quiet zone: all light.
    std::string light;
    // A full block is light in both of its module rows. It takes three bytes in UTF-8, so the
    // offsets below are multiplied by the string's size and not counted in characters.
    for (std::size_t i = 0; i < size; ++i) light += full;
    EXPECT_EQ(lines[0], light);
    EXPECT_EQ(lines[1], light);
    // Line 2 holds module rows 4 and 5, the finder pattern's top: its edge
    // dark in both (a blank), the inside of row 5 light (a lower half block).
    const std::string lower = "\u2584";
    EXPECT_EQ(lines[2].substr(0, 4 * full.size()), full + full + full + full);
    // Skips the four quiet modules (12 bytes) and takes 17 bytes: a blank, five half blocks of
    // three bytes and a blank, which are the seven modules across a finder pattern.
    EXPECT_EQ(lines[2].substr(4 * full.size(), 2 + 5 * lower.size()), " " + lower + lower + lower + lower + lower + " ");
}

// The id is what tells commands apart in the inbox test; the kind matters only where a stop is
// needed.
page_command labelled(const char* id, page_command::kind what = page_command::kind::key) {
    page_command c;
    c.id = id;
    c.what = what;
    return c;
}

// Two commands sent together with nothing running both run, in order;
// while one runs only the newest waits, and those it replaced are told.
TEST(Inbox, ReplacesACommandOnlyWhileAnotherRuns) {
    std::vector<std::string> dropped;
    // The callback is told of each command that is replaced, and the ids are kept in the order
    // they arrive.
    command_inbox inbox([&](const page_command& c) { dropped.push_back(c.id); });
    inbox.submit(labelled("a"));
    inbox.submit(labelled("b"));
    EXPECT_TRUE(dropped.empty());
    std::optional<page_command> got = inbox.take(); // a runs
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "a");
    // c replaces b, so b is reported as dropped. c is an ordinary key command, and waiting alone
    // does not interrupt the one that runs.
    inbox.submit(labelled("c")); // while a runs: b was waiting behind it
    EXPECT_FALSE(inbox.interrupted());
    // d replaces c in the same way, but as a stop it also raises interrupted(), which the running
    // command's side can poll.
    inbox.submit(labelled("d", page_command::kind::stop));
    EXPECT_TRUE(inbox.interrupted());
    EXPECT_EQ(dropped, (std::vector<std::string>{"b", "c"}));
    got = inbox.take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "d");
    // Taking from an empty inbox returns nothing and also ends d's run. That is why e and f can
    // then both wait without either being dropped.
    EXPECT_FALSE(inbox.take()); // nothing runs now
    inbox.submit(labelled("e"));
    inbox.submit(labelled("f"));
    EXPECT_EQ(dropped.size(), 2u);
    EXPECT_EQ(inbox.take()->id, "e");
}

// The endpoints without a server: each row's answer to good and bad input,
// checked against the board shown.
TEST(Routes, AnswerOrRefuseWithTheirReason) {
    // Nothing is taken until all rows are done, so no command counts as running and no accepted
    // one replaces another. That is what lets the final check find all four.
    command_inbox inbox(nullptr);
    api_backend backend(inbox, [](int b) { return "sheet " + std::to_string(b); }, {});
    board_view menu;
    backend.set_state(menu);
    struct route_case {
        verb method;
        const char* path;
        const char* query;
        const char* body;
        int board; // the board shown, -1 the menu
        int status;
        const char* answer; // a part of the body
    };
    // 400 is for input that cannot be read and 409 for a good command that does not fit what is
    // shown. A value of 999 parses, but Tank Speed takes at most 15, so it gets 409, while 15 gets
    // 202. In the menu a key picks a board, so 3 is accepted and 9 is not. Backslashes in the
    // expected parts are literal, because the body is JSON and escapes its quotes.
    const std::vector<route_case> cases = {
        {verb::get, "/api/wiring", "board=7", "", -1, 200, R"("board":7)"},
        {verb::get, "/api/wiring", "board=%37", "", -1, 200, R"("sheet":"sheet 7")"},
        {verb::get, "/api/wiring", "board=07", "", -1, 200, R"("board":7)"},
        {verb::get, "/api/wiring", "board=7x", "", -1, 400, R"(board=0-7, not \"7x\")"},
        {verb::get, "/api/wiring", "board=abc", "", -1, 400, "board=0-7"},
        {verb::get, "/api/wiring", "board=1junk", "", -1, 400, "board=0-7"},
        {verb::get, "/api/wiring", "board=8", "", -1, 400, "board=0-7"},
        {verb::get, "/api/wiring", "board=-1", "", -1, 400, "board=0-7"},
        {verb::get, "/api/wiring", "board=+7", "", -1, 400, "board=0-7"},
        {verb::get, "/api/wiring", "board=%2", "", -1, 400, "malformed %-escape"},
        {verb::get, "/api/wiring", "board=%zz", "", -1, 400, "malformed %-escape"},
        {verb::get, "/api/wiring", "board=1&board=2", "", -1, 400, "given twice"},
        {verb::get, "/api/wiring", "board=1&x=2", "", -1, 400, R"(\"x\" is no field)"},
        {verb::get, "/api/wiring", "", "", -1, 400, "board=0-7"},
        {verb::get, "/api/state", "", "", -1, 200, R"("type":"state")"},
        {verb::get, "/api/state", "since=3", "", -1, 400, "no field"},
        {verb::get, "/api/boards", "", "", -1, 200, "Tread Storm"},
        {verb::get, "/api/spectrogram.png", "", "", -1, 404, "no listened sweep"},
        {verb::post, "/api/command", "", R"({"cmd":"board","board":0})", -1, 202, R"("accepted":true)"},
        {verb::post, "/api/command", "", R"({"cmd":"toggle","key":"2"})", -1, 409, "pick a board first"},
        {verb::post, "/api/command", "", R"({"cmd":"key","key":"9"})", -1, 409, "no board 9 (0-7)"},
        {verb::post, "/api/command", "", R"({"cmd":"key","key":"3"})", -1, 202, R"("accepted":true)"},
        {verb::post, "/api/command", "", R"({"cmd":"set","key":"7","value":999,"id":"v"})", 0, 409,
         R"({"error":"Tank Speed takes at most 15","id":"v"})"},
        {verb::post, "/api/command", "", R"({"cmd":"key","key":"7"})", 0, 409, "Tank Speed takes a value (0-15)"},
        {verb::post, "/api/command", "", R"({"cmd":"toggle","key":"Z"})", 0, 409, "no sound Z on Tread Storm"},
        {verb::post, "/api/command", "", R"({"cmd":"set","key":"7","value":15})", 0, 202, R"("accepted":true)"},
        {verb::post, "/api/command", "", R"({"cmd":"sweep","pause":"0s"})", 0, 202, R"("accepted":true)"},
        {verb::post, "/api/command", "", R"({"cmd":"sweep","pause":"0"})", 0, 400, R"(bad \"pause\")"},
        {verb::post, "/api/command", "", R"({"cmd":"set","key":"7",)", 0, 400, "not a JSON object"},
        {verb::post, "/api/command", "", R"({"cmd":"stop"})", 0, 409, "no sweep is running"},
        {verb::post, "/api/command", "cmd=silence", R"({"cmd":"silence"})", 0, 400, "no field"},
    };
    for (const route_case& c : cases) {
        // The state is set afresh for each row, since the same command can be accepted on a board
        // and refused in the menu.
        board_view v;
        v.board = c.board;
        backend.set_state(v);
        std::string allow;
        const route* r = find_route(c.method, c.path, allow);
        ASSERT_NE(r, nullptr) << c.path;
        api_request q;
        q.method = c.method;
        q.path = c.path;
        q.query = c.query;
        q.body = c.body;
        // The handler is called directly with a request that carries no token, so these rows test
        // only what each endpoint answers.
        const api_reply a = r->handle(backend, q);
        EXPECT_EQ(a.status, c.status) << c.path << "?" << c.query << " " << c.body << ": " << a.body;
        EXPECT_NE(a.body.find(c.answer), std::string::npos) << c.path << "?" << c.query << " " << c.body << ": " << a.body;
    }
    // Only the accepted commands reached the inbox, in order.
    std::vector<page_command::kind> got;
    while (const std::optional<page_command> c = inbox.take()) got.push_back(c->what);
    using k = page_command::kind;
    // The four are board 0, key 3, set 7 to 15 and the sweep. A command that was answered with a
    // refusal but still submitted would show up here as an extra entry.
    EXPECT_EQ(got, (std::vector<k>{k::board, k::key, k::set, k::sweep}));
}

TEST(Routes, EveryPathHasItsMethodsAndTheFaviconIsNoError) {
    std::string allow;
    // A known path asked with the wrong method gives no route but lists the methods it has in
    // allow, while an unknown path leaves allow empty. A caller can tell the two apart by that
    // string.
    EXPECT_EQ(find_route(verb::get, "/api/command", allow), nullptr);
    EXPECT_EQ(allow, "POST");
    EXPECT_EQ(find_route(verb::post, "/", allow), nullptr);
    EXPECT_EQ(allow, "GET, HEAD");
    EXPECT_EQ(find_route(verb::get, "/api/nothing", allow), nullptr);
    // allow still held "GET, HEAD" from the call before, so this also checks that find_route
    // clears it.
    EXPECT_EQ(allow, "");
    const route* page = find_route(verb::get, "/app.js", allow);
    ASSERT_NE(page, nullptr);
    // The page's script is marked as needing no token, while the state endpoint is marked as
    // needing one.
    EXPECT_FALSE(page->token);
    EXPECT_TRUE(find_route(verb::get, "/api/state", allow)->token);
    const route* icon = find_route(verb::get, "/favicon.ico", allow);
    ASSERT_NE(icon, nullptr);
    command_inbox inbox(nullptr);
    // There is no sheet function here, so the icon has to be answered without one.
    api_backend backend(inbox, nullptr, {});
    api_request q;
    q.path = "/favicon.ico";
    const api_reply a = icon->handle(backend, q);
    // Either an icon or an empty "no content" answer will do; what matters is that a browser
    // asking for it by itself gets no error.
    EXPECT_TRUE(a.status == 200 || a.status == 204) << a.status;
    EXPECT_TRUE(command_route().command);
    EXPECT_EQ(command_route().path, "/api/command");
}

} // namespace
} // namespace kv
