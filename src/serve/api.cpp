// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/api.h"

#include <array>
#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "catalog/wiring.h"
#include "exerciser/operator_keys.h"
#include "exerciser/script.h"

namespace kv {

namespace {

using json = nlohmann::json;

// Turns JSON messages into checked commands, and boards, state and steps into JSON text or script
// lines. A command meets two checks: parse_command tests the message by itself, without knowing
// which board is shown, and command_refusal tests the parsed command against a given board and its
// sounds. Bad JSON comes back from the parser as a discarded value instead of an exception, and a
// value's type is tested before it is read. The functions keep no state between calls; what they
// share is the boards table, which bounds the incoming numbers and supplies the outgoing list.
struct command_name {
    const char* word;
    page_command::kind what;
};
// The size must match the number of rows: a row left over would hold a null word, and
// parse_command compares each word with a std::string.
constexpr std::array<command_name, 7> COMMANDS{{
    {"board", page_command::kind::board},
    {"key", page_command::kind::key},
    {"toggle", page_command::kind::toggle},
    {"set", page_command::kind::set},
    {"silence", page_command::kind::silence},
    {"sweep", page_command::kind::sweep},
    {"stop", page_command::kind::stop},
}};

// A key field: one character, '0'-'9' or a letter (either case), taken upper case.
bool take_key(const json& j, char& out) {
    // get_ref throws on a value of another type, so the type is tested first. `out` is written
    // only on success.
    if (!j.is_string()) return false;
    const std::string& s = j.get_ref<const std::string&>();
    if (s.size() != 1) return false;
    const char c = to_upper(s[0]);
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    out = c;
    return true;
}

// Takes a duration only as text, so a bare JSON number is refused. On failure `out` keeps what it
// held, which for a page_command is the sweep default.
bool take_duration(const json& j, std::uint64_t& out) {
    if (!j.is_string()) return false;
    const std::optional<std::uint64_t> ns = parse_duration(j.get_ref<const std::string&>());
    if (!ns) return false;
    out = *ns;
    return true;
}

const char* kind_name(action a) {
    switch (a) {
    case ACT_SET: return "value";
    case ACT_TOGGLE: return "toggle";
    case ACT_PULSE: return "pulse";
    case ACT_BURST: return "burst";
    }
    return "value";
}

// Times leave the program as seconds with a fraction: 1500000000 ns becomes 1.5.
double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

} // namespace

std::optional<page_command> parse_command(std::string_view text, std::string& error) {
    // Tested before parsing, so the parser never works on more than the limit.
    if (text.size() > MAX_MESSAGE_BYTES) {
        error = "message longer than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes";
        return std::nullopt;
    }
    // The last argument turns exceptions off; a syntax error then yields a discarded value.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    const auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) {
        error = "no \"cmd\"";
        return std::nullopt;
    }
    page_command c;
    const std::string& word = cmd->get_ref<const std::string&>();
    bool known = false;
    for (const command_name& n : COMMANDS)
        if (word == n.word) {
            c.what = n.what;
            known = true;
        }
    if (!known) {
        error = "unknown command \"" + word.substr(0, 16) + "\"";
        return std::nullopt;
    }
    // Every field must belong to the command, so a misspelt one is reported and not silently
    // ignored. "cmd" was read above because c.what decides which fields are allowed, whatever
    // order they come in.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& field = it.key();
        const json& v = it.value();
        bool ok = false;
        if (field == "cmd") {
            ok = true;
        } else if (field == "id") {
            // The limit counts bytes, not characters.
            ok = v.is_string() && v.get_ref<const std::string&>().size() <= 32;
            if (ok) c.id = v.get_ref<const std::string&>();
        } else if (field == "board" && c.what == page_command::kind::board) {
            // is_number_integer refuses 3.0 as well as text. An unsigned number beyond the signed
            // 64-bit range turns negative in the conversion and fails the first comparison.
            ok = v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                 v.get<std::int64_t>() < static_cast<std::int64_t>(boards.size());
            if (ok) c.board = static_cast<int>(v.get<std::int64_t>());
        } else if (field == "key" && (c.what == page_command::kind::key || c.what == page_command::kind::toggle ||
                                      c.what == page_command::kind::set)) {
            ok = take_key(v, c.key);
        } else if (field == "value" && (c.what == page_command::kind::key || c.what == page_command::kind::set)) {
            // This bound only makes the value fit 16 bits; the sound's own maximum is tested in
            // command_refusal. For "key" the value may be missing, since only the board tells
            // whether the sound takes one.
            ok = v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFF;
            if (ok) c.value = static_cast<std::uint16_t>(v.get<std::int64_t>());
        } else if (field == "dwell" && c.what == page_command::kind::sweep) {
            ok = take_duration(v, c.dwell_ns);
        } else if (field == "pause" && c.what == page_command::kind::sweep) {
            ok = take_duration(v, c.pause_ns);
        } else {
            error = "\"" + field.substr(0, 16) + "\" is no field of \"" + word + "\"";
            return std::nullopt;
        }
        if (!ok) {
            error = "bad \"" + field + "\"";
            return std::nullopt;
        }
    }
    const bool keyed = c.what == page_command::kind::key || c.what == page_command::kind::toggle ||
                       c.what == page_command::kind::set;
    // take_key never stores 0, so a key of 0 still means that the field was absent.
    if (keyed && c.key == 0) {
        error = "\"" + word + "\" needs a \"key\"";
        return std::nullopt;
    }
    if (c.what == page_command::kind::set && !c.value) {
        error = "\"set\" needs a \"value\"";
        return std::nullopt;
    }
    // board keeps its default of -1 when the field was absent; a negative number sent by the page
    // has already been refused.
    if (c.what == page_command::kind::board && c.board < 0) {
        error = "\"board\" needs a \"board\" (0-" + std::to_string(boards.size() - 1) + ")";
        return std::nullopt;
    }
    return c;
}

