// SPDX-License-Identifier: GPL-3.0-or-later
#include "console/keys.h"

#include <array>
#include <utility>

namespace kv {

namespace {

constexpr char ESC = 0x1b;
// Longest sequence kept whole; longer ones end there (nothing real sends them).
constexpr std::size_t MAX_SEQUENCE = 512;

constexpr pc_key scan(int s) { return pc_key{0, static_cast<std::uint8_t>(s)}; }

enum class mod { none, shift, ctrl, alt };

// xterm's modifier parameter: 1 + shift 1, alt 2, ctrl 4, meta 8. Where the
// PC keyboard has several, Alt wins, then Ctrl (its BIOS looks in that order).
mod modifier(int param) {
    if (param <= 1) return mod::none;
    const int m = param - 1;
    if ((m & (2 | 8)) != 0) return mod::alt;
    if ((m & 4) != 0) return mod::ctrl;
    return (m & 1) != 0 ? mod::shift : mod::none;
}

// Scan codes of a cursor key, plain (and shifted) / with Ctrl / with Alt.
struct cursor_key {
    std::uint8_t plain, ctrl, alt;
};
constexpr cursor_key HOME{71, 119, 151}, UP{72, 141, 152}, PGUP{73, 132, 153}, LEFT{75, 115, 155},
    CENTER{76, 143, 0}, RIGHT{77, 116, 157}, END{79, 117, 159}, DOWN{80, 145, 160}, PGDN{81, 118, 161},
    INS{82, 146, 162}, DEL{83, 147, 163};

pc_key cursor(const cursor_key& k, mod m) {
    switch (m) {
    case mod::ctrl: return scan(k.ctrl);
    case mod::alt: return scan(k.alt); // 0 where the PC had none: UNUSED_KEY
    default: return scan(k.plain);
    }
}

// The first scan code of a run of function keys, plain / with Shift / with
// Ctrl / with Alt.
struct function_run {
    int plain, shift, ctrl, alt;
};
// On the PC F11 and F12 came later and have codes of their own.
constexpr function_run F1_F10{59, 84, 94, 104}, F11_F12{133, 135, 137, 139};

constexpr int first_code(const function_run& r, mod m) {
    switch (m) {
    case mod::shift: return r.shift;
    case mod::ctrl: return r.ctrl;
    case mod::alt: return r.alt;
    default: return r.plain;
    }
}

// F1-F12.
constexpr pc_key function_key(int n, mod m) {
    if (n <= 10) return scan(first_code(F1_F10, m) + n - 1);
    return scan(first_code(F11_F12, m) + n - 11);
}

std::optional<pc_key> letter_key(char final, mod m) {
    switch (final) {
    case 'A': return cursor(UP, m);
    case 'B': return cursor(DOWN, m);
    case 'C': return cursor(RIGHT, m);
    case 'D': return cursor(LEFT, m);
    case 'E':
    case 'G': return cursor(CENTER, m); // keypad 5 without NumLock
    case 'F': return cursor(END, m);
    case 'H': return cursor(HOME, m);
    default: return std::nullopt;
    }
}

// `ESC [ n ~` keys (VT220, xterm, the Linux console).
std::optional<pc_key> tilde_key(int n, mod m) {
    switch (n) {
    case 1:
    case 7: return cursor(HOME, m);
    case 2: return cursor(INS, m);
    case 3: return cursor(DEL, m);
    case 4:
    case 8: return cursor(END, m);
    case 5: return cursor(PGUP, m);
    case 6: return cursor(PGDN, m);
    default: break;
    }
    if (n >= 11 && n <= 15) return function_key(n - 10, m);
    if (n >= 17 && n <= 21) return function_key(n - 11, m);
    if (n == 23 || n == 24) return function_key(n - 12, m);
    // F13-F20 of the Linux console and rxvt: Shift with F3-F10.
    constexpr std::array<int, 8> shifted{25, 26, 28, 29, 31, 32, 33, 34};
    for (std::size_t i = 0; i < shifted.size(); ++i)
        if (n == shifted[i]) return function_key(static_cast<int>(i) + 3, mod::shift);
    return std::nullopt;
}

// The keypad in application mode: ESC O and a letter.
std::optional<pc_key> keypad_key(char c) {
    if (c >= 'p' && c <= 'y') return pc_key{static_cast<std::uint8_t>('0' + (c - 'p')), 0};
    switch (c) {
    case 'M': return pc_key{13, 0};
    case 'j': return pc_key{'*', 0};
    case 'k':
    case 'l': return pc_key{'+', 0}; // the VT keypad's comma sits where the PC's plus is
    case 'm': return pc_key{'-', 0};
    case 'n': return pc_key{'.', 0};
    case 'o': return pc_key{'/', 0};
    case 'X': return pc_key{'=', 0};
    case 'I': return pc_key{9, 0};
    // The top row where the terminal description does not make it F1-F4
    // (the Linux console): NumLock gives nothing, then / * -.
    case 'P': return UNUSED_KEY;
    case 'Q': return pc_key{'/', 0};
    case 'R': return pc_key{'*', 0};
    case 'S': return pc_key{'-', 0};
    default: return std::nullopt;
    }
}

// Up to two numeric parameters ("1;5"); false for any other parameter form.
bool parameters(std::string_view p, std::array<int, 2>& out) {
    out = {0, 0};
    std::size_t n = 0;
    for (const char c : p) {
        if (c == ';') {
            if (++n == out.size()) return false;
        } else if (c >= '0' && c <= '9') {
            if (out[n] > 9999) return false;
            out[n] = out[n] * 10 + (c - '0');
        } else {
            return false;
        }
    }
    return true;
}

// The key of a complete standard sequence; nullopt when it is none.
std::optional<pc_key> standard_key(std::string_view seq) {
    const char kind = seq[1];
    const char final = seq.back();
    std::array<int, 2> p{};
    if (kind == '[') {
        if (seq.size() == 4 && seq[2] == '[') { // Linux console F1-F5
            if (final >= 'A' && final <= 'E') return function_key(final - 'A' + 1, mod::none);
            return std::nullopt;
        }
        if (!parameters(seq.substr(2, seq.size() - 3), p)) return std::nullopt;
        const mod m = modifier(p[1]);
        if (final == '~') return tilde_key(p[0], m);
        if (final == 'Z' && p[0] == 0) return scan(15); // Shift+Tab
        if (p[0] > 1) return std::nullopt;              // "ESC [ 2 A" is no key
        if (final >= 'P' && final <= 'S' && p[1] != 0) return function_key(final - 'P' + 1, m);
        return letter_key(final, m);
    }
    if (kind == 'O') {
        if (!parameters(seq.substr(2, seq.size() - 3), p) || p[1] != 0) return std::nullopt;
        // A parameter is the modifier ("ESC O 5 A", "ESC O 2 P").
        const mod m = modifier(p[0]);
        if (p[0] != 0 && final >= 'P' && final <= 'S') return function_key(final - 'P' + 1, m);
        if (const auto k = letter_key(final, m)) return k;
        return keypad_key(final);
    }
    return std::nullopt;
}

bool in(char c, int lo, int hi) { return c >= lo && c <= hi; }

constexpr std::size_t MORE = 0;

// Length of the sequence at the front of `s` (ESC first) by ECMA-48's
// framing; MORE while it is incomplete. A byte that cannot continue it ends
// the sequence before that byte.
std::size_t frame(std::string_view s) {
    if (s.size() < 2) return MORE;
    const char kind = s[1];
    std::size_t i = 2;
    switch (kind) {
    case '[': {
        if (s.size() > 2 && s[2] == '[') return s.size() > 3 ? 4 : MORE;
        while (i < s.size() && in(s[i], 0x30, 0x3f)) ++i;
        while (i < s.size() && in(s[i], 0x20, 0x2f)) ++i;
        if (i == s.size()) return MORE;
        if (!in(s[i], 0x40, 0x7e)) return i;
        // An X10 mouse report: three raw bytes follow "ESC [ M".
        if (s[i] == 'M' && i == 2) return s.size() >= 6 ? 6 : MORE;
        return i + 1;
    }
    case 'O':
        while (i < s.size() && in(s[i], 0x30, 0x3f)) ++i;
        if (i == s.size()) return MORE;
        return in(s[i], 0x40, 0x7e) ? i + 1 : i;
    case 'P': // DCS
    case ']': // OSC
    case '_': // APC
    case '^': // PM
    case 'X': // SOS
        // A string up to ST (ESC \) or, as terminals end OSC, BEL.
        for (; i < s.size(); ++i) {
            if (s[i] == '\a') return i + 1;
            if (s[i] == ESC) {
                if (i + 1 == s.size()) return MORE;
                return s[i + 1] == '\\' ? i + 2 : i;
            }
        }
        return MORE;
    case ESC: return 1; // ESC typed twice: the first is ESC
    default: {
        // Alt with a key: ESC and that key's character, all of it in UTF-8.
        const auto lead = static_cast<unsigned char>(kind);
        const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        for (; i < 1 + len; ++i) {
            if (i == s.size()) return MORE;
            if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
        }
        return i;
    }
    }
}

pc_key plain_key(char c) {
    switch (c) {
    case '\r': return pc_key{13, 0};
    case 0x7f: return pc_key{8, 0}; // Backspace
    case 0: return scan(3);         // Ctrl-@ on a PC keyboard
    default: return pc_key{static_cast<std::uint8_t>(c), 0};
    }
}

constexpr pc_key KEY_CAP_F(int n) { return function_key(n, mod::none); }

// Shifted cursor keys give the plain key's code, as on the PC. The keypad's
// corners (ka1 ...) are not taken: the descriptions name the keypad's digit
// keys with them, which the PC gave as digits.
constexpr std::array<key_cap, 34> KEY_CAPS{{
    {"kcuu1", scan(UP.plain)},   {"kcud1", scan(DOWN.plain)}, {"kcub1", scan(LEFT.plain)},
    {"kcuf1", scan(RIGHT.plain)}, {"khome", scan(HOME.plain)}, {"kend", scan(END.plain)},
    {"kpp", scan(PGUP.plain)},   {"knp", scan(PGDN.plain)},   {"kich1", scan(INS.plain)},
    {"kdch1", scan(DEL.plain)},  {"kent", pc_key{13, 0}},     {"kcbt", scan(15)},
    {"kri", scan(UP.plain)},     {"kind", scan(DOWN.plain)},  {"kLFT", scan(LEFT.plain)},
    {"kRIT", scan(RIGHT.plain)}, {"kHOM", scan(HOME.plain)},  {"kEND", scan(END.plain)},
    {"kPRV", scan(PGUP.plain)},  {"kNXT", scan(PGDN.plain)},  {"kIC", scan(INS.plain)},
    {"kDC", scan(DEL.plain)},
    {"kf1", KEY_CAP_F(1)},   {"kf2", KEY_CAP_F(2)},   {"kf3", KEY_CAP_F(3)},  {"kf4", KEY_CAP_F(4)},
    {"kf5", KEY_CAP_F(5)},   {"kf6", KEY_CAP_F(6)},   {"kf7", KEY_CAP_F(7)},  {"kf8", KEY_CAP_F(8)},
    {"kf9", KEY_CAP_F(9)},   {"kf10", KEY_CAP_F(10)}, {"kf11", KEY_CAP_F(11)}, {"kf12", KEY_CAP_F(12)},
}};

} // namespace

std::span<const key_cap> key_caps() { return KEY_CAPS; }

key_reader::key_reader(std::vector<key_string> table) : table_(std::move(table)) {
    std::erase_if(table_, [](const key_string& t) {
        return t.bytes.size() == 3 && t.bytes[1] == 'O' && t.bytes[2] >= 'j' && t.bytes[2] <= 'y';
    });
}

void key_reader::feed(std::string_view bytes) { buf_.append(bytes); }

std::optional<pc_key> key_reader::next(bool timed_out) {
    if (buf_.empty()) return std::nullopt;
    auto take = [&](std::size_t n, pc_key k) {
        buf_.erase(0, n);
        return k;
    };
    if (buf_[0] != ESC) return take(1, plain_key(buf_[0]));

    const std::string_view s = buf_;
    const key_string* match = nullptr;
    bool longer = false;
    for (const key_string& t : table_) {
        if (s.starts_with(t.bytes)) {
            if (match == nullptr || t.bytes.size() > match->bytes.size()) match = &t;
        } else if (std::string_view(t.bytes).starts_with(s)) {
            longer = true;
        }
    }
    if (longer && !timed_out) return std::nullopt;
    if (match != nullptr) return take(match->bytes.size(), match->key);

    std::size_t n = frame(s);
    if (n == MORE) {
        if (!timed_out && s.size() < MAX_SEQUENCE) return std::nullopt;
        // Cut short: a lone ESC is ESC; the rest of a sequence is one key.
        n = s.size();
        if (n == 1) return take(1, pc_key{27, 0});
        return take(n, UNUSED_KEY);
    }
    if (n == 1) return take(1, pc_key{27, 0});
    const auto k = s[1] == '[' || s[1] == 'O' ? standard_key(s.substr(0, n)) : std::nullopt;
    return take(n, k.value_or(UNUSED_KEY));
}

} // namespace kv
