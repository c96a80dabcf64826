// SPDX-License-Identifier: GPL-3.0-or-later
#include "recording/reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>

namespace kv {

// Turns recorded port writes, from memory or from text, into time-ordered samples of the eight
// data lines. read_recording loads a file and hands its text to parse_recording, which picks the
// trace or the VCD parser by the first character that is not blank. The trace parser collects the
// writes first and then chooses which address was the parallel port; the VCD parser reads the
// header to learn which identifiers carry data lines, then folds value changes into one running
// sample. Parse failures return false with a message naming the file and line.
std::vector<line_sample> samples_from_events(const port_event* events, std::size_t n) {
    std::vector<line_sample> out;
    // An upper bound: timer writes and notes take a slot here but yield no sample.
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (events[i].bus == port_bus::lpt) out.push_back({events[i].t_ns, events[i].byte, 0xFF});
    return out;
}

namespace {

std::string where(const std::string& name, std::size_t line) {
    return "kvbench: " + name + ":" + std::to_string(line) + ": ";
}

// The line feed is left out because callers treat it as a line end and count it. The carriage
// return is in, so text with CR LF line ends splits into the same words.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The digit limit also guards the sum: four digits reach at most FFFF, so v cannot overflow for
// the limits used here. On failure out keeps its old value.
bool hex_value(std::string_view s, std::size_t max_digits, unsigned& out) {
    if (s.empty() || s.size() > max_digits) return false;
    unsigned v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        v = v * 16 + d;
    }
    out = v;
    return true;
}

bool dec_value(std::string_view s, std::uint64_t& out) {
    // Nineteen digits give at most 9,999,999,999,999,999,999, which fits in 64 bits, so the loop
    // needs no overflow check. Leading zeros count towards the limit.
    if (s.empty() || s.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// The words are views into the line, so they are valid only as long as the text behind it lives.
// Runs of blanks give no empty words, and a blank line gives an empty list.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t j = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > j) w.push_back(line.substr(j, i - j));
    }
    return w;
}

constexpr std::uint16_t PIT_DATA = 0x40, PIT_CONTROL = 0x43;

// The note a recording carries where the output was lost (the start of both
// kinds), and the kind that says the writes before it were not confirmed.
const std::string_view LOST_NOTE = port_note_text(port_note::output_lost);
const std::string_view UNCONFIRMED_NOTE = port_note_text(port_note::output_lost_unconfirmed);

// "S.NNNNNNNNN" (up to nine decimals) as nanoseconds.
bool trace_time(std::string_view t, std::uint64_t& t_ns) {
    const std::size_t dot = t.find('.');
    std::uint64_t sec = 0, frac = 0;
    const std::string_view fs = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
    // The bound on seconds keeps sec * 1e9 + frac below 2^64. Without a dot the fraction stays 0,
    // so "5" is five seconds, but "5." fails because dec_value refuses an empty string.
    if (!dec_value(t.substr(0, dot), sec) || sec > 18'000'000'000u || fs.size() > 9 ||
        (dot != std::string_view::npos && !dec_value(fs, frac)))
        return false;
    // Scales the fraction to nine digits: "0.5" has one digit, so 5 is multiplied by ten eight
    // times and becomes 500,000,000 ns.
    for (std::size_t i = fs.size(); i < 9; ++i) frac *= 10;
    t_ns = sec * 1'000'000'000u + frac;
    return true;
}

// "S.NNNNNNNNN AAA BB" lines. Writes to the timer's control port 43 are the
// timer's, and so are the counter bytes to 40 that a mode command there
// announces; the parallel port is the most frequent other address (so a port
// at 40 still decodes), and writes to any further address are ignored.
bool parse_trace(std::string_view text, const std::string& name, recording& out, std::string& error) {
    struct write {
        std::uint64_t t;
        std::uint16_t address;
        std::uint8_t byte;
    };
    // All writes are kept until the end, because the port is known only once each line has been
    // counted.
    std::vector<write> writes;
    std::map<std::uint16_t, std::size_t> count;
    // Addresses in order of first appearance, which settles ties in the count below.
    std::vector<std::uint16_t> order;
    std::size_t line_no = 0, pos = 0;
    std::uint64_t last_t = 0;
    // How many counter bytes to port 40 the last mode command still announces.
    unsigned timer_bytes = 0;
    std::optional<std::uint64_t> lost_ns;
    bool unconfirmed = false;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack its line feed.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        const std::vector<std::string_view> w = words(line);
        if (w.empty()) continue;
        auto bad = [&](const char* why) {
            error = where(name, line_no) + why;
            return false;
        };
        // "# S.NNNNNNNNN text": a comment; the note of a lost output marks where.
        if (w[0] == "#") {
            std::uint64_t t_ns = 0;
            // The first readable note wins. LOST_NOTE is contained in both kinds of note, so one
            // search finds either, and the longer text then tells whether the writes were
            // unconfirmed. A comment with the note but no valid time is passed over like any other
            // comment.
            if (!lost_ns && w.size() > 1 && line.find(LOST_NOTE) != std::string_view::npos && trace_time(w[1], t_ns)) {
                lost_ns = t_ns;
                unconfirmed = line.find(UNCONFIRMED_NOTE) != std::string_view::npos;
            }
            continue;
        }
        if (w.size() != 3) return bad("expected \"seconds address byte\"");
        std::uint64_t t_ns = 0;
        if (!trace_time(w[0], t_ns)) return bad("bad time stamp");
        unsigned address = 0, byte = 0;
        if (!hex_value(w[1], 4, address)) return bad("bad port address");
        if (!hex_value(w[2], 2, byte)) return bad("bad data byte");
        // Equal times are accepted, since two writes may carry the same stamp.
        if (t_ns < last_t) return bad("time goes backwards");
        last_t = t_ns;
        const auto a = static_cast<std::uint16_t>(address);
        writes.push_back({t_ns, a, static_cast<std::uint8_t>(byte)});
        if (a == PIT_CONTROL) {
            // Counter 0 mode command: access mode 1 or 2 takes one byte, 3 two.
            const unsigned access = (byte >> 4) & 3u;
            // Bits 7-6 select the counter and bits 5-4 the access mode. For 36 hex the counter is
            // 0 and the access 3, so two bytes follow; for B6 the counter is 2, so none are
            // expected at 40. Access 0 is a latch command, which announces no bytes. Each command
            // replaces what was left of the previous one.
            timer_bytes = (byte >> 6) != 0 || access == 0 ? 0 : (access == 3 ? 2 : 1);
            writes.back().address = PIT_CONTROL;
            continue;
        }
        if (a == PIT_DATA && timer_bytes > 0) {
            --timer_bytes;
            // The new address keeps this byte out of the samples even when 40 itself is chosen as
            // the port: 43 is not counted, so it cannot become the port.
            writes.back().address = PIT_CONTROL; // the timer's, not a port byte
            continue;
        }
        // Reached just by writes that are not the timer's, including bytes to 40 that no mode
        // command announced.
        if (count[a]++ == 0) order.push_back(a);
    }
    std::uint16_t port = 0;
    std::size_t most = 0;
    // The comparison is strict, so of two addresses with equal counts the one seen first is taken.
    for (std::uint16_t a : order)
        if (count[a] > most) {
            most = count[a];
            port = a;
        }
    // Every line has parsed by now; an error further up leaves the caller's recording as it was.
    out = recording{};
    out.port = port;
    out.output_lost_ns = lost_ns;
    out.output_unconfirmed = unconfirmed;
    // A trace with nothing but comments or timer writes is valid: it has no samples and port 0,
    // and a lost-output note is still reported.
    if (most == 0) return true;
    for (const write& w : writes)
        if (w.address == port) out.samples.push_back({w.t, w.byte, 0xFF});
    return true;
}

