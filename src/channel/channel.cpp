// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel/channel.h"

#include <bit>

#include "port/output_port.h"

namespace kv {

namespace {

// The data byte as wanted on D0-D7: CH_DIRECT's register.
std::uint16_t& image(channel_bank& b) { return b.regs[CH_DIRECT].now; }

// Bits of a register `c` is `channels[c].width` wide in.
constexpr std::uint16_t width_mask(channel c) {
    return static_cast<std::uint16_t>((1u << channels[c].width) - 1u);
}

// Tells the output, before a send, whether any input of the board is on
// (its value not 0) once `after` (the registers as the send leaves them) holds.
void note_inputs(channel_bank& b, const output_state& after) {
    if (b.resetting || b.reset_of == nullptr) return;
    bool on = false;
    for (std::uint16_t i = 0; i < b.reset_of->count && !on; ++i) {
        const sound_rec& s = b.reset_of->sounds[i];
        on = (((after[s.chan].now >> s.shift) ^ s.invert) & s.mask) != 0;
    }
    b.out.inputs_on(on);
}

void put_out(channel_bank& b) { b.building.add(static_cast<std::uint8_t>(image(b))); }

void set_lines(channel_bank& b, std::uint8_t lines) { image(b) = static_cast<std::uint16_t>(image(b) | lines); }
void clear_lines(channel_bank& b, std::uint8_t lines) { image(b) = static_cast<std::uint16_t>(image(b) & ~lines); }
// `lines` of the image to `bits` (a subset of them), the others kept.
void put_lines(channel_bank& b, std::uint8_t lines, std::uint8_t bits) {
    image(b) = static_cast<std::uint16_t>((image(b) & ~lines) | bits);
}

// CH_DIRECT's sent copy is the byte on the port, whichever writer left it.
void mark_port_sent(channel_bank& b) { b.regs[CH_DIRECT].sent = image(b); }

// One serial shift register: every bit of the register, least significant
// first, on the channel's data line with a clock pulse each, then a strobe
// pulse to latch them. Only the channel's own lines change.
void shift_out(channel_bank& b, const chan_desc& ch, std::uint16_t value) {
    clear_lines(b, static_cast<std::uint8_t>(ch.data | ch.clock | ch.strobe));
    for (int i = 0; i < ch.sent; ++i) {
        put_lines(b, ch.data, ((value >> i) & 1u) != 0 ? ch.data : std::uint8_t{0});
        put_out(b);
        set_lines(b, ch.clock);
        put_out(b);
        clear_lines(b, ch.clock);
        put_out(b);
    }
    set_lines(b, ch.strobe);
    put_out(b);
    clear_lines(b, ch.strobe);
    put_out(b);
    mark_port_sent(b);
}

// The addressable latch: for each address whose bit changed, lowest first,
// the address and the bit are put on their lines with the write enable high,
// then the enable is pulsed low. The other lines are carried.
void latch_out(channel_bank& b, const chan_desc& ch, std::uint16_t changed, std::uint16_t value) {
    const int addr_shift = std::countr_zero(ch.addr);
    for (std::uint16_t address = 0; changed != 0; ++address, changed >>= 1, value >>= 1) {
        if ((changed & 1u) == 0) continue;
        const auto bit = (value & 1u) != 0 ? ch.data : std::uint8_t{0};
        put_lines(b, static_cast<std::uint8_t>(ch.addr | ch.data | ch.strobe),
                  static_cast<std::uint8_t>(((address << addr_shift) & ch.addr) | bit | ch.strobe));
        put_out(b);
        clear_lines(b, ch.strobe);
        put_out(b);
        set_lines(b, ch.strobe);
        put_out(b);
    }
    mark_port_sent(b);
}

// The writer of channel `c`, as its lines in the channel table describe it:
// the data byte itself, a latch (address lines), or a shift register. Builds
// the send into `b.building`.
void build_channel(channel_bank& b, channel c) {
    channel_reg& r = b.regs[c];
    const chan_desc& ch = channels[c];
    if (ch.addr != 0) {
        latch_out(b, ch, static_cast<std::uint16_t>(r.now ^ r.sent), r.now);
    } else {
        if (r.now == r.sent) return;
        if (c == CH_DIRECT) put_out(b);
        else shift_out(b, ch, r.now);
    }
    r.sent = r.now;
    // The board takes a direct line's byte as it is written, a register's
    // value at the strobe rising or the latch enable falling: the last write
    // but one, the last putting the strobe or enable back.
    b.building.taken = c == CH_DIRECT || b.building.count < 2 ? b.building.count - 1 : b.building.count - 2;
}

// The longest sends: every bit of the widest shift register, and all eight latch addresses.
static_assert(3 * 16 + 2 <= port_bytes::CAPACITY && 3 * 8 <= port_bytes::CAPACITY);

// Builds and writes one send at once (the registers change as it is built).
send_report send_channel(channel_bank& b, channel c, send_stamps stamps) {
    b.building.count = 0;
    b.building.taken = 0;
    build_channel(b, c);
    note_inputs(b, b.regs);
    return b.out.send(b.building, stamps);
}

} // namespace

const output_state& output_registers(const channel_bank& bank) { return bank.regs; }
void output_clear(channel_bank& bank) {
    bank.regs = output_state{};
    bank.reset_of = nullptr;
}

void set_field(channel_bank& bank, const sound_rec& s, std::uint16_t value) {
    std::uint16_t& reg = bank.regs[s.chan].now;
    const auto field = static_cast<std::uint16_t>(field_bits(s));
    const auto bits = static_cast<std::uint16_t>(((value & s.mask) ^ s.invert) << s.shift);
    reg = static_cast<std::uint16_t>((reg & ~field) | bits);
}

std::uint16_t get_field(const channel_bank& bank, const sound_rec& s) {
    return static_cast<std::uint16_t>(((bank.regs[s.chan].now >> s.shift) ^ s.invert) & s.mask);
}

send_report flush_channel(channel_bank& bank, const sound_rec& sound, send_stamps stamps) {
    return send_channel(bank, sound.chan, stamps);
}

channel_send prepare_send(channel_bank& bank, const sound_rec& sound, std::uint16_t value) {
    const output_state before = bank.regs;
    set_field(bank, sound, value);
    bank.building.count = 0;
    bank.building.taken = 0;
    build_channel(bank, sound.chan);
    const channel_send s{bank.building, bank.regs};
    bank.regs = before;
    return s;
}

void prepare_sends(channel_bank& bank, const sound_rec& sound, const std::uint16_t* values, std::size_t n,
                   channel_send* out) {
    const output_state before = bank.regs;
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = prepare_send(bank, sound, values[k]);
        bank.regs = out[k].after;
    }
    bank.regs = before;
}

