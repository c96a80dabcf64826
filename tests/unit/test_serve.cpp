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
#include "serve/token.h"
#include "support/param_name.h"

namespace kv {
namespace {

TEST(Token, Is128RandomBitsInHex) {
    const std::optional<std::string> a = new_token(), b = new_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(Token, ComparesWholeTokens) {
    EXPECT_TRUE(token_equal("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(token_equal("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdee"));
    EXPECT_FALSE(token_equal("1123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(token_equal("0123456789abcdef", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(token_equal("", "0123456789abcdef0123456789abcdef"));
}

class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-token-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/token";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path, error;
};

TEST_F(TokenFile, IsMadeWithMode0600AndKept) {
    const std::optional<std::string> made = token_from_file(path, error);
    ASSERT_TRUE(made) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::optional<std::string> again = token_from_file(path, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *made);
}

TEST_F(TokenFile, RefusesAFileOthersCanRead) {
    ASSERT_TRUE(token_from_file(path, error));
    chmod(path.c_str(), 0644);
    EXPECT_FALSE(token_from_file(path, error));
    EXPECT_EQ(error, "kvbench: --token-file " + path + ": must be a file of this user with mode 0600 (chmod 600 it)");
}

TEST_F(TokenFile, RefusesAFileWithoutAToken) {
    {
        std::ofstream f(path);
        f << "secret\n";
    }
    chmod(path.c_str(), 0600);
    EXPECT_FALSE(token_from_file(path, error));
    EXPECT_NE(error.find("holds no token"), std::string::npos) << error;
}

struct message_case {
    const char* text;
    const char* error; // nullptr: accepted
};

class CommandMessage : public ::testing::TestWithParam<message_case> {};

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
        message_case{R"({"cmd":"reboot"})", "unknown command \"reboot\""}, message_case{R"({"key":"3"})", "no \"cmd\""},
        message_case{R"(["cmd","silence"])", "not a JSON object"}, message_case{R"({"cmd":"silence")", "not a JSON object"},
        message_case{"", "not a JSON object"},
        message_case{R"({"cmd":"key","key":"3","id":"123456789012345678901234567890123"})", "bad \"id\""}),
    [](const ::testing::TestParamInfo<message_case>& i) {
        // Several messages differ only in their punctuation: the index keeps their names apart.
        std::string n = test::param_name(i.param.text);
        if (n.size() > 40) n.resize(40);
        return (i.index < 10 ? "0" : "") + std::to_string(i.index) + "_" + n;
    });

TEST(CommandMessage, LongerThanTheLimitIsRefusedUnread) {
    std::string text = R"({"cmd":"silence","id":")" + std::string(MAX_MESSAGE_BYTES, 'x') + "\"}";
    std::string error;
    EXPECT_FALSE(parse_command(text, error));
    EXPECT_EQ(error, "message longer than 1024 bytes");
}

TEST(CommandMessage, KeysAreTakenUpperCase) {
    std::string error;
    const std::optional<page_command> c = parse_command(R"({"cmd":"key","key":"i"})", error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->key, 'I');
}

TEST(Hello, CarriesOnlyTheToken) {
    EXPECT_EQ(parse_hello(R"({"token":"abc"})"), std::optional<std::string>("abc"));
    EXPECT_FALSE(parse_hello(R"({"token":"abc","cmd":"silence"})"));
    EXPECT_FALSE(parse_hello(R"({"token":1})"));
    EXPECT_FALSE(parse_hello("token=abc"));
}

TEST(ServeAddress, PortWithOptionalIPv4Address) {
    EXPECT_EQ(parse_serve_address("8123")->address, "127.0.0.1");
    EXPECT_EQ(parse_serve_address("8123")->port, 8123);
    EXPECT_EQ(parse_serve_address("0")->port, 0);
    EXPECT_EQ(parse_serve_address("0.0.0.0:80")->address, "0.0.0.0");
    for (const char* bad : {"", "65536", "x", "localhost:80", "1.2.3:80", "127.0.0.1:", ":80", "-1", "123456"})
        EXPECT_FALSE(parse_serve_address(bad)) << bad;
}

TEST(Qr, DrawsTheSymbolWithItsQuietZone) {
    const std::string q = qr_text("http://127.0.0.1:8123/#token=0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(q.empty());
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = q.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(q.substr(at, nl - at));
    // Version 4 (33 modules) plus four light modules a side, two rows a line.
    const std::size_t size = 33 + 8;
    EXPECT_EQ(lines.size(), (size + 1) / 2);
    const std::string full = "\u2588";
    // The first two lines are quiet zone: all light.
    std::string light;
    for (std::size_t i = 0; i < size; ++i) light += full;
    EXPECT_EQ(lines[0], light);
    EXPECT_EQ(lines[1], light);
    // Line 2 holds module rows 4 and 5, the finder pattern's top: its edge
    // dark in both (a blank), the inside of row 5 light (a lower half block).
    const std::string lower = "\u2584";
    EXPECT_EQ(lines[2].substr(0, 4 * full.size()), full + full + full + full);
    EXPECT_EQ(lines[2].substr(4 * full.size(), 2 + 5 * lower.size()), " " + lower + lower + lower + lower + lower + " ");
}

TEST(Inbox, KeepsOnlyTheLastCommandAndTellsTheDroppedOne) {
    std::vector<std::string> dropped;
    command_inbox inbox([&](const page_command& c) { dropped.push_back(c.id); });
    page_command a, b, c;
    a.id = "a";
    b.id = "b";
    c.id = "c";
    a.what = b.what = page_command::kind::key;
    c.what = page_command::kind::stop;
    inbox.submit(a);
    inbox.submit(b);
    EXPECT_FALSE(inbox.interrupted());
    inbox.submit(c);
    EXPECT_TRUE(inbox.interrupted());
    EXPECT_EQ(dropped, (std::vector<std::string>{"a", "b"}));
    const std::optional<page_command> got = inbox.take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "c");
    EXPECT_FALSE(inbox.take());
}

} // namespace
} // namespace kv