// Scanner over VCD tokens with their line numbers.
class vcd_tokens {
public:
    explicit vcd_tokens(std::string_view t) : text_(t) {}
    // At the end of the text this returns false and leaves tok alone. The loops that skip to $end
    // rely on it: afterwards tok is either "$end" or the last token before the text ran out.
    bool next(std::string_view& tok) {
        while (pos_ < text_.size() && (is_space(text_[pos_]) || text_[pos_] == '\n')) {
            if (text_[pos_] == '\n') ++line_;
            ++pos_;
        }
        if (pos_ >= text_.size()) return false;
        const std::size_t j = pos_;
        while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '\n') ++pos_;
        tok = text_.substr(j, pos_ - j);
        // Saved per token, so that a message names the line of the last token returned.
        tok_line_ = line_;
        return true;
    }
    std::size_t line() const { return tok_line_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t tok_line_ = 1;
};

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Which data line a 1-bit variable is: "d3", "D3", "d[3]", "data[3]", or the
// same with the index as a separate word. -1 when it is none of them.
int scalar_line(std::string ref, std::string_view index) {
    ref = lower(ref);
    std::string idx(index);
    const std::size_t br = ref.find('[');
    if (br != std::string::npos) {
        // A bracket in the name takes the place of the separate index word.
        idx = ref.substr(br);
        ref.resize(br);
    }
    if (idx.empty()) {
        if (ref.size() == 2 && ref[0] == 'd' && ref[1] >= '0' && ref[1] <= '7') return ref[1] - '0';
        return -1;
    }
    if (ref != "d" && ref != "data") return -1;
    if (idx.size() == 3 && idx[0] == '[' && idx[1] >= '0' && idx[1] <= '7' && idx[2] == ']') return idx[1] - '0';
    return -1;
}