send_report send_prepared(channel_bank& bank, const channel_send& send, send_stamps stamps) {
    bank.regs = send.after;
    note_inputs(bank, bank.regs);
    return bank.out.send(send.bytes, stamps);
}

send_report send_prepared_at(channel_bank& bank, const channel_send& send, std::uint64_t deadline) {
    note_inputs(bank, send.after);
    const send_report r = bank.out.send_at(send.bytes, deadline);
    if (r.ok) bank.regs = send.after;
    return r;
}

std::size_t send_prepared_sequence(channel_bank& bank, const channel_send* sends, const std::uint64_t* gaps_ns,
                                   std::size_t n, send_report* reports, wait_watcher& watch, send_stamps stamps) {
    std::array<timed_send, MAX_SEQUENCE> timed{};
    for (std::size_t k = 0; k < n; ++k) timed[k] = timed_send{&sends[k].bytes, gaps_ns[k]};
    if (n != 0) note_inputs(bank, sends[n - 1].after);
    const std::size_t done = bank.out.send_sequence(timed.data(), n, reports, watch, stamps);
    // The first send's registers are taken whatever became of it, as an untimed send's are.
    if (n != 0) bank.regs = sends[done > 0 ? done - 1 : 0].after;
    return done;
}

void force_resend_direct(channel_bank& bank) {
    bank.regs[CH_DIRECT].sent = static_cast<std::uint16_t>(~image(bank) & width_mask(CH_DIRECT));
}

void force_resend_registers(channel_bank& bank) {
    for (std::size_t c = 0; c < CHANNEL_COUNT; ++c) {
        if (c == CH_DIRECT) continue;
        channel_reg& r = bank.regs[c];
        r.sent = static_cast<std::uint16_t>(~r.now & width_mask(static_cast<channel>(c)));
    }
}

void send_direct(channel_bank& bank) { send_channel(bank, CH_DIRECT, send_stamps::none); }
void send_sr8_d0(channel_bank& bank) { send_channel(bank, CH_SR8_D0, send_stamps::none); }
void send_sr6(channel_bank& bank) { send_channel(bank, CH_SR6, send_stamps::none); }
void send_sr8_d1(channel_bank& bank) { send_channel(bank, CH_SR8_D1, send_stamps::none); }
void send_sr16(channel_bank& bank) { send_channel(bank, CH_SR16, send_stamps::none); }
void send_latch(channel_bank& bank) { send_channel(bank, CH_LATCH, send_stamps::none); }

send_report reset_board(channel_bank& bank, const board_rec& board, send_stamps stamps) {
    send_report all;
    const auto add = [&all](const send_report& r) {
        if (r.wrote && !all.wrote) all.first_ns = r.first_ns;
        if (r.wrote) all.last_ns = r.last_ns;
        all.wrote = all.wrote || r.wrote;
        all.ok = all.ok && r.ok;
    };
    // Its sends are the board's silent sequence, handed to the output.
    std::array<port_bytes, CHANNEL_COUNT> silent{};
    std::size_t sends = 0;
    const auto keep = [&] {
        if (bank.building.count != 0 && sends < silent.size()) silent[sends++] = bank.building;
    };
    bank.out.inputs_on(false);
    bank.resetting = true;
    const sound_rec* const first = board.sounds;
    const sound_rec* const last = board.sounds + board.count;
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan == CH_DIRECT) set_field(bank, *s, 0);
    force_resend_direct(bank);
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan == CH_DIRECT) add(flush_channel(bank, *s, stamps)), keep();
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan != CH_DIRECT) set_field(bank, *s, 0);
    force_resend_registers(bank);
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan != CH_DIRECT) add(flush_channel(bank, *s, stamps)), keep();
    bank.resetting = false;
    bank.reset_of = &board;
    bank.out.silent_sequence(silent.data(), sends);
    all.taken_ns = all.mark_ns = all.last_ns;
    return all;
}

} // namespace kv
