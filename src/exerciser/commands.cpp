#include "exerciser/exerciser.h"
#include "console/console.h"

namespace kv {

namespace {

enum class prompt_mode { ordinary, toggle, set };

// Sub-prompt of 'T' and 'S': a sound key of the board, or ESC. Returns the
// index and leaves the key in `k`.
std::uint16_t pick_sound(const char* label, std::uint16_t& k) {
    draw_sub_prompt(*cur_board, label);
    for (;;) {
        k = con_getkey();
        const std::uint16_t n = key_to_index(k);
        if (n < cur_board->count) return n;
    }
}

} // namespace

int prompt_row(const board_rec& board) { return board.count < 10 ? board.count + 5 : 15; }

void draw_prompt(const board_rec& board) {
    const int row = prompt_row(board);
    con_goto(3, row + 1);
    con_clear_eol();
    con_goto(3, row);
    con_puts("Choose sound, or 'T' to Toggle, 'S' to Set, or 'I' to Initialize:  \b");
}

void draw_sub_prompt(const board_rec& board, const char* label) {
    con_goto(3, prompt_row(board));
    con_clear_eol();
    con_puts(label);
}

void run_commands() {
    const board_rec& board = *cur_board;
    const int row = prompt_row(board);
    for (;;) {
        draw_prompt(board);
        prompt_mode mode = prompt_mode::ordinary;
        std::uint16_t k = 0;
        std::uint16_t n = NO_INDEX;
        for (;;) {
            // Only the last key of any type-ahead counts.
            k = con_getkey();
            while (con_key_ready()) k = con_getkey();
            if ((k & 0xFF) == KEY_ESC) quit_program(0);
            k = static_cast<std::uint16_t>((k & 0xFF00) | static_cast<unsigned char>(to_upper(static_cast<char>(k & 0xFF))));
            const char c = static_cast<char>(k & 0xFF);
            if (c == 'I') break;
            if (c == 'T') {
                mode = prompt_mode::toggle;
                n = pick_sound("Toggle sound: ", k);
                break;
            }
            if (c == 'S') {
                mode = prompt_mode::set;
                n = pick_sound("Set sound: ", k);
                break;
            }
            n = key_to_index(k);
            if (n < board.count) break;
        }
        con_putc(static_cast<char>(k & 0xFF));
        if (to_upper(static_cast<char>(k & 0xFF)) == 'I' && mode == prompt_mode::ordinary) {
            init_board(board);
            continue;
        }
        const sound_rec& s = board.sounds[n];
        std::uint16_t action = s.kind;
        if (mode == prompt_mode::toggle) action = ACT_TOGGLE;
        if (mode == prompt_mode::set) action = ACT_SET;
        std::uint16_t v = 0;
        if (action == ACT_SET) {
            con_goto(3, row + 1);
            con_puts("Enter new value: ");
            v = read_value(s.mask);
            if (v > s.mask) continue;
        }
        do_action(n, action, v, board.sounds);
    }
}

std::uint16_t read_value(std::uint16_t max) {
    const int x0 = con_col();
    const int y0 = con_row();
    if (max < 10) {
        for (;;) {
            const std::uint16_t key = con_getkey();
            if ((key & 0xFF) == KEY_ENTER) return static_cast<std::uint16_t>(max + 1);
            const std::uint16_t n = key_to_index(key);
            if (n > max) continue;
            con_putc(static_cast<char>(key & 0xFF));
            return n;
        }
    }
    std::uint16_t value = 0;
    int digits = 0;
    for (;;) {
        const std::uint16_t key = con_getkey();
        const char c = static_cast<char>(key & 0xFF);
        if (c == KEY_ESC) quit_program(0);
        if (c == KEY_ENTER) {
            if (digits > 0) return value;
            return static_cast<std::uint16_t>(max + 1);
        }
        if (c == KEY_BS) {
            value = static_cast<std::uint16_t>(value / 10);
            if (digits > 0) --digits;
        } else if (c >= '0' && c <= '9') {
            const std::uint32_t t = std::uint32_t{value} * 10u + static_cast<std::uint32_t>(c - '0');
            if (t <= max) {
                value = static_cast<std::uint16_t>(t);
                if (digits == 0 || value > 9) ++digits;
            }
        }
        con_goto(x0, y0);
        if (digits > 0) con_printf("%u", static_cast<unsigned>(value));
        con_clear_eol();
    }
}

} // namespace kv