// Nanoseconds per timescale unit as a fraction.
bool parse_timescale(std::string_view s, std::uint64_t& num, std::uint64_t& den) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::uint64_t mag = 0;
    if (!dec_value(s.substr(0, i), mag) || (mag != 1 && mag != 10 && mag != 100)) return false;
    const std::string unit = lower(s.substr(i));
    num = mag;
    den = 1;
    if (unit == "s")
        num *= 1'000'000'000u;
    else if (unit == "ms")
        num *= 1'000'000u;
    else if (unit == "us")
        num *= 1'000u;
    else if (unit == "ns")
        ;
    else if (unit == "ps")
        den = 1'000u;
    else if (unit == "fs")
        den = 1'000'000u;
    else
        return false;
    return true;
}

bool parse_vcd(std::string_view text, const std::string& name, recording& out, std::string& error) {
    vcd_tokens tk(text);
    std::string_view tok;
    auto bad = [&](const std::string& why) {
        error = where(name, tk.line()) + why;
        return false;
    };
    // What each identifier code carries: a data line, or VECTOR, all eight
    // with bit n of the value on Dn.
    constexpr int VECTOR = -1;
    // A multimap because one identifier may stand for several data lines; a change to it must then
    // reach each of them.
    std::multimap<std::string, int> vars;
    std::array<bool, 8> scalar_seen{};
    // The first 8-bit variable found. It is used only if the header names no single data line.
    std::string vector_id;
    std::uint64_t num = 1, den = 1;
    bool defs_done = false;
    // Header.
    while (!defs_done) {
        if (!tk.next(tok)) return bad("VCD ends before $enddefinitions");
        if (tok == "$enddefinitions") {
            if (!tk.next(tok) || tok != "$end") return bad("$enddefinitions without $end");
            defs_done = true;
        } else if (tok == "$timescale") {
            // Joined without blanks, so "1 ns" and "1ns" read the same.
            std::string ts;
            while (tk.next(tok) && tok != "$end") ts += std::string(tok);
            // Any other token here means the text ended inside the section.
            if (tok != "$end") return bad("$timescale without $end");
            if (!parse_timescale(ts, num, den)) return bad("bad timescale \"" + ts + "\"");
        } else if (tok == "$var") {
            std::vector<std::string_view> f;
            while (tk.next(tok) && tok != "$end") f.push_back(tok);
            if (tok != "$end") return bad("$var without $end");
            if (f.size() < 4) return bad("$var needs type, size, identifier and name");
            std::uint64_t width = 0;
            if (!dec_value(f[1], width) || width == 0) return bad("bad $var size");
            const std::string id(f[2]);
            const std::string_view index = f.size() > 4 ? f[4] : std::string_view{};
            if (width == 1) {
                const int l = scalar_line(std::string(f[3]), index);
                // The first variable naming a line wins; a later one for the same line is ignored,
                // so two signals cannot both drive it.
                if (l >= 0 && !scalar_seen[static_cast<std::size_t>(l)]) {
                    scalar_seen[static_cast<std::size_t>(l)] = true;
                    vars.emplace(id, l);
                }
            } else if (width == 8 && vector_id.empty()) {
                // "[7:0]" or no range: bit 7 of the value is D7.
                const std::string r = lower(f[3]) + std::string(index);
                if (r.find("[0:7]") != std::string::npos) return bad("vector [0:7] is not supported; expected [7:0]");
                vector_id = id;
            }
        } else if (tok.size() > 1 && tok[0] == '$' && tok != "$end") {
            // $date, $version, $comment, $scope, $upscope: skip to $end.
            while (tk.next(tok) && tok != "$end") {
            }
            if (tok != "$end") return bad("section without $end");
        } else {
            return bad("unexpected \"" + std::string(tok.substr(0, 20)) + "\" in the VCD header");
        }
    }
    const bool scalars = std::any_of(scalar_seen.begin(), scalar_seen.end(), [](bool s) { return s; });
    // Single lines take precedence over a vector. With even one of them present the vector stays
    // out of vars and its changes are ignored.
    if (!scalars) {
        if (vector_id.empty()) return bad("no data lines d0-d7 (nor an 8-bit vector) in the VCD");
        vars.emplace(vector_id, VECTOR);
    }
    // Header errors leave the caller's recording untouched, but an error from here on may leave it
    // with the samples read so far.
    out = recording{};
    out.vcd = true;
    // No line is known until its first value arrives.
    line_sample cur{0, 0, 0};
    bool pending = false, any_time = false;
    // Closes the changes gathered at one time into a single sample. It runs when the next time
    // stamp arrives and once more at the end, so eight lines changing together give one sample,
    // not eight.
    auto emit = [&]() {
        if (!pending) return;
        // Changes that leave all lines as they were add nothing.
        if (out.samples.empty() || out.samples.back().level != cur.level || out.samples.back().known != cur.known) {
            // A repeated time stamp replaces its earlier sample, so a time does not appear twice
            // in a row.
            if (!out.samples.empty() && out.samples.back().t_ns == cur.t_ns)
                out.samples.back() = cur;
            else
                out.samples.push_back(cur);
        }
        pending = false;
    };
    auto set_line = [&](int l, char c) {
        const auto m = static_cast<std::uint8_t>(1u << l);
        if (c == '0' || c == '1') {
            cur.known = static_cast<std::uint8_t>(cur.known | m);
            cur.level = static_cast<std::uint8_t>(c == '1' ? (cur.level | m) : (cur.level & ~m));
        } else {
            cur.known = static_cast<std::uint8_t>(cur.known & ~m);
            // An undefined line has its level bit cleared too; otherwise emit would see two
            // undefined states as different because of a stale level.
            cur.level = static_cast<std::uint8_t>(cur.level & ~m);
        }
        pending = true;
    };
    auto valid_bit = [](char c) {
        return c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z';
    };
    while (tk.next(tok)) {
        const char c0 = tok[0];
        if (c0 == '#') {
            std::uint64_t t = 0;
            if (!dec_value(tok.substr(1), t)) return bad("bad time stamp \"" + std::string(tok.substr(0, 24)) + "\"");
            // Guards the plain multiplication below; the other branch cannot overflow, since there
            // num is at most 100 and den at least 1000.
            if (den == 1 && num > 1 && t > UINT64_MAX / num) return bad("time stamp too large");
            // Splitting t by den avoids the product t * num. At 10 ps, num is 10 and den 1000: t =
            // 1,234,567 gives 1234 * 10 + 567 * 10 / 1000 = 12,340 + 5 = 12,345 ns, with the rest
            // of a nanosecond cut off.
            const std::uint64_t t_ns = den == 1 ? t * num : t / den * num + (t % den) * num / den;
            if (any_time && t_ns < cur.t_ns) return bad("time goes backwards");
            // Must come before the time moves on, because the pending changes belong to the old
            // time in cur.t_ns.
            emit();
            cur.t_ns = t_ns;
            any_time = true;
        } else if (c0 == '$') {
            // $dumpvars, $dumpall, $dumpon, $dumpoff and their $end: the values inside count as changes.
            if (tok == "$comment") {
                std::string said;
                while (tk.next(tok) && tok != "$end") {
                    // Words are rejoined with single blanks, so the note is found even if the
                    // comment is broken across lines.
                    if (!said.empty()) said += ' ';
                    said += tok;
                }
                if (!out.output_lost_ns && said.find(LOST_NOTE) != std::string::npos) {
                    // The comment has no time of its own here; the last time stamp read stands for
                    // it, or 0 before the first.
                    out.output_lost_ns = cur.t_ns;
                    out.output_unconfirmed = said.find(UNCONFIRMED_NOTE) != std::string::npos;
                }
            }
        } else if (c0 == '0' || c0 == '1' || c0 == 'x' || c0 == 'X' || c0 == 'z' || c0 == 'Z') {
            if (tok.size() < 2) return bad("value without identifier");
            // An identifier that is not a data line gives an empty range, so changes of other
            // signals are skipped without an error.
            const auto r = vars.equal_range(std::string(tok.substr(1)));
            for (auto it = r.first; it != r.second; ++it)
                if (it->second != VECTOR) set_line(it->second, c0);
        } else if (c0 == 'b' || c0 == 'B') {
            const std::string_view v = tok.substr(1);
            if (v.empty() || !std::all_of(v.begin(), v.end(), valid_bit)) return bad("bad vector value");
            std::string_view id;
            if (!tk.next(id)) return bad("vector value without identifier");
            const auto r = vars.equal_range(std::string(id));
            for (auto it = r.first; it != r.second; ++it) {
                if (it->second != VECTOR) continue;
                // Shorter values extend to the left with 0, or with x/z when the leftmost is x/z.
                const char fill = (v[0] == '1' || v[0] == '0') ? '0' : v[0];
                // The rightmost digit is D0. "b101" sets D0 and D2 and fills the rest with 0,
                // giving 05 hex; "bx1" sets D0 and leaves D1-D7 undefined. Digits beyond the
                // eighth from the right are ignored.
                for (int bit = 0; bit < 8; ++bit) {
                    const std::size_t from_right = static_cast<std::size_t>(bit);
                    const char c = from_right < v.size() ? v[v.size() - 1 - from_right] : fill;
                    set_line(bit, c);
                }
            }
        } else if (c0 == 'r' || c0 == 'R' || c0 == 's' || c0 == 'S') {
            std::string_view id;
            // Real and string values have no meaning for the data lines, but their identifier must
            // be consumed or it would be read as the next change.
            if (!tk.next(id)) return bad("value without identifier");
        } else {
            return bad("unexpected \"" + std::string(tok.substr(0, 20)) + "\"");
        }
    }
    // The last time stamp has no successor to close its changes.
    emit();
    return true;
}

} // namespace

