// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel/channel.h"

#include <bit>

#include "port/lpt.h"

namespace kv {

namespace {

output_state regs{};

// The data byte as wanted on D0-D7: CH_DIRECT's register.
std::uint16_t& image() { return regs[CH_DIRECT].now; }

// Bits of a register `c` is `channels[c].width` wide in.
constexpr std::uint16_t width_mask(channel c) {
    return static_cast<std::uint16_t>((1u << channels[c].width) - 1u);
}

// The send being built: the senders below append the data byte here at
// each point where it goes out, and change the registers as if it had.
lpt_send building;

void put_out() { building.add(static_cast<std::uint8_t>(image())); }

void set_lines(std::uint8_t lines) { image() = static_cast<std::uint16_t>(image() | lines); }
void clear_lines(std::uint8_t lines) { image() = static_cast<std::uint16_t>(image() & ~lines); }
// `lines` of the image to `bits` (a subset of them), the others kept.
void put_lines(std::uint8_t lines, std::uint8_t bits) {
    image() = static_cast<std::uint16_t>((image() & ~lines) | bits);
}

// CH_DIRECT's sent copy is the byte on the port, whichever writer left it.
void mark_port_sent() { regs[CH_DIRECT].sent = image(); }

// One serial shift register: every bit of the register, least significant
// first, on the channel's data line with a clock pulse each, then a strobe
// pulse to latch them. Only the channel's own lines change.
void shift_out(const chan_desc& ch, std::uint16_t value) {
    clear_lines(static_cast<std::uint8_t>(ch.data | ch.clock | ch.strobe));
    for (int i = 0; i < ch.sent; ++i) {
        put_lines(ch.data, ((value >> i) & 1u) != 0 ? ch.data : std::uint8_t{0});
        put_out();
        set_lines(ch.clock);
        put_out();
        clear_lines(ch.clock);
        put_out();
    }
    set_lines(ch.strobe);
    put_out();
    clear_lines(ch.strobe);
    put_out();
    mark_port_sent();
}

// The addressable latch: for each address whose bit changed, lowest first,
// the address and the bit are put on their lines with the write enable high,
// then the enable is pulsed low. The other lines are carried.
void latch_out(const chan_desc& ch, std::uint16_t changed, std::uint16_t value) {
    const int addr_shift = std::countr_zero(ch.addr);
    for (std::uint16_t address = 0; changed != 0; ++address, changed >>= 1, value >>= 1) {
        if ((changed & 1u) == 0) continue;
        const auto bit = (value & 1u) != 0 ? ch.data : std::uint8_t{0};
        put_lines(static_cast<std::uint8_t>(ch.addr | ch.data | ch.strobe),
                  static_cast<std::uint8_t>(((address << addr_shift) & ch.addr) | bit | ch.strobe));
        put_out();
        clear_lines(ch.strobe);
        put_out();
        set_lines(ch.strobe);
        put_out();
    }
    mark_port_sent();
}

// The writer of channel `c`, as its lines in the channel table describe it:
// the data byte itself, a latch (address lines), or a shift register. Builds
// the send into `building`.
void build_channel(channel c) {
    channel_reg& r = regs[c];
    const chan_desc& ch = channels[c];
    if (ch.addr != 0) {
        latch_out(ch, static_cast<std::uint16_t>(r.now ^ r.sent), r.now);
    } else {
        if (r.now == r.sent) return;
        if (c == CH_DIRECT) put_out();
        else shift_out(ch, r.now);
    }
    r.sent = r.now;
}

// The longest sends: every bit of the widest shift register, and all eight latch addresses.
static_assert(3 * 16 + 2 <= lpt_send::CAPACITY && 3 * 8 <= lpt_send::CAPACITY);

// Builds and writes one send at once (the registers change as it is built).
void send_channel(channel c) {
    building.count = 0;
    build_channel(c);
    port_send(port_adr(), building);
}

} // namespace

const output_state& output_registers() { return regs; }
void output_clear() { regs = output_state{}; }

void set_field(const sound_rec& s, std::uint16_t value) {
    std::uint16_t& reg = regs[s.chan].now;
    const auto field = static_cast<std::uint16_t>(field_bits(s));
    const auto bits = static_cast<std::uint16_t>(((value & s.mask) ^ s.invert) << s.shift);
    reg = static_cast<std::uint16_t>((reg & ~field) | bits);
}

std::uint16_t get_field(const sound_rec& s) {
    return static_cast<std::uint16_t>(((regs[s.chan].now >> s.shift) ^ s.invert) & s.mask);
}

void flush_channel(const sound_rec& sound) { send_channel(sound.chan); }

channel_send prepare_send(const sound_rec& sound, std::uint16_t value) {
    const output_state before = regs;
    set_field(sound, value);
    building.count = 0;
    build_channel(sound.chan);
    const channel_send s{building, regs};
    regs = before;
    return s;
}

std::uint64_t send_prepared(const channel_send& send) {
    regs = send.after;
    return port_send_marked(port_adr(), send.bytes);
}

bool send_prepared_at(const channel_send& send, std::uint64_t deadline) {
    if (!port_send_at(port_adr(), send.bytes, deadline)) return false;
    regs = send.after;
    return true;
}

void force_resend_direct() {
    regs[CH_DIRECT].sent = static_cast<std::uint16_t>(~image() & width_mask(CH_DIRECT));
}

void force_resend_registers() {
    for (std::size_t c = 0; c < CHANNEL_COUNT; ++c) {
        if (c == CH_DIRECT) continue;
        channel_reg& r = regs[c];
        r.sent = static_cast<std::uint16_t>(~r.now & width_mask(static_cast<channel>(c)));
    }
}

void send_direct() { send_channel(CH_DIRECT); }
void send_sr8_d0() { send_channel(CH_SR8_D0); }
void send_sr6() { send_channel(CH_SR6); }
void send_sr8_d1() { send_channel(CH_SR8_D1); }
void send_sr16() { send_channel(CH_SR16); }
void send_latch() { send_channel(CH_LATCH); }

void reset_board(const board_rec& board) {
    const sound_rec* const first = board.sounds;
    const sound_rec* const last = board.sounds + board.count;
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan == CH_DIRECT) set_field(*s, 0);
    force_resend_direct();
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan == CH_DIRECT) flush_channel(*s);
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan != CH_DIRECT) set_field(*s, 0);
    force_resend_registers();
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan != CH_DIRECT) flush_channel(*s);
}

} // namespace kv