std::optional<std::string> command_refusal(const page_command& c, int board) {
    using k = page_command::kind;
    // These two need no board shown. A board's number was held to the table's range when the
    // command was parsed.
    if (c.what == k::board || c.what == k::stop) return std::nullopt;
    if (board < 0 || board >= static_cast<int>(boards.size())) {
        // At the menu a key picks a board, so its index is held against the number of boards, not
        // of sounds. Other commands are told to pick a board first.
        if (c.what == k::key && key_to_index(static_cast<std::uint16_t>(c.key)) < boards.size()) return std::nullopt;
        if (c.what == k::key) return std::string("no board ") + c.key + " (0-" + std::to_string(boards.size() - 1) + ")";
        return std::string("pick a board first");
    }
    // Must come before the sound lookup, or 'I' would be taken for a sound's key.
    if (c.what == k::silence || c.what == k::sweep || (c.what == k::key && c.key == 'I')) return std::nullopt;
    const board_rec& b = boards[static_cast<std::size_t>(board)];
    const std::uint16_t n = key_to_index(static_cast<std::uint16_t>(c.key));
    if (n >= b.count) return std::string("no sound ") + c.key + " on " + b.name;
    const sound_rec& s = b.sounds[n];
    // A plain key on a value input works as a set and so needs a value as well. On other kinds a
    // value sent with "key" is accepted and not looked at here.
    const bool setting = c.what == k::set || (c.what == k::key && s.kind == ACT_SET);
    if (setting && !c.value) return std::string(s.name) + " takes a value (0-" + std::to_string(s.mask) + ")";
    // The mask serves as the highest value: with a mask of 15, 15 passes and 16 is refused.
    if (setting && *c.value > s.mask) return std::string(s.name) + " takes at most " + std::to_string(s.mask);
    return std::nullopt;
}

std::optional<std::string> parse_hello(std::string_view text) {
    if (text.size() > MAX_MESSAGE_BYTES) return std::nullopt;
    const json j = json::parse(text, nullptr, false);
    // The token must be the only field. It is only taken out here, not compared with anything.
    if (j.is_discarded() || !j.is_object() || j.size() != 1) return std::nullopt;
    const auto t = j.find("token");
    if (t == j.end() || !t->is_string()) return std::nullopt;
    return t->get<std::string>();
}

