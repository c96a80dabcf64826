// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The eight sound boards and their 57 sound inputs. Constant data only: the
// other modules read these records directly and nothing is built at run time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

// A sound's default action; the values are the ones the command loop passes on.
enum action : std::uint16_t { ACT_SET = 0, ACT_TOGGLE = 1, ACT_PULSE = 2, ACT_BURST = 3 };

// Output channel behind the data lines; indexes the per-channel tables.
enum channel : std::uint16_t {
    CH_DIRECT = 0,
    CH_SR8_D0 = 1,
    CH_SR6 = 2,
    CH_SR8_D1 = 3,
    CH_SR16 = 4,
    CH_LATCH = 5,
};
inline constexpr std::size_t CHANNEL_COUNT = 6;

// Data lines as bits of the port byte (bit n drives Dn).
inline constexpr std::uint8_t D0 = 0x01, D1 = 0x02, D2 = 0x04, D3 = 0x08, D4 = 0x10, D5 = 0x20,
                              D6 = 0x40, D7 = 0x80;

// How one channel reaches the wire. For shift registers: serial data, shift
// clock and latch strobe lines and the bit count. For the latch: address lines
// D0-D2, data D3, write enable D4. CH_DIRECT drives whatever bits its fields use.
struct chan_desc {
    channel id;          // the entry's own index, checked below
    const char* name;
    std::uint8_t width;  // register width in bits
    std::uint8_t data;   // serial data line, or latch data line
    std::uint8_t clock;  // shift clock line (0: none)
    std::uint8_t strobe; // latch strobe line, or latch write enable
    std::uint8_t addr;   // latch address lines (0: none)
    std::uint8_t sent;   // bits actually shifted out (CH_SR6 sends only 6)
};

inline constexpr std::array<chan_desc, CHANNEL_COUNT> channels{{
    {CH_DIRECT, "CH_DIRECT", 8, 0, 0, 0, 0, 8},
    {CH_SR8_D0, "CH_SR8_D0", 8, D7, D4, D0, 0, 8},
    {CH_SR6, "CH_SR6", 8, D0, D1, D2, 0, 6},
    {CH_SR8_D1, "CH_SR8_D1", 8, D7, D4, D1, 0, 8},
    {CH_SR16, "CH_SR16", 16, D7, D4, D0, 0, 16},
    {CH_LATCH, "CH_LATCH", 8, D3, 0, D4, D0 | D1 | D2, 8},
}};

constexpr bool channels_in_order() {
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (channels[i].id != i) return false;
    return true;
}
static_assert(channels_in_order(), "channels[] must be indexed by its channel number");

// Data lines a register channel drives (its serial, clock, strobe and address lines).
constexpr std::uint8_t chan_lines(channel c) {
    const chan_desc& d = channels[c];
    return static_cast<std::uint8_t>(d.data | d.clock | d.strobe | d.addr);
}

struct sound_rec {
    const char* name;
    action kind;
    std::uint16_t hold;   // delay units a pulse or burst stays on
    channel chan;
    std::uint16_t mask;   // right-aligned field mask; also the largest value
    std::uint16_t invert; // XORed between logical value and register bits
    std::uint16_t shift;  // position of the field's lowest bit in the register
};

struct board_rec {
    const char* name;
    std::uint16_t count;
    const sound_rec* sounds; // first of `count` consecutive records
};

inline constexpr std::size_t SOUND_COUNT = 57;

