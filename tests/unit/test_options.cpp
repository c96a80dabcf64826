// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line address, the options, and the key decoding shared by every menu.
#include <gtest/gtest.h>

#include <vector>

#include "app/port_address.h"
#include "exerciser/operator_keys.h"
#include "app/options.h"
#include "support/param_name.h"

namespace kv {
namespace {

// Pins down how typed words become settings: a text read as a 16-bit port address, a key code
// turned into an index and back, and a whole command line parsed into options or refused with a
// message. The address and command-line checks run over tables, so a new rule is mostly a new row.
// Each command-line row first passes a filter that looks its options up in the help text, which
// ties those checks to the help's layout, and that layout has a test of its own. The parser hands
// the port address on as text, so its number is tested separately.
struct adr_case {
    const char* text;
    std::uint16_t want;
};

// The fixture holds no state. It makes each row a test of its own, so one bad row does not hide
// the others.
class PortAddress : public ::testing::TestWithParam<adr_case> {};

// The text goes into the failure message because the two numbers alone would not tell which
// spelling went wrong.
TEST_P(PortAddress, ParsesAsHexLow16Bits) { EXPECT_EQ(parse_port_adr(GetParam().text), GetParam().want) << GetParam().text; }

// The expected values show a signed number held to 32 bits before its low 16 are kept, so too long
// and far too long differ: 12345 fits and loses its top digit to give 2345, while 80000000 is held
// at 7FFFFFFF and gives FFFF. In hex, -378 wraps to 10000 - 378 = FC88, and -FFFFFFFFFFFF is held
// at -80000000, whose low half is 0. Reading ends at the first character that is no hex digit, so
// 378h gives 378, and a text without digits gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, PortAddress,
                         ::testing::Values(adr_case{"378", 0x378}, adr_case{"0x3bc", 0x3BC}, adr_case{"0X3BC", 0x3BC},
                                           adr_case{"378h", 0x378}, adr_case{"zz", 0}, adr_case{"", 0},
                                           adr_case{"-378", 0xFC88}, adr_case{"+278", 0x278},
                                           adr_case{" \t278", 0x278}, adr_case{"0x", 0}, adr_case{"0xg", 0},
                                           adr_case{"12345", 0x2345}, adr_case{"7FFFFFFF", 0xFFFF},
                                           adr_case{"80000000", 0xFFFF}, adr_case{"FFFFFFFFFFFF", 0xFFFF},
                                           adr_case{"-80000000", 0x0000}, adr_case{"-FFFFFFFFFFFF", 0x0000},
                                           adr_case{"-1", 0xFFFF}, adr_case{"0", 0}),
                         [](const ::testing::TestParamInfo<adr_case>& i) {
                             // The signs and blanks are what the cases differ in: each is named.
                             std::string n;
                             // Googletest takes only letters, digits and underscores in a
                             // parameter's name, and no name twice in a suite. So "-378" becomes
                             // Minus378, apart from the plain 378, and " \t278" becomes
                             // SpaceTab278.
                             for (const char* p = i.param.text; *p != 0; ++p) {
                                 if (*p == '-') n += "Minus";
                                 else if (*p == '+') n += "Plus";
                                 else if (*p == ' ') n += "Space";
                                 else if (*p == '\t') n += "Tab";
                                 else n += *p;
                             }
                             // Googletest refuses an empty name, so the empty text gets a word in
                             // its place.
                             return n.empty() ? std::string("Empty") : n;
                         });

// Each index from 0 to 35 goes out as a label and must come back as the same index, so changing
// the order of labels in one function alone fails here.
TEST(Keys, IndexAndLabelRoundTrip) {
    for (std::uint16_t i = 0; i < 36; ++i) {
        const char label = index_label(i);
        // The cast keeps a plain char, which may be signed, from spreading its sign into the high
        // byte of the 16-bit key.
        EXPECT_EQ(key_to_index(static_cast<unsigned char>(label)), i);
        // In ASCII the digits come before 'A', so this picks out the letter labels.
        if (label >= 'A') {
            // Adding 32 turns a capital into its small letter, 'A' (65) into 'a' (97), and both
            // must select the same index.
            EXPECT_EQ(key_to_index(static_cast<unsigned char>(label + 32)), i);
        }
    }
    // The characters @ [ ` { are the direct neighbours of the two letter ranges in ASCII, so a
    // bound that is off by one shows here. The values 0, 0x80 and 0xFF try the ends of the byte
    // and the start of its upper half.
    for (std::uint16_t k : std::vector<std::uint16_t>{0, '!', '@', '[', '`', '{', 0x80, 0xFF}) EXPECT_EQ(key_to_index(k), NO_INDEX) << k;
    // Only the low byte is decoded.
    EXPECT_EQ(key_to_index(0x4B00 | '5'), 5);
}

// Whether this build has every option of `args` (a build may leave out an
// output or a feature, -DKV_FTDI=OFF ...): --help lists each it has.
bool built_with(const std::vector<const char*>& args) {
    // Made at the first call and kept, since every row of the table asks for it.
    static const std::string help = help_text();
    for (const char* a : args) {
        const std::string_view arg = a;
        // Values such as 378, the single-dash -378 and a bare "--" name no option and are passed
        // over.
        if (arg.substr(0, 2) != "--" || arg.size() == 2) continue;
        // Cut at '=', so --trace=t.txt is looked up as --trace. Without a '=' find returns npos
        // and substr keeps the whole word.
        const std::string name(arg.substr(0, arg.find('=')));
        bool listed = false;
        // The name must start an entry, after a line feed and two blanks, and end where the
        // entry's name ends. Without a check on the character after it, --list could be found in
        // an entry for --listen, and --ftdi in one for --ftdi-channel. The '[' is there for
        // entries such as --ftdi[=DEVICE]. A help text laid out differently would make this skip
        // cases silently.
        for (const char after : {' ', '[', '\n'}) listed = listed || help.find("\n  " + name + after) != std::string::npos;
        // One option that is not listed is enough to leave the whole case out.
        if (!listed) return false;
    }
    return true;
}

// One command line and its verdict. The error is empty in accepted rows, where nothing looks at
// it.
struct opt_case {
    // The words without the program's name, which the loop puts in front.
    std::vector<const char*> args;
    bool ok;
    const char* error; // substring of the error when !ok
};

// The table checks only the verdict and the message. The three parses after it check where the
// values end up.
TEST(Options, ParseOrRefuse) {
    // Many rows guard against a word being taken for the wrong thing. In --trace --sim 378 the
    // next option is not taken as the file name, while in --run - --sim the single dash is. In
    // --sweep --loop 378 the sweep has no board, and 378 is still accepted as an operand. Limits
    // are tried from outside, such as a rate of 2000000 against a top of 1000000 and an FTDI
    // address of 999 against 127. Rows whose message depends on the build choose it with
    // KV_WITH_SERVE.
    const std::vector<opt_case> cases{
        {{"--sim", "378", "extra"}, true, ""},
        {{"--trace", "t.txt", "-378"}, true, ""},
        {{"--trace=t.txt"}, true, ""},
        {{"--trace"}, false, "--trace needs a file name"},
        {{"--frobnicate"}, false, "unknown option --frobnicate"},
        {{"--sim=1"}, false, "takes no value"},
        {{"--board", "9"}, false, "0 to 7"},
        {{"--list", "3"}, true, ""},
        {{"--list", "9"}, false, "--list takes a board number from 0 to 7"},
        // A word after --list that is no board is an error, not the port address.
        {{"--list", " 2"}, false, "--list takes a board number from 0 to 7"},
        {{"--list", "-1"}, false, "--list takes a board number from 0 to 7"},
        {{"--trace", "--sim", "378"}, false, "--trace needs a file name"},
        // An empty name would pass for the option not given: no recording, no log, the interactive program.
        {{"--sim", "--trace="}, false, "--trace needs a file name"},
        {{"--decode", ""}, false, "--decode needs a file name"},
        {{"--sim", "--run="}, false, "--run needs a file name"},
        {{"--sweep", "2", "--log", ""}, false, "--log needs a file name"},
        {{"--sweep", "2", "--listen="}, false, "--listen needs a capture device (default, plughw:1,0) or wav:FILE"},
        {{"--board", "2"}, false, "--board goes with --decode"},
        {{"--decode", "t.txt", "--board", "2"}, true, ""},
        {{"--force"}, false, "--force goes with --raw-io"},
        {{"--sim", "--raw-io"}, false, "exclude each other"},
        {{"--run", "-", "--sim"}, true, ""},
        {{"--run"}, false, "--run needs a file name"},
        {{"--run", "s", "--sweep", "2"}, false, "--run and --sweep exclude each other"},
        {{"--sweep", "2", "--dwell", "250ms", "--pause=2s", "--repeat", "3"}, true, ""},
        {{"--sweep", "--loop", "378"}, true, ""},
        {{"--sweep", "8"}, false, "--sweep takes a board number from 0 to 7"},
        {{"--sweep", "2", "--dwell", "5"}, false, "--dwell needs a time such as 500ms or 2s"},
        {{"--dwell", "1s"}, false, "--dwell goes with --sweep"},
        {{"--run", "s", "--pause", "1s"}, false, "--pause goes with --sweep"},
        {{"--sweep", "2", "--repeat", "0"}, false, "--repeat needs a count from 1 to 1000000"},
        {{"--sweep", "2", "--repeat", "2", "--loop"}, false, "--repeat and --loop exclude each other"},
        {{"--loop"}, false, "--loop goes with --run or --sweep"},
        {{"--log", "l.jsonl"}, false, KV_WITH_SERVE ? "--log goes with --run, --sweep or --serve" : "--log goes with --run or --sweep"},
        {{"--repeat", "2"}, false, "--repeat goes with --run or --sweep"},
        {{"--listen", "default"}, false,
         KV_WITH_SERVE ? "--listen goes with --run, --sweep or --serve" : "--listen goes with --run or --sweep"},
        {{"--sweep", "2", "--margin", "20"}, false, "--margin goes with --listen"},
        {{"--sweep", "2", "--lead-in", "2s"}, false, "--lead-in goes with --listen"},
        {{"--sweep", "2", "--require-sound"}, false, "--require-sound goes with --listen"},
        {{"--sweep", "2", "--wav", "a.wav"}, false, "--wav goes with --listen"},
        {{"--sweep", "2", "--spectrogram", "a.png"}, false, "--spectrogram goes with --listen"},
        {{"--sweep", "2", "--listen", "default", "--margin", "20", "--lead-in", "2s", "--require-sound", "--wav",
          "a.wav", "--spectrogram", "a.png"}, true, ""},
        {{"--sweep", "2", "--listen", "default", "--frequency-axis", "log"}, false, "--frequency-axis goes with --spectrogram"},
        {{"--sweep", "2", "--listen", "default", "--spectrogram", "a.png", "--frequency-axis", "cubic"}, false,
         "kvbench: --frequency-axis takes linear or log"},
        {{"--sweep", "2", "--listen", "default", "--spectrogram", "a.png", "--frequency-axis", "log"}, true, ""},
        {{"--sweep", "2", "--save-reference", "ref"}, false, "--save-reference goes with --listen"},
        {{"--sweep", "2", "--compare", "ref"}, false, "--compare goes with --listen"},
        {{"--sweep", "2", "--listen", "default", "--require-match"}, false, "--require-match goes with --compare"},
        {{"--sweep", "2", "--listen", "default", "--compare="}, false, "--compare needs a file name"},
        {{"--sweep", "2", "--listen", "default", "--compare", "ref", "--require-match", "--save-reference", "ref"}, true, ""},
        {{"--serve", "0", "--listen", "default", "--margin", "20", "--wav", "a.wav", "--compare", "ref"}, true, ""},
        {{"--serve", "0", "--listen", "default", "--require-sound"}, false, "--serve and --require-sound exclude each other"},
        {{"--serve", "0", "--listen", "default", "--compare", "ref", "--require-match"}, false,
         "--serve and --require-match exclude each other"},
        {{"--sweep", "--print-script"}, false, "--print-script goes with --sweep N"},
        {{"--ftdi", "--sim"}, false, "--ftdi and --sim exclude each other"},
        {{"--raw-io", "--ftdi=d:1/2"}, false, "--raw-io and --ftdi exclude each other"},
        {{"--ftdi-channel", "B"}, false, "--ftdi-channel goes with --ftdi"},
        {{"--ftdi-rate", "100000"}, false, "--ftdi-rate goes with --ftdi"},
        {{"--ftdi", "--ftdi-channel", "E"}, false, "channel letter A, B, C or D"},
        {{"--ftdi", "--ftdi-rate", "2000000"}, false, "from 3000 to 1000000"},
        {{"--ftdi", "--ftdi-rate=99x"}, false, "from 3000 to 1000000"},
        {{"--ftdi="}, false, "--ftdi= needs a device"},
        {{"--ftdi=x:1"}, false, "--ftdi=x:1 is not an FTDI device description (d:BUS/ADDR"},
        {{"--ftdi=d:1/999"}, false, "--ftdi=d:1/999 is not an FTDI device description (d:BUS/ADDR in decimal as lsusb shows them, the address 1 to 127"},
        {{"--ftdi=d:1/2", "--ftdi=d:1/3"}, false, "--ftdi given twice"},
        {{"--gpio", "gpiochip0:0,1,2,3,4,5,6,7", "--gpio", "gpiochip1:0,1,2,3,4,5,6,7"}, false, "--gpio given twice"},
        {{"--ftdi", "--ftdi-channel", "B", "--ftdi-rate", "250000"}, true, ""},
        {{"--probe=x"}, false, "takes no value"},
        // A second use of a single-valued option would silently win (or be lost).
        {{"--sim", "--trace", "a", "--trace", "b"}, false, "kvbench: --trace given twice"},
        {{"--sim", "--sim"}, false, "kvbench: --sim given twice"},
        {{"--run", "s", "--log", "a", "--log=b"}, false, "kvbench: --log given twice"},
        {{"--ftdi", "--ftdi-rate", "3000", "--ftdi-rate", "4000"}, false, "kvbench: --ftdi-rate given twice"},
        {{"--ftdi", "--ftdi-channel", "A", "--ftdi-channel=B"}, false, "kvbench: --ftdi-channel given twice"},
        {{"--sweep", "3", "--sweep", "4"}, false, "kvbench: --sweep given twice"},
        {{"--sweep", "3", "--repeat", "2", "--repeat", "3"}, false, "kvbench: --repeat given twice"},
        // The word after --sweep is its board, never the port address.
        {{"--sweep", "abc"}, false, "kvbench: --sweep takes a board number from 0 to 7"},
        // A tool drives no board: an output with it would be ignored.
        {{"--probe", "--sim"}, false, "kvbench: --probe drives no board: drop --sim"},
        {{"--list", "3", "--sim"}, false, "kvbench: --list drives no board: drop --sim"},
        {{"--gpio", "gpiochip0:0,1,2,3,4,5,6,7", "--decode", "t.vcd"}, false, "kvbench: --decode drives no board: drop --gpio"},
        {{"--sweep", "2", "--print-script", "--ftdi"}, false, "kvbench: --print-script drives no board: drop --ftdi"},
        {{"--list", "--", "--sim"}, true, ""},
        // Nor a recording, a step log, listening or the page: the tool would take them and write nothing.
        {{"--decode", "t.vcd", "--trace", "t2"}, false, "kvbench: --decode drives no board: drop --trace"},
        {{"--list", "--vcd", "l.vcd"}, false, "kvbench: --list drives no board: drop --vcd"},
        {{"--sweep", "2", "--print-script", "--log", "l"}, false, "kvbench: --print-script drives no board: drop --log"},
        {{"--sweep", "2", "--print-script", "--listen", "default"}, false,
         "kvbench: --print-script drives no board: drop --listen"},
        {{"--sweep", "2", "--dwell", "2s", "--pause", "1s", "--repeat", "2", "--print-script"}, true, ""},
        // A description after --ftdi with a blank would become the port address.
        {{"--ftdi", "d:1/2"}, false, "kvbench: --ftdi d:1/2: the device goes after '=': --ftdi=d:1/2"},
        {{"--ftdi", "i:0x0403:0x6014"}, false, "--ftdi=i:0x0403:0x6014"},
        {{"--ftdi", "s:0x0403:0x6014:FT1"}, false, "--ftdi=s:0x0403:0x6014:FT1"},
        {{"--ftdi", "3bc"}, true, ""},
        // Raw I/O reaches whatever is at the address: only a plain hex one past the PC's own devices.
        {{"--raw-io", "378"}, true, ""},
        {{"--raw-io", "0x3BC"}, true, ""},
        {{"--raw-io", "--force", "E010"}, true, ""},
        {{"--raw-io", "100"}, true, ""},
        {{"--raw-io"}, true, ""},
        {{"--raw-io", "--force", "xyz"}, false, "kvbench: --raw-io: the port address \"xyz\" is not a hex number"},
        {{"--raw-io", "378h"}, false, "the port address \"378h\" is not a hex number"},
        {{"--raw-io", "0x"}, false, "the port address \"0x\" is not a hex number"},
        {{"--raw-io", "-378"}, false, "the port address \"-378\" is not a hex number"},
        {{"--raw-io", "--force", "10378"}, false, "the port address \"10378\" is above FFFF"},
        {{"--raw-io", "--force", "60"}, false, "the port address \"60\" is in the PC's system range 000-0FF"},
        {{"--raw-io", "--force", "0"}, false, "the port address \"0\" is in the PC's system range 000-0FF"},
        {{"--raw-io", "--force", "0x0FF"}, false, "the port address \"0x0FF\" is in the PC's system range"},
        // The simulated port keeps the documented parse: the address only labels the trace.
        {{"--sim", "xyz"}, true, ""},
        {{"--sim", "10378"}, true, ""},
    };
    for (const auto& c : cases) {
        if (!built_with(c.args)) continue; // a case of an option this build leaves out
        // The casts are needed because the parser takes char** as main gets it. The words are
        // string literals, so the parser must not write into them.
        std::vector<char*> argv{const_cast<char*>("kvbench")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // New for each case, so that none starts from values or a message an earlier one left.
        options o;
        std::string err;
        // The count is what bounds the words: unlike the argv of main, this vector has no null
        // pointer after the last one.
        EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), o, err), c.ok) << c.args[0];
        if (!c.ok) {
            // A search, not a comparison, so a row can give just the part of the message that
            // matters.
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
    }
    // One dash does not make an option: --list takes the 3, and -378 has to be left over as the
    // port address.
    char* argv[] = {const_cast<char*>("kvbench"), const_cast<char*>("--list"), const_cast<char*>("3"),
                    const_cast<char*>("-378")};
    options o;
    std::string err;
    // Asserted, because the fields checked next mean nothing after a refused line.
    ASSERT_TRUE(parse_options(4, argv, o, err));
    EXPECT_TRUE(o.list);
    EXPECT_EQ(o.list_board, 3);
    // The address stays as typed, sign included. Only parse_port_adr makes a number of it, here
    // FC88 in hex.
    EXPECT_STREQ(o.port_arg, "-378");

