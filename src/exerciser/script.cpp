// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/script.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "catalog/catalog.h"
#include "exerciser/operator_keys.h"
#include "exerciser/utf8.h"

namespace kv {

namespace {

// The ceiling for a repeat count as written. Zero is refused separately, because a stored count of
// 0 means "until stopped" to the runner.
constexpr std::uint32_t MAX_REPEAT = 1'000'000;
// Script text in a message: a pasted blob must not flood the terminal.
constexpr std::size_t MAX_SHOWN = 40;

// `fault` stands where the text stops making tokens (an open quote), so that
// a fault on an earlier line is still reported first.
enum class tok_kind : std::uint8_t { word, quoted, open, close, end_of_line, fault };

// For a fault the text is the message itself, ready for fail(). For a quoted name it is what stood
// between the quotes, so `""` gives an empty text.
struct token {
    tok_kind kind;
    std::string text;
    int line;
};

// Compares through to_upper, so letter case does not tell names apart. The size check comes first:
// it keeps b[i] in range, and a mere prefix of a name never matches.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_upper(a[i]) != to_upper(b[i])) return false;
    return true;
}

// Script text as the error shows it: a control byte (a binary file, an
// escape sequence, a C1 control) and a byte that is not UTF-8 (a Latin-1
// name) as \xNN, so that it cannot act on the terminal or garble it.
// A long token is cut, on a character boundary, with "..." after it.
std::string shown(std::string_view s) {
    std::string out;
    bool cut = false;
    if (s.size() > MAX_SHOWN) {
        // s[40] exists, as the text is longer than 40 bytes. If it continues a character, n steps
        // back to that character's first byte: with a two-byte character at 39 and 40, n becomes
        // 39 and the whole character is left out.
        std::size_t n = MAX_SHOWN;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        s = s.substr(0, n);
        cut = true;
    }
    while (!s.empty()) {
        const auto u = static_cast<unsigned char>(s[0]);
        const std::size_t n = utf8_length(s);
        // U+0080-U+009F (C2 80-9F) are controls too.
        const bool control = u < 0x20 || u == 0x7F || (n == 2 && u == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0);
        // Only one byte is consumed after a refusal, so reading picks up again at the very next
        // byte. The control C2 85 comes out as \xC2 and then, 85 alone being no character, \x85.
        if (n != 0 && !control) {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
            continue;
        }
        // Backslash, x, two digits and the terminating zero: exactly five bytes, since an unsigned
        // char never needs more than two hex digits.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", u);
        out += hex;
        s.remove_prefix(1);
    }
    if (cut) out += "...";
    return out;
}

// Digits only: a number, whatever its size.
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The value of a string of digits, leading zeros and all; nullopt above `max`.
std::optional<std::uint64_t> digits_value(std::string_view s, std::uint64_t max) { return parse_whole(s, max); }

std::string quote(std::string_view s) { return "'" + shown(s) + "'"; }

// Checks a script in two passes: tokenize() fills toks_, then block() and statement() call each
// other and walk it through pos_, building the steps. board_ follows the board picked so far, so
// that sounds and values are checked against the right list. The first fault fills error_ and
// unwinds everything. The name and the error string belong to the caller and must outlive the
// checker.
class checker {
public:
    checker(std::string_view name, std::string& error) : name_(name), error_(error) {}

