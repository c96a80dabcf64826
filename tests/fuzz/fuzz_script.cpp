// SPDX-License-Identifier: GPL-3.0-or-later
// The script checker on any text: it never crashes; what it accepts names
// only boards, sounds and values that exist; what it refuses is one line
// naming a line of the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "exerciser/script.h"

namespace {

// Aborting is how libFuzzer learns of a finding: it then keeps the input for replay. The script
// goes out through `%s`, so one holding a NUL byte prints only up to it.
[[noreturn]] void fail(const std::string& text, const std::string& why) {
    std::fprintf(stderr, "script checker: %s\n--- script ---\n%s\n", why.c_str(), text.c_str());
    std::abort();
}

// Walks the steps in order and calls itself for the body of a `repeat`. `depth` is the number of
// blocks around these steps, 0 for the script itself.
void check(const std::string& text, const std::vector<kv::script_step>& steps, int depth = 0) {
    for (const kv::script_step& s : steps) {
        switch (s.kind) {
        case kv::step_kind::repeat:
            // 0: `repeat forever`, which must send something.
            if (s.count > 1'000'000) fail(text, "repeat count out of range");
            if (s.count == 0 && !kv::script_sends(s.body)) fail(text, "a block for ever that sends nothing");
            if (s.body.empty()) fail(text, "an empty block");
            // This block is itself one level, hence the + 1: a block at the top of the script
            // counts as 1, and exactly MAX_SCRIPT_DEPTH levels pass.
            if (depth + 1 > kv::MAX_SCRIPT_DEPTH) fail(text, "blocks nested too deep");
            check(text, s.body, depth + 1);
            break;
        case kv::step_kind::wait:
            // The `ull` makes the product 64-bit: 86'400'000'000'000 ns does not fit an int.
            // Exactly 24 hours passes.
            if (s.wait_ns > 24ull * 3600 * 1'000'000'000) fail(text, "wait over 24 hours");
            break;
        case kv::step_kind::board:
        case kv::step_kind::init:
            if (s.board < 0 || s.board >= static_cast<int>(kv::boards.size())) fail(text, "no such board");
            break;
        // Every kind without a case of its own is held to be a sound step, so a new kind that
        // carries no sound needs its own case above.
        default: {
            if (s.board < 0 || s.board >= static_cast<int>(kv::boards.size())) fail(text, "sound step without a board");
            const kv::board_rec& b = kv::boards[static_cast<std::size_t>(s.board)];
            // Has to come before the mask check, which indexes the board's sounds with this
            // number.
            if (s.sound >= b.count) fail(text, "no such sound");
            // The mask doubles as the largest value: with a mask of 0x0F, 15 passes and 16 fails.
            if (s.value > b.sounds[s.sound].mask) fail(text, "value above the maximum");
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built from pointer and size because the input has no terminator and may hold NUL bytes.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto steps = kv::parse_script(text, "fuzz", error);
    if (steps) {
        check(text, *steps);
        return 0;
    }
    // One more than the newlines, so the place after a final newline is a line too: "a\nb\n" has
    // 3, an empty text 1.
    int lines = 1;
    for (const char c : text) lines += c == '\n';
    const std::string head = "kvbench: fuzz:";
    if (error.compare(0, head.size(), head) != 0) fail(text, "error without the file: " + error);
    // `atoi` gives 0 when no number follows the prefix, and the range check below then refuses it.
    const int line = std::atoi(error.c_str() + head.size());
    if (line < 1 || line > lines) fail(text, "error names line " + std::to_string(line) + ": " + error);
    if (error.find('\n') != std::string::npos) fail(text, "error of more than one line: " + error);
    return 0;
}