    // Mixes both ways to give a value: inside the word, as in --dwell=1.5s, and in the next word,
    // as in --sweep 2 and --log l.jsonl.
    char* sweep[] = {const_cast<char*>("kvbench"), const_cast<char*>("--sweep"), const_cast<char*>("2"),
                     const_cast<char*>("--dwell=1.5s"), const_cast<char*>("--loop"), const_cast<char*>("--log"),
                     const_cast<char*>("l.jsonl"), const_cast<char*>("378")};
    options w;
    ASSERT_TRUE(parse_options(8, sweep, w, err)) << err;
    EXPECT_TRUE(w.sweep);
    EXPECT_EQ(w.sweep_board, 2);
    // The fraction must survive: 1.5 s is 1,500,000,000 ns, where whole seconds alone would give
    // 1,000,000,000.
    EXPECT_EQ(w.dwell_ns, 1'500'000'000u);
    // No --pause was given, so this is the default of one second.
    EXPECT_EQ(w.pause_ns, 1'000'000'000u);
    // With --loop the count is 0. A user cannot ask for that with --repeat, which refuses 0 in the
    // table above.
    EXPECT_EQ(w.repeat, 0u);
    EXPECT_EQ(w.log_path, "l.jsonl");
    EXPECT_STREQ(w.port_arg, "378");
    // After "--" every word is an operand: the first is the port address.
    char* end_argv[] = {const_cast<char*>("kvbench"), const_cast<char*>("--sim"), const_cast<char*>("--"),
                        const_cast<char*>("--trace"), const_cast<char*>("378")};
    options e;
    ASSERT_TRUE(parse_options(5, end_argv, e, err)) << err;
    // The assertion before this also keeps the output pointer from being followed after a refused
    // line.
    EXPECT_STREQ(e.output->name, "simulated");
    // Still empty, since --trace stood after the "--" and so opened no recording.
    EXPECT_EQ(e.trace_path, "");
    // The first operand wins even though the second, 378, is the one that looks like an address.
    EXPECT_STREQ(e.port_arg, "--trace");
}

// The layout matters beyond its looks, as built_with finds options by the way their entries start.
TEST(Options, HelpKeepsToEightyColumnsAndListsEveryOptionOnce) {
    const std::string help = help_text();
    std::size_t start = 0;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        // This has to end the test: with end at npos, end + 1 would wrap to 0 and the loop would
        // start over for ever.
        ASSERT_NE(end, std::string::npos) << "the help ends in a line feed";
        // The length leaves the line feed out, so a line of exactly 80 characters passes and one
        // of 81 fails.
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
        start = end + 1;
    }
    // The first and the last place found are the same when the text occurs once. A text that is
    // absent gives npos twice and passes too, so a build without FTDI or GPIO does not fail here.
    for (const char* opt : {"  --sim  ", "  --ftdi[=DEVICE]  ", "  --sweep [N]  ", "  --trace FILE  ", "  --gpio CHIP:LINES\n"})
        EXPECT_EQ(help.find(opt), help.rfind(opt)) << opt;
}

} // namespace
} // namespace kv