    // Has to run once, before block(). The token list it leaves always finishes with an
    // end_of_line, which lets the later pass look at toks_[pos_] after a word without a bounds
    // check.
    void tokenize(std::string_view text) {
        int line = 1;
        std::size_t i = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '\n') {
                // The token carries the number of the line it closes; the increment takes effect
                // for what follows. A comment stops short of its newline, so a commented line
                // still ends here.
                toks_.push_back({tok_kind::end_of_line, {}, line++});
                ++i;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
            } else if (c == '#') {
                while (i < text.size() && text[i] != '\n') ++i;
            } else if (c == '{' || c == '}') {
                toks_.push_back({c == '{' ? tok_kind::open : tok_kind::close, std::string(1, c), line});
                ++i;
            } else if (c == '"') {
                // The search stops at a newline as well, so a name never runs over two lines.
                // After the fault token nothing more is read, because it is no longer clear what
                // stands inside quotes.
                const std::size_t end = text.find_first_of("\"\n", i + 1);
                if (end == std::string_view::npos || text[end] != '"') {
                    toks_.push_back({tok_kind::fault, "a name in quotes has no closing quote", line});
                    break;
                }
                toks_.push_back({tok_kind::quoted, std::string(text.substr(i + 1, end - i - 1)), line});
                i = end + 1;
            } else {
                // A brace, a quote or a '#' ends a word without a blank: `repeat 3{` gives the
                // words repeat and 3 and then an open brace, and `init#x` is just init.
                const std::size_t end = text.find_first_of(" \t\r\n#{}\"", i);
                const std::size_t stop = end == std::string_view::npos ? text.size() : end;
                toks_.push_back({tok_kind::word, std::string(text.substr(i, stop - i)), line});
                i = stop;
            }
        }
        // Added even after a newline or a fault. Its position as the last token, not its kind, is
        // how block() knows the end of the text from the end of a line.
        toks_.push_back({tok_kind::end_of_line, {}, line});
    }

    // Steps up to the matching '}' (inside a block) or the end.
    bool block(std::vector<script_step>& out, bool inner, int open_line) {
        for (;;) {
            const token& t = toks_[pos_];
            if (t.kind == tok_kind::end_of_line) {
                if (pos_ + 1 == toks_.size()) {
                    if (inner) return fail(open_line, "this block has no closing '}'");
                    return true;
                }
                ++pos_;
                continue;
            }
            if (t.kind == tok_kind::fault) return fail(t.line, t.text);
            if (t.kind == tok_kind::close) {
                if (!inner) return fail(t.line, "'}' without a block to close");
                ++pos_;
                return true;
            }
            // No line end is required before a step: one may follow '{' or '}' directly, so
            // `repeat 2 { init }` fits on a line. A stray '{' also gets here and is refused by
            // statement() as not being a word.
            script_step s;
            if (!statement(s)) return false;
            out.push_back(std::move(s));
        }
    }