inline constexpr std::array<sound_rec, SOUND_COUNT> sound_table{{
    /* 0.0 */ {"Tank Enable", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 1},
    /* 0.1 */ {"Beep Enable", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 2},
    /* 0.2 */ {"Chopper Enable", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 3},
    /* 0.3 */ {"Tank Fire", ACT_PULSE, 1, CH_SR8_D0, 0x1, 0x1, 7},
    /* 0.4 */ {"Hi Explosion", ACT_PULSE, 1, CH_SR8_D0, 0x1, 0x1, 6},
    /* 0.5 */ {"Jeep Fire", ACT_PULSE, 1, CH_SR8_D0, 0x1, 0x1, 5},
    /* 0.6 */ {"Lo Explosion", ACT_PULSE, 1, CH_SR8_D0, 0x1, 0x1, 4},
    /* 0.7 */ {"Tank Speed", ACT_SET, 0, CH_SR8_D0, 0xF, 0x0, 0},
    /* 1.0 */ {"Explosion", ACT_PULSE, 0, CH_DIRECT, 0x1, 0x1, 7},
    /* 1.1 */ {"Laser", ACT_PULSE, 4, CH_DIRECT, 0x1, 0x1, 4},
    /* 1.2 */ {"Torpedo", ACT_PULSE, 3, CH_DIRECT, 0x1, 0x1, 3},
    /* 1.3 */ {"Background Speed", ACT_SET, 0, CH_SR6, 0x7, 0x0, 3},
    /* 1.4 */ {"Background Enable", ACT_TOGGLE, 0, CH_SR6, 0x1, 0x1, 2},
    /* 1.5 */ {"Beep", ACT_TOGGLE, 0, CH_SR6, 0x1, 0x1, 1},
    /* 1.6 */ {"Motor", ACT_TOGGLE, 0, CH_SR6, 0x1, 0x1, 0},
    /* 2.0 */ {"Loud Explosion", ACT_PULSE, 1, CH_SR8_D1, 0x1, 0x1, 7},
    /* 2.1 */ {"Soft Explosion", ACT_PULSE, 1, CH_SR8_D1, 0x1, 0x1, 6},
    /* 2.2 */ {"Thrust", ACT_TOGGLE, 0, CH_SR8_D1, 0x1, 0x1, 5},
    /* 2.3 */ {"Fire", ACT_PULSE, 1, CH_SR8_D1, 0x1, 0x1, 4},
    /* 2.4 */ {"Capture", ACT_PULSE, 1, CH_SR8_D1, 0x1, 0x1, 3},
    /* 2.5 */ {"Nuke", ACT_TOGGLE, 0, CH_SR8_D1, 0x1, 0x0, 2},
    /* 2.6 */ {"Photon", ACT_PULSE, 1, CH_SR8_D1, 0x1, 0x1, 1},
    /* 2.7 */ {"Music Enable", ACT_TOGGLE, 0, CH_SR16, 0x1, 0x0, 15},
    /* 2.8 */ {"Music Volume", ACT_SET, 0, CH_SR16, 0x7, 0x7, 12},
    /* 2.9 */ {"Music Pitch", ACT_SET, 0, CH_SR16, 0xFFF, 0x0, 0},
    /* 3.0 */ {"Explosion", ACT_PULSE, 1, CH_DIRECT, 0x1, 0x0, 0},
    /* 3.1 */ {"Fire", ACT_PULSE, 1, CH_DIRECT, 0x1, 0x0, 1},
    /* 3.2 */ {"Thrust 1", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 2},
    /* 3.3 */ {"Thrust 2", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 3},
    /* 3.4 */ {"Sound Enable", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 4},
    /* 4.0 */ {"Loud Explosion", ACT_PULSE, 1, CH_DIRECT, 0x1, 0x1, 1},
    /* 4.1 */ {"Soft Explosion", ACT_PULSE, 1, CH_DIRECT, 0x1, 0x1, 2},
    /* 4.2 */ {"Laser Enable", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 3},
    /* 4.3 */ {"Fire Ball Enable", ACT_TOGGLE, 0, CH_SR8_D0, 0x1, 0x1, 7},
    /* 4.4 */ {"Shield Enable", ACT_TOGGLE, 0, CH_SR8_D0, 0x1, 0x1, 6},
    /* 4.5 */ {"Star Enable", ACT_TOGGLE, 0, CH_SR8_D0, 0x1, 0x0, 5},
    /* 4.6 */ {"Thrust Enable", ACT_TOGGLE, 0, CH_SR8_D0, 0x1, 0x1, 4},
    /* 4.7 */ {"Background Enable", ACT_TOGGLE, 0, CH_SR8_D0, 0x1, 0x1, 3},
    /* 4.8 */ {"Background Speed", ACT_SET, 0, CH_SR8_D0, 0x7, 0x0, 0},
    /* 5.0 */ {"Explosion", ACT_PULSE, 0, CH_DIRECT, 0x1, 0x0, 0},
    /* 5.1 */ {"Laser 1", ACT_PULSE, 1, CH_DIRECT, 0x1, 0x0, 1},
    /* 5.2 */ {"Laser 2", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x0, 2},
    /* 5.3 */ {"K On/Off", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 3},
    /* 5.4 */ {"Master On/Off", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x1, 4},
    /* 5.5 */ {"K Exit", ACT_TOGGLE, 0, CH_DIRECT, 0x1, 0x0, 7},
    /* 6.0 */ {"Bong", ACT_PULSE, 1, CH_DIRECT, 0x1, 0x1, 0},
    /* 6.1 */ {"Whoosh", ACT_PULSE, 0, CH_DIRECT, 0x1, 0x1, 1},
    /* 6.2 */ {"Explosion", ACT_PULSE, 0, CH_DIRECT, 0x1, 0x1, 2},
    /* 6.3 */ {"Ping 1", ACT_PULSE, 1, CH_DIRECT, 0x1, 0x1, 3},
    /* 6.4 */ {"Ping 2", ACT_PULSE, 1, CH_DIRECT, 0x1, 0x1, 4},
    /* 6.5 */ {"Hatch", ACT_PULSE, 6, CH_DIRECT, 0x1, 0x1, 7},
    /* 7.0 */ {"Explosion", ACT_PULSE, 0, CH_LATCH, 0x1, 0x1, 0},
    /* 7.1 */ {"Rumble", ACT_TOGGLE, 0, CH_LATCH, 0x1, 0x1, 1},
    /* 7.2 */ {"Laser", ACT_BURST, 4, CH_LATCH, 0x1, 0x1, 2},
    /* 7.3 */ {"Shield", ACT_TOGGLE, 0, CH_LATCH, 0x1, 0x1, 3},
    /* 7.4 */ {"Shield Bounce", ACT_PULSE, 0, CH_LATCH, 0x1, 0x1, 4},
    /* 7.5 */ {"Hyperspace", ACT_PULSE, 34, CH_LATCH, 0x1, 0x1, 5},
}};

