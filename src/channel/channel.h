// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Channel registers, the channel sends and the board reset. The registers
// are a run's (its channel_bank), and the sends go through the output link
// the bank was made for.
#include <array>
#include <cstdint>

#include "catalog/catalog.h"
#include "port/output_port.h"

namespace kv {

// One channel's register: the value the program wants and the value last sent.
// For CH_DIRECT these are the port image (the data byte wanted on D0-D7) and
// the byte last written to the port by any writer.
struct channel_reg {
    std::uint16_t now;
    std::uint16_t sent;
};

// The module registers, indexed by channel. All zero at program start.
using output_state = std::array<channel_reg, CHANNEL_COUNT>;

// One run's channel registers and the output link they are sent through.
// All zero when made. The members are the channel sends' own: use the
// functions below.
struct channel_bank {
    explicit channel_bank(output_link& link) : out(link) {}
    channel_bank(const channel_bank&) = delete;
    channel_bank& operator=(const channel_bank&) = delete;

    output_link& out;
    output_state regs{};
    // The board the last reset silenced, and whether a reset is under way
    // (its sends say nothing of the inputs).
    const board_rec* reset_of = nullptr;
    bool resetting = false;
    // The send being built: the senders append the data byte here at each
    // point where it goes out, and change the registers as if it had.
    port_bytes building;
};

// Read-only view of the registers. Kept on purpose for the fuzz target's
// cross-checks and the tests; the program itself never reads it.
const output_state& output_registers(const channel_bank& bank);
// Puts every register back to its value when the bank was made (zero).
void output_clear(channel_bank& bank);

// Stores the logical `value` (masked, inverted) into the sound's register. No port access.
void set_field(channel_bank& bank, const sound_rec& sound, std::uint16_t value);
// The sound's logical value from the current register copy.
std::uint16_t get_field(const channel_bank& bank, const sound_rec& sound);
// Sends the sound's whole channel register if it changed since it was last sent.
send_report flush_channel(channel_bank& bank, const sound_rec& sound, send_stamps stamps = send_stamps::none);

// A channel send worked out ahead of time: the bytes it writes, and the
// registers as they are once those bytes are out.
struct channel_send {
    port_bytes bytes;
    output_state after;
};
// What set_field(sound, value) and flush_channel(sound) would write now,
// computed without changing a register or touching the port. Dropping it
// leaves everything as it was.
channel_send prepare_send(channel_bank& bank, const sound_rec& sound, std::uint16_t value);
// prepare_send for `n` values one after the other, each from the registers
// the one before leaves (a pulse's on and off, a burst's edges).
void prepare_sends(channel_bank& bank, const sound_rec& sound, const std::uint16_t* values, std::size_t n, channel_send* out);
// Writes a prepared send as one send and takes its registers. Precondition:
// no register changed since it was prepared. The report has its times: the
// write the board takes the value with, the last, the mark.
send_report send_prepared(channel_bank& bank, const channel_send& send, send_stamps stamps = send_stamps::none);
// send_prepared at `deadline` (output_link::send_at). Not ok, having written
// nothing and changed no register, when a stop came first.
send_report send_prepared_at(channel_bank& bank, const channel_send& send, std::uint64_t deadline);
// The longest timed sequence: a burst's five edges and its off.
inline constexpr std::size_t MAX_SEQUENCE = 6;
// Prepared sends as one timed sequence (output_link::send_sequence), at most
// MAX_SEQUENCE. Precondition: `sends[k]` was prepared from the registers
// `sends[k-1]` leaves. Returns how many went out; the registers are those
// the last of them leaves.
std::size_t send_prepared_sequence(channel_bank& bank, const channel_send* sends, const std::uint64_t* gaps_ns, std::size_t n,
                                   send_report* reports, wait_watcher& watch, send_stamps stamps = send_stamps::mark);
// Makes the next send_direct write even if nothing changed.
void force_resend_direct(channel_bank& bank);
// Makes the next flush of each register channel send it in full.
void force_resend_registers(channel_bank& bank);

// The six channel writers by name, each sending its channel's register if
// it changed since it was last sent (the send flush_channel makes for a
// sound on it). Kept on purpose: the names each channel's writer goes by,
// and the tests drive one channel by them.
void send_direct(channel_bank& bank);
void send_sr8_d0(channel_bank& bank);
void send_sr6(channel_bank& bank);
void send_sr8_d1(channel_bank& bank);
void send_sr16(channel_bank& bank);
void send_latch(channel_bank& bank);

// Drives every input of `board` to logical 0 and sends each channel it uses
// in full. The report's first_ns is its first write, last_ns its last; not
// ok once the output was lost.
send_report reset_board(channel_bank& bank, const board_rec& board, send_stamps stamps = send_stamps::none);

} // namespace kv
