// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/tools.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "catalog/catalog.h"
#include "board/decoder.h"
#include "catalog/wiring.h"
#include "port/output_table.h"

namespace kv {

namespace {

// Integer division and remainder keep every nanosecond, where a double would round long times:
// 1500000020 gives "1.500000020".
std::string seconds(std::uint64_t t_ns) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(t_ns / 1'000'000'000u),
                  static_cast<unsigned long long>(t_ns % 1'000'000'000u));
    return buf;
}

// `v` is ignored when the value is not known, so callers may pass any filler, such as 0.
std::string value_text(bool known, std::uint16_t v) { return known ? std::to_string(v) : "?"; }

// The width the wiring sheet's notes keep to.
constexpr std::size_t WIRING_WIDTH = 72;

// `text` in lines of at most `width`, broken at blanks, each ending in a line feed.
std::string wrapped(const std::string& text, std::size_t width) {
    std::string out, line;
    std::size_t from = 0;
    while (from < text.size()) {
        // After the last word find returns npos, which min turns into the text's size; `from` then
        // passes the end and the loop stops.
        const std::size_t blank = std::min(text.find(' ', from), text.size());
        const std::string word = text.substr(from, blank - from);
        // The 1 counts the joining blank. At width 72 a line of 66 takes a word of 5 (66 + 1 + 5 =
        // 72), but a word of 6 starts a new line. A word longer than the width is not split: it
        // gets a line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = blank + 1;
    }
    return line.empty() ? out : out + line + "\n";
}

std::string board_list(const std::vector<int>& b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The last number is joined with "and", the others with commas: 1, 4, 6 gives "1, 4 and
        // 6", and a single number stands alone.
        if (i != 0) s += i + 1 == b.size() ? " and " : ", ";
        s += std::to_string(b[i]);
    }
    return s;
}

} // namespace

int run_decode(const options& opt) {
    recording rec;
    std::string error;
    if (!read_recording(opt.decode_path, rec, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    int board = -1;
    const char* how = "given with --board";
    if (opt.board) {
        board = *opt.board;
    } else {
        // For a VCD recording the first sample is taken as the state before the reset, so it is
        // not counted among the reset's writes.
        const board_guess g = identify_board(rec.samples, rec.vcd);
        if (g.board < 0) {
            // No candidates means that no board's complete reset matches the opening. Several mean
            // that their resets match over the same, longest number of samples, so only the user
            // can choose.
            if (g.candidates.empty())
                std::fprintf(stderr, "kvbench: %s: no board's reset opens the recording; give --board N\n",
                             opt.decode_path.c_str());
            else
                std::fprintf(stderr, "kvbench: %s: the opening fits boards %s; give --board N\n",
                             opt.decode_path.c_str(), board_list(g.candidates).c_str());
            return 2;
        }
        board = g.board;
        how = "identified by the reset that opens the recording";
    }
    // The view lists changes in sample order. Each sound starts as unknown, so its first row
    // appears when its bits are first all defined; a later "?" row means that one of them became
    // undefined again.
    const board_view v = decode_lines(board, rec.samples);
    const board_rec& br = boards[static_cast<std::size_t>(board)];
    std::printf("Board %d: %s (%s)\n", board, br.name, how);
    std::printf("%20s  %3s  %-17s  %s\n", "time (s)", "key", "sound", "value");
    for (const sound_change& c : v.changes)
        std::printf("%20s  %3u  %-17s  %s\n", seconds(c.t_ns).c_str(), static_cast<unsigned>(c.sound),
                    br.sounds[c.sound].name, value_text(c.known, c.value).c_str());
    // A recording ends early where the output was lost: the board kept what had reached it.
    if (rec.output_lost_ns)
        std::printf("The output was lost at %s s: nothing after reached the board, so the final values are the last that did%s.\n",
                    seconds(*rec.output_lost_ns).c_str(),
                    rec.output_unconfirmed ? " (or, as the adapter did not confirm the last writes before, the values "
                                             "before them: a pulse's off may not have reached the board)"
                                           : "");
    std::printf("Final values:\n");
    // final_values has one entry per sound, in the order of the board's table, so the same index
    // serves both. An entry without a value prints as "?", not as the 0 passed along with it.
    for (std::uint16_t i = 0; i < br.count; ++i) {
        const auto& f = v.final_values[i];
        std::printf("%20s  %3u  %-17s  %s\n", "", static_cast<unsigned>(i), br.sounds[i].name,
                    value_text(f.has_value(), f.value_or(0)).c_str());
    }
    return 0;
}

int print_wiring(const options& opt) {
    // Then where D0-D7 come out on each output, one paragraph.
    std::string pins;
    // Rows without a wiring text are skipped, and the rest are joined by one blank so that wrapped
    // can break between them as between words.
    for (const output_row* row : output_rows)
        if (row->wiring != nullptr) pins += (pins.empty() ? "" : " ") + std::string(row->wiring);
    // Without a number on --list the sheet is asked for with -1. The paragraph on the outputs
    // follows in either case, since it does not depend on the board.
    std::fputs((wiring_sheet(opt.list_board ? *opt.list_board : -1) + "\n" + wrapped(pins, WIRING_WIDTH)).c_str(), stdout);
    return 0;
}

} // namespace kv
