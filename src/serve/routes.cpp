// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/routes.h"

#include <array>
#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "serve/assets.h"
#include "time/quantity.h"

namespace kv {

namespace {

using json = nlohmann::json;

api_reply json_reply(int status, std::string body) {
    api_reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The query's fields, each one of `names` and given once, decoded; nothing
// with `error` for anything else.
std::optional<std::vector<std::pair<std::string, std::string>>> query_fields(std::string_view query,
                                                                             std::span<const std::string_view> names,
                                                                             std::string& error) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        const std::optional<std::string> name = percent_decode(pair.substr(0, eq));
        const std::optional<std::string> value =
            eq == std::string_view::npos ? std::optional<std::string>("") : percent_decode(pair.substr(eq + 1));
        if (!name || !value) {
            error = "a malformed %-escape in the query";
            return std::nullopt;
        }
        bool known = false;
        for (const std::string_view n : names) known = known || *name == n;
        if (!known) {
            error = "\"" + name->substr(0, 16) + "\" is no field of this request";
            return std::nullopt;
        }
        for (const auto& [n, v] : out)
            if (n == *name) {
                error = "\"" + n + "\" given twice";
                return std::nullopt;
            }
        out.emplace_back(*name, *value);
    }
    return out;
}

api_reply no_query(const api_request& r) {
    std::string error;
    if (!query_fields(r.query, {}, error)) return error_reply(400, error);
    return {};
}

api_reply page_file(api_backend&, const api_request& r) {
    const page_asset* a = find_asset(r.path);
    if (a == nullptr) return error_reply(404, "no such file");
    api_reply out;
    out.type = std::string(a->type);
    out.body = std::string(a->body);
    out.cache = "no-cache";
    return out;
}

// Browsers ask for /favicon.ico whatever the page names: the page's icon, or
// nothing (never a 404 in the page's console).
api_reply favicon(api_backend& b, const api_request& r) {
    for (const char* path : {"/favicon.ico", "/favicon.svg"}) {
        api_request as = r;
        as.path = path;
        if (find_asset(path) != nullptr) return page_file(b, as);
    }
    api_reply none;
    none.status = 204;
    none.cache = "no-cache";
    return none;
}

api_reply boards_list(api_backend&, const api_request& r) {
    if (api_reply q = no_query(r); q.status != 200) return q;
    return json_reply(200, boards_json());
}

api_reply state(api_backend& b, const api_request& r) {
    if (api_reply q = no_query(r); q.status != 200) return q;
    return json_reply(200, b.state_text());
}

api_reply wiring(api_backend& b, const api_request& r) {
    constexpr std::array<std::string_view, 1> NAMES{"board"};
    std::string error;
    const auto fields = query_fields(r.query, NAMES, error);
    if (!fields) return error_reply(400, error);
    const std::string want = "board=0-" + std::to_string(boards.size() - 1);
    if (fields->empty()) return error_reply(400, want);
    const std::optional<std::uint64_t> n = parse_whole(fields->front().second, boards.size() - 1);
    if (!n) return error_reply(400, want + ", not \"" + fields->front().second.substr(0, 16) + "\"");
    const int board = static_cast<int>(*n);
    return json_reply(200, json{{"board", board}, {"sheet", b.wiring(board)}}.dump());
}

api_reply run_tar(api_backend& b, const api_request& r) {
    if (api_reply q = no_query(r); q.status != 200) return q;
    api_reply out;
    out.file = b.record().archive_file();
    if (out.file < 0) return error_reply(500, "the run's archive could not be made (no memory for it)");
    out.type = "application/x-tar";
    out.headers.emplace_back("Content-Disposition", "attachment; filename=\"kvbench-run.tar\"");
    return out;
}

api_reply spectrogram(api_backend& b, const api_request& r) {
    if (api_reply q = no_query(r); q.status != 200) return q;
    api_reply out;
    out.body = b.record().spectrogram();
    if (out.body.empty()) return error_reply(404, "no listened sweep has ended yet");
    out.type = "image/png";
    return out;
}

// Parsed and checked whole, against the board shown, before anything
// reaches the inbox: 202 with the command's id, 400 for a malformed one, 409
// for one the board shown cannot take.
api_reply command(api_backend& b, const api_request& r) {
    if (api_reply q = no_query(r); q.status != 200) return q;
    std::string error;
    std::optional<page_command> c = parse_command(r.body, error);
    if (!c) return error_reply(400, error);
    const board_view shown = b.state();
    std::optional<std::string> why = command_refusal(*c, shown.board);
    if (!why && c->what == page_command::kind::stop && !shown.sweeping) why = "no sweep is running";
    if (why) {
        json j{{"error", *why}};
        if (!c->id.empty()) j["id"] = c->id;
        return json_reply(409, j.dump());
    }
    std::string id = c->id;
    b.inbox().submit(std::move(*c));
    return json_reply(202, json{{"accepted", true}, {"id", id}}.dump());
}

constexpr std::array<route, 8> ROUTES{{
    {verb::get, "/api/boards", true, false, boards_list},
    {verb::get, "/api/state", true, false, state},
    {verb::get, "/api/wiring", true, false, wiring},
    {verb::get, "/api/run.tar", true, false, run_tar},
    {verb::get, "/api/spectrogram.png", true, false, spectrogram},
    {verb::post, "/api/command", true, true, command},
    {verb::get, "/favicon.ico", false, false, favicon},
    {verb::get, "/*", false, false, page_file},
}};

constexpr std::size_t command_row() {
    std::size_t i = 0;
    while (i < ROUTES.size() && !ROUTES[i].command) ++i;
    return i;
}
static_assert(command_row() < ROUTES.size(), "the table has a row for commands");

} // namespace

api_reply error_reply(int status, const std::string& why) { return json_reply(status, json{{"error", why}}.dump()); }

void api_backend::set_state(const board_view& v) {
    std::string text = state_json(v);
    const std::lock_guard<std::mutex> lock(m_);
    view_ = v;
    text_ = std::move(text);
}

std::string api_backend::state_text() {
    const std::lock_guard<std::mutex> lock(m_);
    return text_;
}

board_view api_backend::state() {
    const std::lock_guard<std::mutex> lock(m_);
    return view_;
}

std::span<const route> routes() { return ROUTES; }

const route* find_route(verb method, std::string_view path, std::string& allow) {
    allow.clear();
    const route* found = nullptr;
    // The page's files are under every path the API does not name.
    const bool api = path.starts_with("/api/") || path == "/favicon.ico";
    for (const route& r : ROUTES) {
        if (r.path == "/*" ? api : r.path != path) continue;
        if (!allow.empty()) allow += ", ";
        allow += r.method == verb::get ? "GET, HEAD" : "POST";
        if (r.method == method) found = &r;
    }
    return found;
}

const route& command_route() { return ROUTES[command_row()]; }

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace kv