inline constexpr std::array<board_rec, 8> boards{{
    {"Tread Storm", 8, &sound_table[0]},
    {"Pod Grab", 7, &sound_table[8]},
    {"Helionaut", 10, &sound_table[15]},
    {"Orbit Duel", 5, &sound_table[25]},
    {"Ring Keep", 9, &sound_table[30]},
    {"Void Harrier", 6, &sound_table[39]},
    {"Flare Pong", 6, &sound_table[45]},
    {"Rear Turret", 6, &sound_table[51]},
}};

// Most sounds a board may have: the screen and the key decoder are laid out for it.
inline constexpr std::uint16_t MAX_SOUNDS = 10;

// Register bits a sound's field occupies.
constexpr std::uint32_t field_bits(const sound_rec& s) { return std::uint32_t{s.mask} << s.shift; }

// Two register channels of one board may drive the same line only as the
// common serial data and clock of two shift registers (board 2's pair): any
// other shared line would clock or latch the wrong register.
constexpr bool lines_clash(channel a, channel b) {
    const chan_desc& x = channels[a];
    const chan_desc& y = channels[b];
    std::uint8_t shared = 0;
    if (x.clock != 0 && x.data == y.data && x.clock == y.clock) shared = static_cast<std::uint8_t>(x.data | x.clock);
    return (chan_lines(a) & chan_lines(b) & ~shared) != 0;
}