private:
    // Always false, so a check can report and give up in one return statement. Callers pass that
    // false straight up, which keeps a later message from replacing the first.
    bool fail(int line, const std::string& what) {
        error_ = "kvbench: " + std::string(name_) + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    // The words after the step's name up to the end of its line, a '{' or a
    // '}'; false at a fault among them.
    bool args(std::vector<const token*>& a) {
        while (toks_[pos_].kind == tok_kind::word || toks_[pos_].kind == tok_kind::quoted) a.push_back(&toks_[pos_++]);
        if (toks_[pos_].kind == tok_kind::fault) return fail(toks_[pos_].line, toks_[pos_].text);
        return true;
    }

    bool need_board(int line, const std::string& word) {
        if (board_ >= 0) return true;
        return fail(line, quote(word) + " before any 'board' line");
    }

    // Digits read by value (leading zeros too); false for anything else or above `max`.
    static bool number(const token& t, std::uint32_t max, std::uint32_t& out) {
        // Quoted digits are not a number: they are left to be looked up as a name. No message is
        // set here, as each caller words its own.
        if (t.kind != tok_kind::word || !all_digits(t.text)) return false;
        const std::optional<std::uint64_t> v = digits_value(t.text, max);
        if (!v) return false;
        out = static_cast<std::uint32_t>(*v);
        return true;
    }

    // Bare digits are an index, anything else a name. A name with blanks needs quotes to arrive as
    // one token; should two names match, the lower index wins.
    bool pick_board(const token& t, int& out) {
        if (t.kind == tok_kind::word && all_digits(t.text)) {
            std::uint32_t n = 0;
            if (!number(t, static_cast<std::uint32_t>(boards.size() - 1), n))
                return fail(t.line, "no board " + shown(t.text) + " (boards are 0 to 7)");
            out = static_cast<int>(n);
            return true;
        }
        for (std::size_t b = 0; b < boards.size(); ++b) {
            if (same_text(t.text, boards[b].name)) {
                out = static_cast<int>(b);
                return true;
            }
        }
        return fail(t.line, "no board named \"" + shown(t.text) + "\" (kvbench --list shows them)");
    }

    // Needs a board picked already, as board_ is used as an index at once; statement() calls
    // need_board() first. The highest number taken is the board's count less one, so 8 sounds are
    // 0 to 7.
    bool pick_sound(const token& t, std::uint16_t& out) {
        const board_rec& b = boards[static_cast<std::size_t>(board_)];
        if (t.kind == tok_kind::word && all_digits(t.text)) {
            std::uint32_t n = 0;
            if (!number(t, static_cast<std::uint32_t>(b.count) - 1, n))
                return fail(t.line, "board " + std::to_string(board_) + " (" + b.name + ") has no sound " + shown(t.text));
            out = static_cast<std::uint16_t>(n);
            return true;
        }
        for (std::uint16_t i = 0; i < b.count; ++i) {
            if (same_text(t.text, b.sounds[i].name)) {
                out = i;
                return true;
            }
        }
        return fail(t.line, "board " + std::to_string(board_) + " (" + b.name + ") has no sound named \"" + shown(t.text) + "\"");
    }

    // Digits are tested apart from the range only to give each fault its own message. With a mask
    // of 63, `063` is read as 63, `64` is above the maximum and `-1` is not a value.
    bool value_of(const token& t, const sound_rec& s, std::uint16_t& out) {
        std::uint32_t v = 0;
        if (t.kind != tok_kind::word || !all_digits(t.text)) return fail(t.line, quote(t.text) + " is not a value (digits 0-9)");
        if (!number(t, s.mask, v))
            return fail(t.line, "value " + shown(t.text) + " is above the maximum " + std::to_string(s.mask) + " of \"" + s.name + "\"");
        out = static_cast<std::uint16_t>(v);
        return true;
    }

    // The `usage` text completes the sentence: too few words give "needs ...", too many give
    // "takes only ...", and a step that allows none gives "'init' takes nothing".
    bool arg_count(const std::string& word, int line, const std::vector<const token*>& a, std::size_t lo, std::size_t hi,
                   const char* usage) {
        if (a.size() >= lo && a.size() <= hi) return true;
        return fail(line, quote(word) + (a.size() < lo ? " needs " : hi == 0 ? " takes " : " takes only ") + usage);
    }

    // Reads one step and leaves pos_ on the line end or brace after its words, for block() to deal
    // with. A repeat goes on through its whole body and the closing '}'.
    bool statement(script_step& s) {
        const token& head = toks_[pos_++];
        s.line = head.line;
        if (head.kind != tok_kind::word) return fail(head.line, "a step starts with a word, not " + quote(head.text));
        std::string word;
        // Step names are matched in lower case, so `FIRE` works. Only A to Z are changed, whatever
        // the locale.
        for (const char c : head.text) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // These point into toks_, which must not grow while they are in use; nothing is added to
        // it once tokenize() is done.
        std::vector<const token*> a;
        if (!args(a)) return false;
        if (word == "board") {
            if (!arg_count(word, s.line, a, 1, 1, "a board: its number or its name")) return false;
            s.kind = step_kind::board;
            if (!pick_board(*a[0], s.board)) return false;
            board_ = s.board;
        } else if (word == "fire" || word == "toggle" || word == "set") {
            if (!need_board(s.line, word)) return false;
            s.board = board_;
            if (word == "toggle") {
                s.kind = step_kind::toggle;
                if (!arg_count(word, s.line, a, 1, 1, "a sound: its key or its name")) return false;
                return pick_sound(*a[0], s.sound);
            }
            if (a.empty()) return fail(s.line, quote(word) + " needs a sound: its key or its name");
            if (!pick_sound(*a[0], s.sound)) return false;
            const sound_rec& rec = boards[static_cast<std::size_t>(board_)].sounds[s.sound];
            // `set` wants a value whatever the sound's kind; `fire` wants one only for a sound of
            // kind ACT_SET and refuses one for the others.
            const bool valued = word == "set" || rec.kind == ACT_SET;
            s.kind = word == "set" ? step_kind::set : step_kind::fire;
            if (valued) {
                if (a.size() != 2) {
                    return fail(s.line, a.size() < 2 ? "\"" + std::string(rec.name) + "\" needs a value: " + word + " " +
                                                           shown(a[0]->text) + " N (0 to " + std::to_string(rec.mask) + ")"
                                                     : quote(word) + " takes only a sound and a value");
                }
                return value_of(*a[1], rec, s.value);
            }
            if (a.size() != 1) return fail(s.line, quote(word) + " of \"" + std::string(rec.name) + "\" takes no value");
        } else if (word == "init") {
            if (!arg_count(word, s.line, a, 0, 0, "nothing")) return false;
            if (!need_board(s.line, word)) return false;
            s.kind = step_kind::init;
            s.board = board_;
        } else if (word == "wait") {
            if (!arg_count(word, s.line, a, 1, 1, "a duration, e.g. 500ms or 2s")) return false;
            s.kind = step_kind::wait;
            s.board = board_;
            const std::optional<std::uint64_t> ns = parse_duration(a[0]->text);
            if (!ns) return fail(s.line, quote(a[0]->text) + " is not a duration (e.g. 500ms or 2s, at most 24 hours)");
            s.wait_ns = *ns;
        } else if (word == "repeat") {
            s.kind = step_kind::repeat;
            // `forever`: count 0, until stopped (--loop printed as a script).
            const bool forever = a.size() == 1 && a[0]->kind == tok_kind::word && same_text(a[0]->text, "forever");
            // The order matters: the size test guards a[0], and number() fills s.count before it
            // is compared with 0. `repeat 0` is refused here, so only `forever` leaves the count
            // at 0.
            if (!forever && (a.size() != 1 || !number(*a[0], MAX_REPEAT, s.count) || s.count == 0))
                return fail(s.line, "'repeat' needs a count from 1 to " + std::to_string(MAX_REPEAT) + ", then '{'");
            if (toks_[pos_].kind != tok_kind::open) return fail(s.line, "'repeat' needs '{' after its count, on its line");
            // The checker, the runner and the steps' own destruction all recurse per block.
            if (depth_ == MAX_SCRIPT_DEPTH)
                return fail(s.line, "blocks nest more than " + std::to_string(MAX_SCRIPT_DEPTH) + " deep");
            ++pos_;
            // Kept to compare with the board in force when the body ends. depth_ counts the blocks
            // already open, so 100 nested blocks pass and the 101st is refused.
            const int entry = board_;
            ++depth_;
            const bool body_ok = block(s.body, true, s.line);
            --depth_;
            if (!body_ok) return false;
            // Nothing to do, but done up to a million million times without a stop check in between.
            if (s.body.empty()) return fail(s.line, "this block has no steps");
            if (forever && !script_sends(s.body))
                return fail(s.line, "nothing in this block writes to the board, so it would run for ever doing nothing");
            // Every time through the body must start on the board it was checked for.
            if (board_ != entry && entry < 0)
                return fail(s.line, "this block starts without a board and ends on board " + std::to_string(board_) +
                                        "; put 'board " + std::to_string(board_) + "' before it");
            // For example, after `board 1` a body of `fire 0` and `board 2` would fire on board 2
            // the second time round, though its sound was looked up on board 1.
            if (board_ != entry)
                return fail(s.line, "this block starts on one board and ends on another; end it with 'board " +
                                        std::to_string(entry) + "'");
            return true;
        } else {
            return fail(s.line, "unknown step " + quote(head.text) + " (board, fire, toggle, set, init, wait, repeat)");
        }
        return true;
    }

    std::string_view name_;
    std::string& error_;
    std::vector<token> toks_;
    std::size_t pos_ = 0;
    // -1 until the first `board` step; a wait placed before that step keeps the -1 as its board.
    int board_ = -1;
    int depth_ = 0;
};

} // namespace

