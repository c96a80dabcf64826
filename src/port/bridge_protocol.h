/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * The serial protocol between kvbench and the bridge firmware (firmware/),
 * in C so that both sides compile this one copy.
 *
 * A frame:  SYNC  LEN  SEQ  TYPE  PAYLOAD[LEN]  CRC_LO  CRC_HI
 * The CRC is CRC-16/MODBUS (polynomial 0x8005 reflected, start 0xFFFF) over
 * LEN, SEQ, TYPE and the payload. A receiver drops a frame whose CRC or
 * length is wrong and looks for the next SYNC from the byte after the bad
 * frame's own, so a lost or corrupted byte costs that frame only.
 *
 * The host numbers its frames 1-255 (0 never); the firmware answers each
 * with the same number. A frame whose number is the one just handled is a
 * resend (its answer was lost): the firmware sends the same answer again and
 * does nothing more. A frame that is well formed but cannot be carried out
 * whole is refused with an ERROR and changes nothing.
 *
 * Numbers are little-endian.
 */
#ifndef KV_BRIDGE_PROTOCOL_H
#define KV_BRIDGE_PROTOCOL_H

#include <stdint.h>

#define BRIDGE_VERSION 1
#define BRIDGE_BAUD 115200UL
#define BRIDGE_SYNC 0xA5
#define BRIDGE_MAX_PAYLOAD 200
#define BRIDGE_FRAME_OVERHEAD 6 /* SYNC LEN SEQ TYPE and the CRC */

/* The MCU's clock: a cycle is 62.5 ns. */
#define BRIDGE_F_CPU 16000000UL
/* The bytes of one send go out this many cycles apart (1 us): the pace of a
 * PC's parallel port write, which every register of these boards was built
 * to take. */
#define BRIDGE_BYTE_CYCLES 16
/* Sends of a sequence (a burst's six), and the silent sequence's bytes. */
#define BRIDGE_MAX_SENDS 6
#define BRIDGE_MAX_SILENT 160
/* A sequence's first send goes out this long after the firmware queued
 * its ACK (the times STATUS gives count from that moment). */
#define BRIDGE_START_CYCLES 1600
/* The lease when the host asks for none: the silent sequence plays at most
 * this long after the host last said something while an input was on. */
#define BRIDGE_LEASE_MS_DEFAULT 1000

/* The MCUs (macros: the firmware tests them in #if). */
#define BRIDGE_MCU_ATMEGA328P 1 /* Uno, Nano: D0-D7 on Arduino pins 2-9 */
#define BRIDGE_MCU_ATMEGA2560 2 /* Mega 2560: D0-D7 on pins 22-29, PORTA */

/* Host to firmware. */
enum bridge_request {
    BRIDGE_IDENTIFY = 0x01, /* -> IDENT */
    /* lease_ms u16, then the bytes, BYTE_CYCLES apart, at once; then the
     * lease is lease_ms (0: none) -> ACK once they are out */
    BRIDGE_SEND = 0x02,
    /* flags u8, lease_ms u16, n u8, then n times: gap_cycles u32, count u8,
     * bytes[count]. The first send's gap counts from BRIDGE_START_CYCLES
     * after the ACK; each later one's from the previous send's last byte.
     * The last send is the sequence's off. -> ACK, then the firmware runs it. */
    BRIDGE_SEQUENCE = 0x03,
    BRIDGE_QUERY = 0x04,  /* -> STATUS */
    /* Ends a running sequence at once: its last send (off), then the silent
     * sequence. -> STATUS as of the stop. */
    BRIDGE_STOP = 0x05,
    BRIDGE_SILENT = 0x06, /* bytes[LEN] (at most MAX_SILENT): the board's silent sequence -> ACK */
    BRIDGE_LEASE = 0x07,  /* ms u16: renews a running lease (starts none); 0 ends it -> ACK */
    BRIDGE_DRIVE = 0x08,  /* outputs u8, levels u8: the lines in `outputs` driven, the rest inputs -> ACK */
    BRIDGE_READ = 0x09,   /* -> LINES */
};

/* Firmware to host. */
enum bridge_reply {
    BRIDGE_ACK = 0x80,    /* flags u8 (BRIDGE_FLAG_*) */
    BRIDGE_HELLO = 0x81,  /* unsolicited after a reset (SEQ 0): the IDENT payload */
    /* version u8, mcu u8, f_cpu u32, byte_cycles u8, max_payload u8,
     * silent_len u8, silent_crc u16, reset_cause u8 (MCUSR), pins[8] (the
     * Arduino pin of D0-D7), flags u8 */
    BRIDGE_IDENT = 0x82,
    /* flags u8, running u8, begun u8, n u8, then n times: first u32, last u32,
     * the cycles of the send's first and last byte from the ACK */
    BRIDGE_STATUS = 0x83,
    BRIDGE_LINES = 0x84, /* levels u8 (the pins read back as D0-D7), outputs u8 */
    BRIDGE_ERROR = 0x8F, /* code u8 (BRIDGE_E_*) */
};

#define BRIDGE_IDENT_SIZE 21

/* ACK, STATUS and IDENT flags. */
#define BRIDGE_FLAG_EXPIRED 0x01 /* the lease ran out and the silent sequence played, since last told */
#define BRIDGE_FLAG_LEASED 0x02  /* a lease is running */

/* SEQUENCE flags. */
#define BRIDGE_SEQ_LEASE_ENDS 0x01 /* the lease it starts ends with it (nothing else is on) */

enum bridge_error {
    BRIDGE_E_TYPE = 1,    /* no such request */
    BRIDGE_E_LENGTH = 2,  /* the payload does not match its request */
    BRIDGE_E_BUSY = 3,    /* a sequence is running */
    BRIDGE_E_TOO_LONG = 4 /* more sends or bytes than the firmware holds */
};

/* One byte into a running CRC-16/MODBUS. */
static inline uint16_t bridge_crc16(uint16_t crc, uint8_t byte) {
    crc ^= byte;
    for (uint8_t i = 0; i < 8; ++i) crc = (crc & 1u) ? (uint16_t)((crc >> 1) ^ 0xA001u) : (uint16_t)(crc >> 1);
    return crc;
}

#endif
