// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel/channel.h"

#include <bit>

#include "port/output_port.h"

namespace kv {

namespace {

output_state regs{};

// The data byte as wanted on D0-D7: CH_DIRECT's register.
std::uint16_t& image() { return regs[CH_DIRECT].now; }

// Bits of a register `c` is `channels[c].width` wide in.
constexpr std::uint16_t width_mask(channel c) {
    return static_cast<std::uint16_t>((1u << channels[c].width) - 1u);
}

// The board the last reset silenced, and whether a reset is under way (its
// sends say nothing of the inputs).
const board_rec* reset_of = nullptr;
bool resetting = false;

// Tells the output, before a send, whether any input of the board is on
// (its value not 0) once `after` (the registers as the send leaves them) holds.
void note_inputs(output_link& out, const output_state& after) {
    if (resetting || reset_of == nullptr) return;
    bool on = false;
    for (std::uint16_t i = 0; i < reset_of->count && !on; ++i) {
        const sound_rec& s = reset_of->sounds[i];
        on = (((after[s.chan].now >> s.shift) ^ s.invert) & s.mask) != 0;
    }
    out.inputs_on(on);
}

// The send being built: the senders below append the data byte here at
// each point where it goes out, and change the registers as if it had.
port_bytes building;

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
    // The board takes a direct line's byte as it is written, a register's
    // value at the strobe rising or the latch enable falling: the last write
    // but one, the last putting the strobe or enable back.
    building.taken = c == CH_DIRECT || building.count < 2 ? building.count - 1 : building.count - 2;
}

// The longest sends: every bit of the widest shift register, and all eight latch addresses.
static_assert(3 * 16 + 2 <= port_bytes::CAPACITY && 3 * 8 <= port_bytes::CAPACITY);

// Builds and writes one send at once (the registers change as it is built).
send_report send_channel(output_link& out, channel c, send_stamps stamps) {
    building.count = 0;
    building.taken = 0;
    build_channel(c);
    note_inputs(out, regs);
    return out.send(building, stamps);
}

} // namespace

const output_state& output_registers() { return regs; }
void output_clear() {
    regs = output_state{};
    reset_of = nullptr;
}

void set_field(const sound_rec& s, std::uint16_t value) {
    std::uint16_t& reg = regs[s.chan].now;
    const auto field = static_cast<std::uint16_t>(field_bits(s));
    const auto bits = static_cast<std::uint16_t>(((value & s.mask) ^ s.invert) << s.shift);
    reg = static_cast<std::uint16_t>((reg & ~field) | bits);
}

std::uint16_t get_field(const sound_rec& s) {
    return static_cast<std::uint16_t>(((regs[s.chan].now >> s.shift) ^ s.invert) & s.mask);
}

send_report flush_channel(output_link& out, const sound_rec& sound, send_stamps stamps) {
    return send_channel(out, sound.chan, stamps);
}

channel_send prepare_send(const sound_rec& sound, std::uint16_t value) {
    const output_state before = regs;
    set_field(sound, value);
    building.count = 0;
    building.taken = 0;
    build_channel(sound.chan);
    const channel_send s{building, regs};
    regs = before;
    return s;
}

void prepare_sends(const sound_rec& sound, const std::uint16_t* values, std::size_t n, channel_send* out) {
    const output_state before = regs;
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = prepare_send(sound, values[k]);
        regs = out[k].after;
    }
    regs = before;
}

send_report send_prepared(output_link& out, const channel_send& send, send_stamps stamps) {
    regs = send.after;
    note_inputs(out, regs);
    return out.send(send.bytes, stamps);
}

send_report send_prepared_at(output_link& out, const channel_send& send, std::uint64_t deadline) {
    note_inputs(out, send.after);
    const send_report r = out.send_at(send.bytes, deadline);
    if (r.ok) regs = send.after;
    return r;
}

std::size_t send_prepared_sequence(output_link& out, const channel_send* sends, const std::uint64_t* gaps_ns, std::size_t n,
                                   send_report* reports, wait_watcher& watch, send_stamps stamps) {
    std::array<timed_send, MAX_SEQUENCE> timed{};
    for (std::size_t k = 0; k < n; ++k) timed[k] = timed_send{&sends[k].bytes, gaps_ns[k]};
    if (n != 0) note_inputs(out, sends[n - 1].after);
    const std::size_t done = out.send_sequence(timed.data(), n, reports, watch, stamps);
    // The first send's registers are taken whatever became of it, as an untimed send's are.
    if (n != 0) regs = sends[done > 0 ? done - 1 : 0].after;
    return done;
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

void send_direct(output_link& out) { send_channel(out, CH_DIRECT, send_stamps::none); }
void send_sr8_d0(output_link& out) { send_channel(out, CH_SR8_D0, send_stamps::none); }
void send_sr6(output_link& out) { send_channel(out, CH_SR6, send_stamps::none); }
void send_sr8_d1(output_link& out) { send_channel(out, CH_SR8_D1, send_stamps::none); }
void send_sr16(output_link& out) { send_channel(out, CH_SR16, send_stamps::none); }
void send_latch(output_link& out) { send_channel(out, CH_LATCH, send_stamps::none); }

send_report reset_board(output_link& out, const board_rec& board, send_stamps stamps) {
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
        if (building.count != 0 && sends < silent.size()) silent[sends++] = building;
    };
    out.inputs_on(false);
    resetting = true;
    const sound_rec* const first = board.sounds;
    const sound_rec* const last = board.sounds + board.count;
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan == CH_DIRECT) set_field(*s, 0);
    force_resend_direct();
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan == CH_DIRECT) add(flush_channel(out, *s, stamps)), keep();
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan != CH_DIRECT) set_field(*s, 0);
    force_resend_registers();
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan != CH_DIRECT) add(flush_channel(out, *s, stamps)), keep();
    resetting = false;
    reset_of = &board;
    out.silent_sequence(silent.data(), sends);
    all.taken_ns = all.mark_ns = all.last_ns;
    return all;
}

} // namespace kv