// Leading blanks are skipped just to find the deciding character; the parsers get the whole text,
// so their line numbers match the file.
bool parse_recording(std::string_view text, const std::string& name, recording& out, std::string& error) {
    std::size_t i = 0, line = 1;
    while (i < text.size() && (is_space(text[i]) || text[i] == '\n')) {
        if (text[i] == '\n') ++line;
        ++i;
    }
    if (i == text.size()) {
        error = where(name, line) + "empty: not a trace nor a VCD";
        return false;
    }
    // A NUL anywhere in the text rules out both formats, and the line given is that of the first
    // character that is not blank.
    if (text.find('\0') != std::string_view::npos) {
        error = where(name, line) + "binary data: not a trace nor a VCD";
        return false;
    }
    if (text[i] == '$') return parse_vcd(text, name, out, error);
    // A trace's first line is a write, or the note of an output lost before any.
    if ((text[i] >= '0' && text[i] <= '9') || (text[i] == '#' && i + 1 < text.size() && text[i + 1] == ' '))
        return parse_trace(text, name, out, error);
    error = where(name, line) + "not a trace nor a VCD";
    return false;
}

bool read_recording(const std::string& path, recording& out, std::string& error) {
    // stdio rather than a stream: a read that fails (a directory) keeps its errno.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (f == nullptr) {
        error = "kvbench: cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, so a
    // failed read is not parsed as a shorter recording.
    if (std::ferror(f.get()) != 0) {
        error = "kvbench: cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // The path also serves as the name in the parser's messages.
    return parse_recording(text, path, out, error);
}

} // namespace kv