bool is_ping(std::string_view text) {
    if (text.size() > MAX_MESSAGE_BYTES) return false;
    const json j = json::parse(text, nullptr, false);
    // A discarded value is not an object, so bad JSON ends here too.
    if (!j.is_object() || j.size() != 1) return false;
    const auto t = j.find("type");
    return t != j.end() && t->is_string() && t->get_ref<const std::string&>() == "ping";
}

std::string boards_json() {
    json list = json::array();
    for (std::size_t b = 0; b < boards.size(); ++b) {
        json sounds = json::array();
        for (std::uint16_t i = 0; i < boards[b].count; ++i) {
            const sound_rec& s = boards[b].sounds[i];
            // With a hold of 3, fire_ms is hold_ms(8) for a burst, hold_ms(3) for a pulse and 0
            // for the other kinds.
            sounds.push_back({{"key", std::string(1, index_label(i))},
                              {"name", s.name},
                              {"kind", kind_name(s.kind)},
                              {"max", s.mask},
                              {"hold_ms", hold_ms(s.hold)},
                              // How long a fire keeps it on: a burst's four edges a unit apart, then its hold.
                              {"fire_ms", s.kind == ACT_BURST ? hold_ms(5u + s.hold) : s.kind == ACT_PULSE ? hold_ms(s.hold) : 0.0}});
        }
        list.push_back({{"board", b}, {"name", boards[b].name}, {"sounds", sounds}});
    }
    return json{{"boards", list}}.dump();
}

std::string state_json(const board_view& v) {
    json j{{"type", "state"}};
    // At the menu the field is still sent, as null, so a reader always finds it.
    j["board"] = v.board >= 0 ? json(v.board) : json(nullptr);
    j["values"] = v.values;
    j["lines"] = v.lines;
    j["busy"] = v.busy;
    j["sweeping"] = v.sweeping;
    return j.dump();
}

std::string step_json(const step_record& r, const std::string& id) {
    json j{{"type", "step"}};
    // What does not apply is left out and not sent as null: an empty id, a negative board, the key
    // and name of a step without a sound, and times that were not recorded.
    if (!id.empty()) j["id"] = id;
    if (r.board >= 0) j["board"] = r.board;
    if (r.sound) {
        j["key"] = std::string(1, r.key);
        j["sound"] = r.sound_name;
    }
    j["action"] = step_action_name(r.action);
    // A wait carries its length, an init neither length nor value, and other actions their value.
    if (r.action == step_action::wait) j["length"] = seconds(r.wait_ns);
    else if (r.action != step_action::init) j["value"] = r.value;
    // A step that recorded no first write is dated by its start.
    j["t"] = seconds(r.t_first_write_ns.value_or(r.t_start_ns));
    if (r.t_on_ns) j["on"] = seconds(*r.t_on_ns);
    if (r.t_off_ns) j["off"] = seconds(*r.t_off_ns);
    j["end"] = seconds(r.t_end_ns);
    return j.dump();
}

std::string script_line(const step_record& r, bool picked) {
    const std::string key = r.sound ? std::string(1, r.key) : "";
    switch (r.action) {
    // Both a board's pick and a reset arrive as init, so only `picked` tells them apart: a pick of
    // board 2 gives "board 2", a reset gives "init".
    case step_action::init: return picked ? "board " + std::to_string(r.board) : "init";
    case step_action::wait: return "wait " + format_duration(r.wait_ns);
    case step_action::toggle: return "toggle " + key;
    // Both kinds are started by the same script word; the sound itself decides which of the two
    // runs.
    case step_action::pulse:
    case step_action::burst: return "fire " + key;
    case step_action::set: return "set " + key + " " + std::to_string(r.value);
    }
    return "# ?";
}

std::string refusal_json(const std::string& id, const std::string& why) {
    json j{{"type", "refused"}, {"why", why}};
    if (!id.empty()) j["id"] = id;
    return j.dump();
}

} // namespace kv