std::optional<std::vector<script_step>> parse_script(std::string_view text, std::string_view name, std::string& error) {
    checker c(name, error);
    std::vector<script_step> steps;
    // An editor's byte-order mark is no part of the first step.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    c.tokenize(text);
    // The line number 0 is never shown: it is used only for a block left open, and the outermost
    // level is not one.
    if (!c.block(steps, false, 0)) return std::nullopt;
    return steps;
}

std::optional<std::vector<script_step>> load_script(const std::string& path, std::string& error) {
    const bool from_stdin = path == "-";
    std::FILE* f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    // Also the name handed to parse_script, so a fault in piped text reads "kvbench: stdin:3:
    // ...". It hides the function of the same name in this scope.
    const std::string shown = from_stdin ? "stdin" : path;
    if (f == nullptr) {
        error = "kvbench: " + shown + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    // A short read is the end: a terminal gives Ctrl-D once, and reading on
    // would wait for a second one. A device that never ends (/dev/zero) is
    // stopped at the bound.
    do {
        // The limit is 256 full buffers. A file of exactly that size passes the loop test, and the
        // next read, of 0 bytes, ends it; a longer one is left at most one buffer past the limit,
        // enough for the size check below to refuse it.
        n = std::fread(buf, 1, sizeof buf, f);
        text.append(buf, n);
    } while (n == sizeof buf && text.size() <= MAX_SCRIPT_BYTES);
    // The stream's error flag and errno are both taken before fclose, which ends the stream and
    // may change errno. Standard input is not opened here and so is not closed either.
    const bool bad = std::ferror(f) != 0;
    const int err = errno;
    if (!from_stdin) std::fclose(f);
    if (bad) {
        error = "kvbench: " + shown + ": " + std::strerror(err);
        return std::nullopt;
    }
    if (text.size() > MAX_SCRIPT_BYTES) {
        error = "kvbench: " + shown + ": larger than a script may be (" + std::to_string(MAX_SCRIPT_BYTES) + " bytes)";
        return std::nullopt;
    }
    return parse_script(text, shown, error);
}

// Looks into nested blocks; an empty list sends nothing. Picking a board counts as sending, so
// `repeat forever { wait 1s }` is refused but the same block with a `board` step in it is not.
bool script_sends(const std::vector<script_step>& steps) {
    return std::any_of(steps.begin(), steps.end(), [](const script_step& s) {
        return s.kind == step_kind::repeat ? script_sends(s.body) : s.kind != step_kind::wait;
    });
}

// `board` must be a valid index, as it is used unchecked. The text has to stay within what the
// checker accepts, MAX_REPEAT included, because sweep_steps() reads it back.
std::string sweep_script(int board, std::uint64_t dwell_ns, std::uint64_t pause_ns, std::uint32_t repeat) {
    const board_rec& b = boards[static_cast<std::size_t>(board)];
    const std::string dwell = format_duration(dwell_ns), pause = format_duration(pause_ns);
    const bool passes = repeat != 1;
    const std::string indent = passes ? "    " : "";
    std::string out = "# Sweep of board " + std::to_string(board) + ", every sound alone in catalog order\n";
    // Stands before the repeat, not inside it: the checker refuses a block that starts without a
    // board and ends on one.
    out += "board " + std::to_string(board) + "    # " + b.name + "\n";
    if (passes) out += "repeat " + (repeat == 0 ? std::string("forever") : std::to_string(repeat)) + " {\n";
    for (std::uint16_t i = 0; i < b.count; ++i) {
        const sound_rec& s = b.sounds[i];
        const std::string key(1, index_label(i));
        const std::string note = std::string("    # ") + s.name + "\n";
        // Put before each sound but the first, so a single pass over 3 sounds has 2 pauses and
        // none at its end. In a repeat block the line added after the loop makes it 3.
        if (i > 0) out += indent + "wait " + pause + "\n";
        switch (s.kind) {
        case ACT_PULSE:
        case ACT_BURST:
            out += indent + "fire " + key + note;
            break;
        case ACT_TOGGLE:
            out += indent + "toggle " + key + note;
            out += indent + "wait " + dwell + "\n";
            out += indent + "toggle " + key + "\n";
            break;
        case ACT_SET:
            out += indent + "set " + key + " " + std::to_string(s.mask) + note;
            out += indent + "wait " + dwell + "\n";
            out += indent + "set " + key + " 0\n";
            break;
        }
    }
    // The next pass's first sound after a pause, as any sound after the one before.
    if (passes) out += indent + "wait " + pause + "\n}\n";
    return out;
}

// Any change to the script language or to the sweep's text must keep the two in step: value()
// throws if the text is refused, and the message in `error` goes no further.
std::vector<script_step> sweep_steps(int board, std::uint64_t dwell_ns, std::uint64_t pause_ns, std::uint32_t repeat) {
    std::string error;
    // The sweep's own text always reads.
    return parse_script(sweep_script(board, dwell_ns, pause_ns, repeat), "sweep", error).value();
}

} // namespace kv
