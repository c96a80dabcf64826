// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page's message parser on any bytes: it never crashes, accepts
// nothing over the size limit, and what it accepts is in range and reads
// back the same once written out again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "serve/api.h"
#include "serve/routes.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_api: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// The accepted command as a message again.
std::string written(const kv::page_command& c) {
    using k = kv::page_command::kind;
    static constexpr const char* WORDS[] = {"board", "key", "toggle", "set", "silence", "sweep", "stop"};
    nlohmann::json j{{"cmd", WORDS[static_cast<int>(c.what)]}};
    if (!c.id.empty()) j["id"] = c.id;
    if (c.what == k::board) j["board"] = c.board;
    if (c.key != 0) j["key"] = std::string(1, c.key);
    if (c.value) j["value"] = *c.value;
    if (c.what == k::sweep) {
        j["dwell"] = std::to_string(c.dwell_ns / 1'000'000) + "ms";
        j["pause"] = std::to_string(c.pause_ns / 1'000'000) + "ms";
    }
    return j.dump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kv::parse_hello(text);
    (void)kv::is_ping(text);
    // A query value: decoded, or refused; never longer than what came.
    if (const std::optional<std::string> q = kv::percent_decode(text); q && q->size() > size) fail("decoded longer", text);
    std::string error;
    const std::optional<kv::page_command> c = kv::parse_command(text, error);
    if (!c) {
        if (error.empty()) fail("refused without a reason", text);
        return 0;
    }
    if (size > kv::MAX_MESSAGE_BYTES) fail("accepted over the size limit", text);
    if (c->id.size() > 32) fail("id over 32 bytes", text);
    if (c->what == kv::page_command::kind::board && (c->board < 0 || c->board > 7)) fail("board out of range", text);
    if (c->key != 0 && !((c->key >= '0' && c->key <= '9') || (c->key >= 'A' && c->key <= 'Z'))) fail("bad key", text);
    // Checked against every board and the menu: a reason, or taken.
    for (int b = -1; b < 8; ++b)
        if (const std::optional<std::string> why = kv::command_refusal(*c, b); why && why->empty()) fail("refused without a reason", text);
    // Durations in whole milliseconds read back exactly; finer ones are rounded by the writer above.
    if (c->what == kv::page_command::kind::sweep && (c->dwell_ns % 1'000'000 != 0 || c->pause_ns % 1'000'000 != 0)) return 0;
    const std::string again = written(*c);
    std::string error2;
    const std::optional<kv::page_command> d = kv::parse_command(again, error2);
    if (!d) fail(("written back, refused: " + error2 + ": " + again).c_str(), text);
    if (d->what != c->what || d->board != c->board || d->key != c->key || d->value != c->value || d->id != c->id ||
        d->dwell_ns != c->dwell_ns || d->pause_ns != c->pause_ns)
        fail(("written back, read differently: " + again).c_str(), text);
    return 0;
}
