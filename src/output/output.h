#pragma once
// Channel registers, the six channel writers and the board reset.
#include <cstdint>

#include "catalog/catalog.h"
#include "port/lpt.h"

namespace kv {

// Data-register address of the parallel port; set by main before any output.
extern std::uint16_t port_adr;

// The module registers. All zero at program start.
struct output_state {
    std::uint8_t port_image;  // wanted data byte; also the CH_DIRECT register
    std::uint8_t port_sent;   // byte last written, by any writer
    std::uint8_t sr8_d0, sr8_d0_sent;
    std::uint8_t sr6, sr6_sent;
    std::uint8_t sr8_d1, sr8_d1_sent;
    std::uint16_t sr16, sr16_sent;
    std::uint8_t latch, latch_sent;
};

// Read-only view of the registers (for the decoder cross-checks and tests).
const output_state& output_registers();
// Puts every register back to its program-start value (zero). For tests and fuzzing.
void output_clear();

// Stores the logical `value` (masked, inverted) into the sound's register. No port access.
void set_field(const sound_rec& sound, std::uint16_t value);
// The sound's logical value from the current register copy.
std::uint16_t get_field(const sound_rec& sound);
// Sends the sound's whole channel register if it changed since it was last sent.
void flush_channel(const sound_rec& sound);

// A channel send worked out ahead of time: the bytes it writes, and the
// registers as they are once those bytes are out.
struct channel_send {
    lpt_send bytes;
    output_state after;
};
// What set_field(sound, value) and flush_channel(sound) would write now,
// computed without changing a register or touching the port. Dropping it
// leaves everything as it was.
channel_send prepare_send(const sound_rec& sound, std::uint16_t value);
// Writes a prepared send as one send (port_send) and takes its registers.
// Precondition: no register changed since it was prepared. Returns the time
// of its first write (the present time when it writes nothing).
std::uint64_t send_prepared(const channel_send& send);
// send_prepared at `deadline` (port_send_at). Returns false, having written
// nothing and changed no register, when a stop came first.
bool send_prepared_at(const channel_send& send, std::uint64_t deadline);
// Makes the next send_direct write even if nothing changed.
void force_resend_direct();
// Makes the next flush of each register channel send it in full.
void force_resend_registers();

void send_direct();
void send_sr8_d0();
void send_sr6();
void send_sr8_d1();
void send_sr16();
void send_latch();

// Drives every input of `board` to logical 0 and sends each channel it uses in full.
void reset_board(const board_rec& board);

} // namespace kv
