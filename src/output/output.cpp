/*
 * Holds the register copy behind the output channels and turns changes in it into sequences of
 * parallel-port bytes. Setting a field touches only the copy in regs; a build function then
 * compares the channel's register with its sent twin, appends the needed bytes to the shared
 * building buffer and marks the register as sent. The bytes either go to the port at once or are
 * handed back with the resulting registers for a later send. Serial and latch channels work
 * through the same port byte as the direct one, so sending them changes port_image too. The buffer
 * and registers are shared, so calls must not overlap.
 */
#include "output/output.h"

#include <array>

#include "port/lpt.h"

namespace kv {

std::uint16_t port_adr = 0;

namespace {

output_state regs{};

// Field encoding shared by all channels; Reg is the register's width.
template <typename Reg>
void put_bits(Reg& reg, const sound_rec& s, std::uint16_t value) {
    const Reg field = static_cast<Reg>(s.mask << s.shift);
    // Inversion comes after masking and is not masked again, so invert must stay within mask or it
    // would disturb neighbouring bits. With mask 3, shift 2, invert 1 and value 2, the field
    // becomes 3 and is stored as 0x0C.
    const Reg bits = static_cast<Reg>(((value & s.mask) ^ s.invert) << s.shift);
    reg = static_cast<Reg>((reg & static_cast<Reg>(~field)) | bits);
}

template <typename Reg>
std::uint16_t take_bits(Reg reg, const sound_rec& s) {
    // Undoes put_bits in reverse and masks last, which drops the neighbouring fields' bits.
    return static_cast<std::uint16_t>(((reg >> s.shift) ^ s.invert) & s.mask);
}

// The send being built: the senders below append the data byte here at
// each point where it goes out, and change the registers as if it had.
lpt_send building;

void put_out() { building.add(regs.port_image); }

// One serial shift register: every bit of the register, least significant
// first, on the channel's data line with a clock pulse each, then a strobe
// pulse to latch them. Only the channel's own lines change.
void shift_out(std::uint16_t value, const chan_desc& ch) {
    // All three lines start low so that the first clock and the strobe each begin with a rising
    // edge.
    regs.port_image = static_cast<std::uint8_t>(regs.port_image & ~(ch.data | ch.clock | ch.strobe));
    // Three writes a bit and two for the strobe: 8 bits take 26 writes.
    for (int i = 0; i < ch.sent; ++i) {
        const std::uint8_t bit = ((value >> i) & 1u) != 0 ? ch.data : std::uint8_t{0};
        // The data bit is written while the clock is low, so it is already in place when the clock
        // rises.
        regs.port_image = static_cast<std::uint8_t>((regs.port_image & ~ch.data) | bit);
        put_out();
        regs.port_image |= ch.clock;
        put_out();
        regs.port_image = static_cast<std::uint8_t>(regs.port_image & ~ch.clock);
        put_out();
    }
    regs.port_image |= ch.strobe;
    put_out();
    regs.port_image = static_cast<std::uint8_t>(regs.port_image & ~ch.strobe);
    put_out();
    // The last byte built equals port_image, so a direct change carried by it needs no send of its
    // own.
    regs.port_sent = regs.port_image;
}

// Stored in the port byte itself, from which the other channels also build their bytes, so a
// changed direct bit can go out before its own channel is flushed.
void set_direct(const sound_rec& s, std::uint16_t v) { put_bits(regs.port_image, s, v); }
void set_sr8_d0(const sound_rec& s, std::uint16_t v) { put_bits(regs.sr8_d0, s, v); }
void set_sr6(const sound_rec& s, std::uint16_t v) { put_bits(regs.sr6, s, v); }
void set_sr8_d1(const sound_rec& s, std::uint16_t v) { put_bits(regs.sr8_d1, s, v); }
void set_sr16(const sound_rec& s, std::uint16_t v) { put_bits(regs.sr16, s, v); }
void set_latch(const sound_rec& s, std::uint16_t v) { put_bits(regs.latch, s, v); }

std::uint16_t get_direct(const sound_rec& s) { return take_bits(regs.port_image, s); }
std::uint16_t get_sr8_d0(const sound_rec& s) { return take_bits(regs.sr8_d0, s); }
std::uint16_t get_sr6(const sound_rec& s) { return take_bits(regs.sr6, s); }
std::uint16_t get_sr8_d1(const sound_rec& s) { return take_bits(regs.sr8_d1, s); }
std::uint16_t get_sr16(const sound_rec& s) { return take_bits(regs.sr16, s); }
std::uint16_t get_latch(const sound_rec& s) { return take_bits(regs.latch, s); }

void build_direct() {
    if (regs.port_image == regs.port_sent) return;
    put_out();
    regs.port_sent = regs.port_image;
}

void build_sr8_d0() {
    if (regs.sr8_d0 == regs.sr8_d0_sent) return;
    shift_out(regs.sr8_d0, channels[CH_SR8_D0]);
    regs.sr8_d0_sent = regs.sr8_d0;
}

void build_sr8_d1() {
    if (regs.sr8_d1 == regs.sr8_d1_sent) return;
    shift_out(regs.sr8_d1, channels[CH_SR8_D1]);
    regs.sr8_d1_sent = regs.sr8_d1;
}

void build_sr16() {
    if (regs.sr16 == regs.sr16_sent) return;
    shift_out(regs.sr16, channels[CH_SR16]);
    regs.sr16_sent = regs.sr16;
}

void build_sr6() {
    if (regs.sr6 == regs.sr6_sent) return;
    shift_out(regs.sr6, channels[CH_SR6]);
    regs.sr6_sent = regs.sr6;
}

void build_latch() {
    std::uint8_t changed = regs.latch ^ regs.latch_sent;
    std::uint8_t v = regs.latch;
    // Visits only addresses whose bit changed and stops after the highest one. With latch 0x05 and
    // latch_sent 0x01, changed is 0x04, so only address 2 is written, with data bit 1.
    for (std::uint8_t address = 0; changed != 0; ++address, changed >>= 1, v >>= 1) {
        if ((changed & 1u) == 0) continue;
        regs.port_image = static_cast<std::uint8_t>((regs.port_image & 0xE0) | address | ((v & 1u) << 3) | D4);
        put_out();
        regs.port_image = static_cast<std::uint8_t>(regs.port_image & ~D4);
        put_out();
        regs.port_image |= D4;
        put_out();
    }
    regs.latch_sent = regs.latch;
    regs.port_sent = regs.port_image;
}

// The longest sends: every bit of the widest shift register, and all eight latch addresses.
static_assert(3 * 16 + 2 <= lpt_send::CAPACITY && 3 * 8 <= lpt_send::CAPACITY);

using set_fn = void (*)(const sound_rec&, std::uint16_t);
using get_fn = std::uint16_t (*)(const sound_rec&);
using build_fn = void (*)();

// Indexed by channel; the catalog check guarantees chan < CHANNEL_COUNT.
constexpr std::array<set_fn, CHANNEL_COUNT> set_table{set_direct, set_sr8_d0, set_sr6,
                                                     set_sr8_d1, set_sr16,   set_latch};
// Must keep the same channel order as the other two tables, or a field would be stored in one
// register and another one sent.
constexpr std::array<get_fn, CHANNEL_COUNT> get_table{get_direct, get_sr8_d0, get_sr6,
                                                     get_sr8_d1, get_sr16,   get_latch};
constexpr std::array<build_fn, CHANNEL_COUNT> build_table{build_direct, build_sr8_d0, build_sr6,
                                                         build_sr8_d1, build_sr16,   build_latch};

// Runs `build` on the registers as they are and hands back its send; the
// registers are left as they were.
channel_send prepare(build_fn build) {
    const output_state before = regs;
    building.count = 0;
    build();
    // Copied before the restore below, so it carries the register values and sent marks as they
    // stand after the bytes.
    channel_send s{building, regs};
    regs = before;
    return s;
}

// Builds and writes one send at once (the registers change as it is built).
void send_now(build_fn build) {
    building.count = 0;
    build();
    port_send(port_adr, building);
}

} // namespace

const output_state& output_registers() { return regs; }
void output_clear() { regs = output_state{}; }

void set_field(const sound_rec& sound, std::uint16_t value) { set_table[sound.chan](sound, value); }
std::uint16_t get_field(const sound_rec& sound) { return get_table[sound.chan](sound); }
void flush_channel(const sound_rec& sound) { send_now(build_table[sound.chan]); }

channel_send prepare_send(const sound_rec& sound, std::uint16_t value) {
    // Saved here as well because prepare restores only to the state after set_field, which would
    // leave the new value behind.
    const output_state before = regs;
    set_field(sound, value);
    channel_send s = prepare(build_table[sound.chan]);
    regs = before;
    return s;
}

std::uint64_t send_prepared(const channel_send& send) {
    // Replaces all the registers, so a field set since the send was prepared would be lost,
    // whatever its channel.
    regs = send.after;
    return port_send_marked(port_adr, send.bytes);
}

bool send_prepared_at(const channel_send& send, std::uint64_t deadline) {
    if (!port_send_at(port_adr, send.bytes, deadline)) return false;
    // Taken only once the bytes are out, so a stopped send leaves the registers matching the port.
    regs = send.after;
    return true;
}

// The complement differs from the image in every bit, so the comparison in build_direct cannot
// find them equal.
void force_resend_direct() { regs.port_sent = static_cast<std::uint8_t>(~regs.port_image); }

void force_resend_registers() {
    regs.sr8_d0_sent = static_cast<std::uint8_t>(~regs.sr8_d0);
    regs.sr6_sent = static_cast<std::uint8_t>(~regs.sr6);
    regs.sr8_d1_sent = static_cast<std::uint8_t>(~regs.sr8_d1);
    regs.sr16_sent = static_cast<std::uint16_t>(~regs.sr16);
    // Marks all eight latch bits as changed, so the next latch send rewrites every address.
    regs.latch_sent = static_cast<std::uint8_t>(~regs.latch);
}

void send_direct() { send_now(build_direct); }
void send_sr8_d0() { send_now(build_sr8_d0); }
void send_sr6() { send_now(build_sr6); }
void send_sr8_d1() { send_now(build_sr8_d1); }
void send_sr16() { send_now(build_sr16); }
void send_latch() { send_now(build_latch); }

void reset_board(const board_rec& board) {
    const sound_rec* const first = board.sounds;
    const sound_rec* const last = board.sounds + board.count;
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan == CH_DIRECT) set_field(*s, 0);
    // Must follow the loop that sets the fields: forcing first with image 0x00 gives port_sent
    // 0xFF, and fields then raising the image to 0xFF would look already sent. The first direct
    // flush writes all the fields in one byte, and later ones find nothing to do.
    force_resend_direct();
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan == CH_DIRECT) flush_channel(*s);
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan != CH_DIRECT) set_field(*s, 0);
    // Also forced after the values are final. Register channels this board does not use stay
    // marked, so their next flush sends in full.
    force_resend_registers();
    for (const sound_rec* s = first; s != last; ++s)
        if (s->chan != CH_DIRECT) flush_channel(*s);
}

} // namespace kv
