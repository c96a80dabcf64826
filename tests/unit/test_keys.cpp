// SPDX-License-Identifier: GPL-3.0-or-later
// Terminal input as the key reader turns it into PC keys, under the
// descriptions of several terminal types.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "console/terminal.h"

namespace kv {
namespace {

pc_key ch(char c) { return pc_key{static_cast<std::uint8_t>(c), 0}; }
pc_key sc(int s) { return pc_key{0, static_cast<std::uint8_t>(s)}; }
const pc_key ESC_KEY{27, 0};

struct sequence_case {
    const char* name;
    std::string bytes;
    std::vector<pc_key> keys; // what the program sees, in order
};

// The same under every terminal type below: digits after an escape
// sequence show that it was read whole and nothing of it leaked.
const sequence_case SEQUENCES[] = {
    // The keypad in application mode (SS3) and in numeric mode (plain bytes).
    {"KeypadDigitsSs3", "\x1bOp\x1bOq\x1bOr\x1bOs\x1bOt\x1bOu\x1bOv\x1bOw\x1bOx\x1bOy",
     {ch('0'), ch('1'), ch('2'), ch('3'), ch('4'), ch('5'), ch('6'), ch('7'), ch('8'), ch('9')}},
    {"KeypadOperatorsSs3", "\x1bOM\x1bOj\x1bOk\x1bOm\x1bOn\x1bOo", {ch(13), ch('*'), ch('+'), ch('-'), ch('.'), ch('/')}},
    {"KeypadNumericMode", "0123456789\r*+-./", {ch('0'), ch('1'), ch('2'), ch('3'), ch('4'), ch('5'), ch('6'), ch('7'),
                                                ch('8'), ch('9'), ch(13), ch('*'), ch('+'), ch('-'), ch('.'), ch('/')}},
    {"KeypadFiveWithoutNumLock", "\x1b[E\x1bOE\x1b[G", {sc(76), sc(76), sc(76)}},
    // Cursor keys in both cursor modes, editing keys.
    {"CursorKeys", "\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOB\x1bOC\x1bOD",
     {sc(72), sc(80), sc(77), sc(75), sc(72), sc(80), sc(77), sc(75)}},
    {"HomeEndVariants", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
     {sc(71), sc(79), sc(71), sc(79), sc(71), sc(79), sc(71), sc(79)}},
    {"EditingKeys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {sc(82), sc(83), sc(73), sc(81)}},
    // Function keys: VT220 forms, and Shift, Ctrl, Alt with F-keys and cursor keys.
    {"FunctionKeysVt220", "\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
     {sc(59), sc(63), sc(64), sc(68), sc(133), sc(134)}},
    {"ModifiedFunctionKeys", "\x1b[1;2P\x1b[15;2~\x1b[21;5~\x1b[23;2~\x1b[24;5~\x1b[1;3P\x1b[24;3~\x1bO2Q",
     {sc(84), sc(88), sc(103), sc(135), sc(138), sc(104), sc(140), sc(85)}},
    {"ModifiedCursorKeys", "\x1b[1;5A\x1b[1;5D\x1b[1;3B\x1b[1;2C\x1b[3;5~\x1b[5;3~\x1b[1;7H\x1b[1;6F",
     {sc(141), sc(115), sc(160), sc(77), sc(147), sc(153), sc(151), sc(117)}},
    {"ShiftTab", "\x1b[Z", {sc(15)}},
    // Sequences nobody uses: one ignored key each, never ESC, never a byte of them.
    {"UnknownCsiLengths", "\x1b[q1\x1b[99~2\x1b[1;2;3;4;5u3\x1b[?1049h4\x1b[27;5;97~5",
     {UNUSED_KEY, ch('1'), UNUSED_KEY, ch('2'), UNUSED_KEY, ch('3'), UNUSED_KEY, ch('4'), UNUSED_KEY, ch('5')}},
    {"UnknownSs3", "\x1bOz1\x1bO5p2", {UNUSED_KEY, ch('1'), ch('0'), ch('2')}},
    {"FocusInOut", "\x1b[I1\x1b[O2", {UNUSED_KEY, ch('1'), UNUSED_KEY, ch('2')}},
    {"PasteMarkers", "\x1b[200~12\x1b[201~", {UNUSED_KEY, ch('1'), ch('2'), UNUSED_KEY}},
    {"StringSequences", "\x1b]11;rgb:0000/0000/0000\x07" "1\x1bP1$r0m\x1b\\2\x1b_x\x1b\\3",
     {UNUSED_KEY, ch('1'), UNUSED_KEY, ch('2'), UNUSED_KEY, ch('3')}},
    {"MouseReport", "\x1b[M !!1", {UNUSED_KEY, ch('1')}},
    // Alt with a key: ESC directly followed by it.
    {"AltDigit", "\x1b" "1\x1b" "0", {UNUSED_KEY, UNUSED_KEY}},
    {"AltLetter", "\x1b" "b\x1b" "B\x1b" "s", {UNUSED_KEY, UNUSED_KEY, UNUSED_KEY}},
    {"AltOther", "\x1b\r\x1b\x7f\x1b\xc3\xa9" "1", {UNUSED_KEY, UNUSED_KEY, UNUSED_KEY, ch('1')}},
    // ESC alone is ESC; ESC twice is two of them.
    {"LoneEsc", "\x1b", {ESC_KEY}},
    {"EscThenEsc", "\x1b\x1b", {ESC_KEY, ESC_KEY}},
    {"EscEscThenSequence", "\x1b\x1b[A", {ESC_KEY, sc(72)}},
    // Cut short by the escape delay: what came is one ignored key.
    {"IncompleteCsi", "\x1b[1;", {UNUSED_KEY}},
    {"IncompleteString", "\x1b]11;rgb", {UNUSED_KEY}},
    // Plain keys.
    {"PlainKeys", "aZ\r\x7f\b\x03\t", {ch('a'), ch('Z'), ch(13), ch(8), ch(8), ch(3), ch(9)}},
    {"CtrlAt", std::string(1, '\0'), {sc(3)}},
};

struct term_case {
    const char* term;
    // The description's own forms of F1 and the cursor keys.
    std::string f1, up, home;
};

const term_case TERMS[] = {
    {"xterm-256color", "\x1bOP", "\x1bOA", "\x1bOH"},
    {"xterm", "\x1bOP", "\x1bOA", "\x1bOH"},
    {"tmux-256color", "\x1bOP", "\x1bOA", "\x1b[1~"},
    {"screen", "\x1bOP", "\x1bOA", "\x1b[1~"},
    {"linux", "\x1b[[A", "\x1b[A", "\x1b[1~"},
    {"vt100", "\x1bOP", "\x1bOA", "\x1bOH"},
    {"vt220", "\x1bOP", "\x1b[A", "\x1b[1~"},
};

// All that `bytes` give, fed in one piece, then with the escape delay passed.
std::vector<pc_key> decode(key_reader& r, const std::string& bytes) {
    std::vector<pc_key> got;
    r.feed(bytes);
    while (auto k = r.next(false)) got.push_back(*k);
    while (auto k = r.next(true)) got.push_back(*k);
    return got;
}

// Byte by byte, as a slow link delivers them: the same keys.
std::vector<pc_key> decode_bytewise(key_reader& r, const std::string& bytes) {
    std::vector<pc_key> got;
    for (const char c : bytes) {
        r.feed(std::string_view(&c, 1));
        while (auto k = r.next(false)) got.push_back(*k);
    }
    while (auto k = r.next(true)) got.push_back(*k);
    return got;
}

std::string show(const std::vector<pc_key>& keys) {
    std::string s;
    for (const pc_key& k : keys) s += "{" + std::to_string(k.code) + "," + std::to_string(k.scan) + "} ";
    return s;
}

void PrintTo(const term_case& t, std::ostream* os) { *os << t.term; }

class KeyReader : public testing::TestWithParam<term_case> {};

TEST_P(KeyReader, EverySequenceGivesItsPcKeys) {
    const auto table = terminal_keys(GetParam().term);
    if (!table) GTEST_SKIP() << "no terminfo entry for " << GetParam().term;
    for (const sequence_case& c : SEQUENCES) {
        key_reader whole(*table);
        EXPECT_EQ(show(decode(whole, c.bytes)), show(c.keys)) << c.name;
        key_reader slow(*table);
        EXPECT_EQ(show(decode_bytewise(slow, c.bytes)), show(c.keys)) << c.name << " byte by byte";
    }
}

TEST_P(KeyReader, TheDescriptionsOwnKeyStrings) {
    const term_case& t = GetParam();
    const auto table = terminal_keys(t.term);
    if (!table) GTEST_SKIP() << "no terminfo entry for " << t.term;
    key_reader r(*table);
    EXPECT_EQ(show(decode(r, t.f1 + t.up + t.home)), show({sc(59), sc(72), sc(71)}));
}

TEST_P(KeyReader, IncompleteSequenceWaitsForItsRest) {
    const auto table = terminal_keys(GetParam().term);
    if (!table) GTEST_SKIP() << "no terminfo entry for " << GetParam().term;
    key_reader r(*table);
    r.feed("\x1bO");
    EXPECT_FALSE(r.next(false));
    EXPECT_TRUE(r.incomplete());
    r.feed("q");
    EXPECT_EQ(r.next(false), ch('1'));
    EXPECT_FALSE(r.incomplete());
}

std::string term_name(const testing::TestParamInfo<term_case>& i) {
    std::string n = i.param.term;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Terms, KeyReader, testing::ValuesIn(TERMS), term_name);

TEST(KeyReader, LinuxConsoleKeypadTopRow) {
    // Where F1-F4 are not ESC O P to S, those are the keypad's NumLock / * -.
    const auto table = terminal_keys("linux");
    if (!table) GTEST_SKIP() << "no terminfo entry for linux";
    key_reader r(*table);
    EXPECT_EQ(show(decode(r, "\x1bOP\x1bOQ\x1bOR\x1bOS")), show({UNUSED_KEY, ch('/'), ch('*'), ch('-')}));
    key_reader x(*terminal_keys("xterm"));
    EXPECT_EQ(show(decode(x, "\x1bOP\x1bOQ\x1bOR\x1bOS")), show({sc(59), sc(60), sc(61), sc(62)}));
}

TEST(KeyReader, UnknownTerminalType) { EXPECT_FALSE(terminal_keys("no-such-terminal-kv").has_value()); }

} // namespace
} // namespace kv