// First broken catalog rule as {board, sound, rule}; rule is nullptr when the
// tables hold every rule the channel writers and the screen rely on. Takes the
// tables as parameters so that the rules can be shown to catch bad tables.
struct catalog_fault {
    int board = -1;
    int sound = -1;
    const char* rule = nullptr;
};

constexpr catalog_fault check_catalog(std::span<const board_rec> board_list, std::span<const sound_rec> sound_list) {
    std::size_t next = 0;
    for (std::size_t b = 0; b < board_list.size(); ++b) {
        const board_rec& br = board_list[b];
        const int bi = static_cast<int>(b);
        if (br.count == 0 || br.count > MAX_SOUNDS) return {bi, -1, "count must be 1 to 10"};
        if (br.sounds != sound_list.data() + next || sound_list.size() - next < br.count)
            return {bi, -1, "sounds must follow the previous board's"};
        next += br.count;
        std::array<std::uint32_t, CHANNEL_COUNT> used{};
        for (std::uint16_t i = 0; i < br.count; ++i) {
            const sound_rec& s = br.sounds[i];
            const int si = static_cast<int>(i);
            if (s.chan >= CHANNEL_COUNT) return {bi, si, "chan must be 0 to 5"};
            if (s.kind > ACT_BURST) return {bi, si, "kind must be 0 to 3"};
            if (s.mask == 0 || (s.mask & (s.mask + 1u)) != 0) return {bi, si, "mask must be right-aligned"};
            if (s.shift >= channels[s.chan].width || (field_bits(s) >> channels[s.chan].width) != 0)
                return {bi, si, "mask << shift must fit the register"};
            if (s.chan == CH_SR6 && (field_bits(s) >> 6) != 0) return {bi, si, "CH_SR6 sends only 6 bits"};
            if ((s.invert & ~s.mask) != 0) return {bi, si, "invert must lie within mask"};
            if ((s.kind == ACT_SET || s.kind == ACT_TOGGLE) && s.hold != 0)
                return {bi, si, "hold must be 0 for ACT_SET and ACT_TOGGLE"};
            if (s.name == nullptr || s.name[0] == 0) return {bi, si, "name must not be empty"};
            if ((used[s.chan] & field_bits(s)) != 0) return {bi, si, "fields sharing a channel must use disjoint bits"};
            if (s.chan != CH_DIRECT && used[s.chan] == 0)
                for (std::size_t c = 1; c < CHANNEL_COUNT; ++c)
                    if (used[c] != 0 && lines_clash(static_cast<channel>(c), s.chan))
                        return {bi, si, "two register channels may share only serial data and clock lines"};
            used[s.chan] |= field_bits(s);
        }
        std::uint8_t register_lines = 0;
        for (std::size_t c = 1; c < CHANNEL_COUNT; ++c)
            if (used[c] != 0) register_lines |= chan_lines(static_cast<channel>(c));
        for (std::uint16_t i = 0; i < br.count; ++i) {
            const sound_rec& s = br.sounds[i];
            if (s.chan == CH_DIRECT && (field_bits(s) & register_lines) != 0)
                return {bi, static_cast<int>(i), "a CH_DIRECT field must not sit on a line another channel drives"};
        }
    }
    if (next != sound_list.size()) return {-1, -1, "every sound record must belong to a board"};
    return {};
}

constexpr catalog_fault check_catalog() { return check_catalog(boards, sound_table); }

// A broken rule fails the build here; the error names the record through the
// template arguments, catalog_rule_holds<false, board, sound>.
template <bool Holds, int Board, int Sound>
struct catalog_rule_holds {
    static_assert(Holds, "catalog rule broken at the <board, sound> named above; check_catalog().rule says which");
    static constexpr bool value = Holds;
};
inline constexpr catalog_fault catalog_state = check_catalog();
static_assert(catalog_rule_holds<catalog_state.rule == nullptr, catalog_state.board, catalog_state.sound>::value);

} // namespace kv
