/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * kvbench's bridge: an Arduino Uno/Nano (ATmega328P) or Mega 2560 drives a
 * sound board's eight data lines at 5 V for kvbench --bridge, times every
 * pulse and burst on its own crystal, and silences the board by itself when
 * the host goes away. The protocol is port/bridge_protocol.h.
 *
 * D0-D7: on the 328P Arduino pins 2-9 (PD2-PD7 are D0-D5, PB0-PB1 are D6-D7);
 * on the Mega pins 22-29 (PORTA, one write).
 *
 * The 328P writes a byte as two port writes one cycle apart: PORTB (D6, D7)
 * first, then PORTD (D0-D5). Every clock, strobe, latch enable and latch
 * address line of the boards is one of D0-D5 and the only lines on PORTB are
 * the shift registers' serial data (D7) and direct inputs; so the data line
 * has its new level before any clock or strobe edge of the same byte, and a
 * register never samples a half-written byte. The latch channel (D0-D4) and
 * the 6-bit register (D0-D2) lie wholly on PORTD and change in one write.
 */
#include <avr/eeprom.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <avr/wdt.h>
#include <string.h>
#include <util/crc16.h>

#include "bridge_protocol.h"

/* What IDENT says; the tests build an older one. */
#ifndef BRIDGE_FIRMWARE_VERSION
#define BRIDGE_FIRMWARE_VERSION BRIDGE_VERSION
#endif

#if F_CPU != BRIDGE_F_CPU
#error "the protocol counts cycles of a 16 MHz clock"
#endif

#if defined(__AVR_ATmega328P__)
#define MCU_ID BRIDGE_MCU_ATMEGA328P
#define RX_VECT USART_RX_vect
#define UDRE_VECT USART_UDRE_vect
static const uint8_t PINS[8] = {2, 3, 4, 5, 6, 7, 8, 9};
#elif defined(__AVR_ATmega2560__)
#define MCU_ID BRIDGE_MCU_ATMEGA2560
#define RX_VECT USART0_RX_vect
#define UDRE_VECT USART0_UDRE_vect
static const uint8_t PINS[8] = {22, 23, 24, 25, 26, 27, 28, 29};
#else
#error "the bridge runs on an ATmega328P or an ATmega2560"
#endif

/* ---- reset cause, watchdog ------------------------------------------- */

/* MCUSR as the reset left it; the watchdog stays on after it fires, so it
 * is turned off before anything else runs. */
static uint8_t reset_cause __attribute__((section(".noinit")));
void early_init(void) __attribute__((naked, used, section(".init3")));
void early_init(void) {
    reset_cause = MCUSR;
    MCUSR = 0;
    wdt_disable();
}

/* ---- the clock: Timer1 at F_CPU, extended to 32 bits ------------------ */

static volatile uint16_t overflows;

ISR(TIMER1_OVF_vect) { ++overflows; }

/* Cycles since power-up, modulo 2^32 (268 s): every time below is one of
 * these, compared by difference. Callable with interrupts on or off. */
static uint32_t now(void) {
    const uint8_t sreg = SREG;
    cli();
    uint16_t lo = TCNT1;
    uint16_t hi = overflows;
    if ((TIFR1 & _BV(TOV1)) && lo < 0x8000) ++hi; /* wrapped, its interrupt not yet taken */
    SREG = sreg;
    return ((uint32_t)hi << 16) | lo;
}

/* The full time of `lo`, a TCNT1 reading taken shortly before `t`. */
static uint32_t extend(uint32_t t, uint16_t lo) { return t - (uint16_t)((uint16_t)t - lo); }

/* ---- the lines --------------------------------------------------------- */

static uint8_t driving; /* lines driven; the rest are inputs */

static void set_outputs(uint8_t lines) {
    driving = lines;
#if MCU_ID == BRIDGE_MCU_ATMEGA328P
    DDRD = (uint8_t)((DDRD & 0x03) | (uint8_t)(lines << 2));
    DDRB = (uint8_t)((DDRB & ~0x03) | (lines >> 6));
#else
    DDRA = lines;
#endif
}

/* `b` on the lines as it stands, untimed. */
static void write_lines(uint8_t b) {
#if MCU_ID == BRIDGE_MCU_ATMEGA328P
    PORTB = (uint8_t)(b >> 6);
    PORTD = (uint8_t)((uint8_t)(b << 2) | 0x03);
#else
    PORTA = b;
#endif
}

/* From inputs to driving all eight: the first byte's levels go on the port
 * before the pins turn outputs, so no line passes through another level. */
static void drive_all(uint8_t first) {
    if (driving == 0xFF) return;
    write_lines(first);
    set_outputs(0xFF);
}

/* The levels of D0-D7 at the pins (PINx: what the lines carry, a shorted
 * one too). */
static uint8_t read_lines(void) {
#if MCU_ID == BRIDGE_MCU_ATMEGA328P
    return (uint8_t)((PIND >> 2) | (uint8_t)(PINB << 6));
#else
    return PINA;
#endif
}

/* Spins with interrupts off until TCNT1 reaches `at` (at most 32767 cycles
 * ahead), then writes the `n` (>= 1) bytes at `p`, the first at once and
 * each next BYTE_CYCLES after it. Returns the TCNT1 reading that ended the
 * spin: the first byte's write follows it by a fixed count of cycles
 * (WRITE_AFTER_READ), so the spin's lateness is all the error a time has.
 * The loop is counted by hand: 8 cycles a turn of the spin, 16 a byte. */
static uint16_t spin_put(uint16_t at, const uint8_t* p, uint8_t n) {
    uint16_t t;
    uint8_t b, h;
    __asm__ __volatile__(
        "1: lds  %A[t], %[tl]   \n\t" /* 2: the low byte latches the high one */
        "   lds  %B[t], %[th]   \n\t" /* 2 */
        "   cp   %A[t], %A[at]  \n\t" /* 1 */
        "   cpc  %B[t], %B[at]  \n\t" /* 1 */
        "   brmi 1b             \n\t" /* 2 while t - at < 0 */
#if MCU_ID == BRIDGE_MCU_ATMEGA328P
        "2: ld   %[b], X+       \n\t" /* 2 */
        "   mov  %[h], %[b]     \n\t" /* 1 */
        "   swap %[h]           \n\t" /* 1 */
        "   lsr  %[h]           \n\t" /* 1 */
        "   lsr  %[h]           \n\t" /* 1: D6, D7 on bits 0, 1 */
        "   andi %[h], 0x03     \n\t" /* 1 */
        "   lsl  %[b]           \n\t" /* 1 */
        "   lsl  %[b]           \n\t" /* 1: D0-D5 on bits 2-7 */
        "   ori  %[b], 0x03     \n\t" /* 1: the RX pull-up stays on */
        "   out  %[portb], %[h] \n\t" /* 1: the serial data line first */
        "   out  %[portd], %[b] \n\t" /* 1: then clocks and strobes: the byte's moment */
        "   nop                 \n\t" /* 1 */
        "   dec  %[n]           \n\t" /* 1 */
        "   brne 2b             \n\t" /* 2: 16 a byte */
        : [t] "=&r"(t), [b] "=&d"(b), [h] "=&d"(h), [n] "+r"(n), "+x"(p)
        : [at] "r"(at), [tl] "i"(_SFR_MEM_ADDR(TCNT1L)), [th] "i"(_SFR_MEM_ADDR(TCNT1H)),
          [portb] "I"(_SFR_IO_ADDR(PORTB)), [portd] "I"(_SFR_IO_ADDR(PORTD))
#else
        "2: ld   %[b], X+       \n\t" /* 2 */
        "   out  %[porta], %[b] \n\t" /* 1: the byte's moment */
        "   ldi  %[h], 3        \n\t" /* 1 */
        "3: dec  %[h]           \n\t" /* 3 turns of 3 cycles, less one: 8 */
        "   brne 3b             \n\t"
        "   nop                 \n\t" /* 1 */
        "   dec  %[n]           \n\t" /* 1 */
        "   brne 2b             \n\t" /* 2: 16 a byte */
        : [t] "=&r"(t), [b] "=&r"(b), [h] "=&d"(h), [n] "+r"(n), "+x"(p)
        : [at] "r"(at), [tl] "i"(_SFR_MEM_ADDR(TCNT1L)), [th] "i"(_SFR_MEM_ADDR(TCNT1H)),
          [porta] "I"(_SFR_IO_ADDR(PORTA))
#endif
        : "memory");
    return t;
}

/* Cycles from the TCNT1L read that ends the spin to the first byte's write
 * (counted from the loop above; the simulator's pin log agrees). */
#if MCU_ID == BRIDGE_MCU_ATMEGA328P
#define WRITE_AFTER_READ 16
#else
#define WRITE_AFTER_READ 7
#endif

/* Writes n bytes at once (interrupts off for n us): the silent sequence and
 * untimed sends. Returns the cycle of the last byte. */
static uint32_t put_now(const uint8_t* p, uint8_t n) {
    if (n == 0) return now();
    drive_all(p[0]);
    const uint8_t sreg = SREG;
    cli();
    const uint16_t r = spin_put((uint16_t)TCNT1, p, n);
    const uint32_t t = extend(now(), r) + WRITE_AFTER_READ + (uint32_t)(n - 1) * BRIDGE_BYTE_CYCLES;
    SREG = sreg;
    return t;
}

/* ---- the serial line: interrupt-driven both ways ---------------------- */

static volatile uint8_t rx_buf[256];
static volatile uint8_t rx_head, rx_tail; /* 8-bit indices wrap with the buffer */
static volatile uint8_t tx_buf[128];
static volatile uint8_t tx_head, tx_tail;

ISR(RX_VECT) {
    const uint8_t b = UDR0;
    const uint8_t next = (uint8_t)(rx_head + 1);
    if (next != rx_tail) {
        rx_buf[rx_head] = b;
        rx_head = next;
    }
}

ISR(UDRE_VECT) {
    if (tx_head == tx_tail) {
        UCSR0B &= (uint8_t)~_BV(UDRIE0);
        return;
    }
    UDR0 = tx_buf[tx_tail];
    tx_tail = (uint8_t)((tx_tail + 1) & (sizeof tx_buf - 1));
}

static void tx_byte(uint8_t b) {
    const uint8_t next = (uint8_t)((tx_head + 1) & (sizeof tx_buf - 1));
    while (next == tx_tail) wdt_reset(); /* an answer longer than the buffer waits for room */
    tx_buf[tx_head] = b;
    tx_head = next;
    UCSR0B |= _BV(UDRIE0);
}

static void serial_init(void) {
    /* 115200 baud: U2X, UBRR 16 (2.1 % fast, as the Arduino bootloaders run). */
    UCSR0A = _BV(U2X0);
    UBRR0 = (uint16_t)((F_CPU / 8 + BRIDGE_BAUD / 2) / BRIDGE_BAUD - 1);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);
}

/* The last answer, kept so that a resent frame gets it again. */
static uint8_t answer[8 + BRIDGE_MAX_SENDS * 8 + BRIDGE_FRAME_OVERHEAD];
static uint8_t answer_len;
static uint8_t last_seq; /* 0: none yet (the host never uses it) */

static void send_answer(void) {
    for (uint8_t i = 0; i < answer_len; ++i) tx_byte(answer[i]);
}

static void reply(uint8_t seq, uint8_t type, const uint8_t* payload, uint8_t len) {
    uint16_t crc = 0xFFFF;
    answer[0] = BRIDGE_SYNC;
    answer[1] = len;
    answer[2] = seq;
    answer[3] = type;
    memcpy(answer + 4, payload, len);
    for (uint8_t i = 1; i < 4 + len; ++i) crc = _crc16_update(crc, answer[i]);
    answer[4 + len] = (uint8_t)crc;
    answer[5 + len] = (uint8_t)(crc >> 8);
    answer_len = (uint8_t)(len + BRIDGE_FRAME_OVERHEAD);
    send_answer();
}

static void put32(uint8_t* p, uint32_t v) {
    for (uint8_t i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* ---- the silent sequence, in RAM and in EEPROM ------------------------ */

/* EEPROM: magic, length, CRC (2), then the bytes. A change clears the magic
 * first and writes it last, so a power cut midway leaves no sequence rather
 * than half of one. */
#define EE_MAGIC 0x4B
#define EE_BYTES 4

static uint8_t silent[BRIDGE_MAX_SILENT];
static uint8_t silent_len;
static uint16_t silent_crc;

static uint16_t ee_next;   /* next EEPROM address to bring up to date */
static uint8_t ee_pending; /* the EEPROM lags the RAM copy */

static uint16_t crc_of(const uint8_t* p, uint8_t n) {
    uint16_t crc = 0xFFFF;
    for (uint8_t i = 0; i < n; ++i) crc = _crc16_update(crc, p[i]);
    return crc;
}

/* The byte the EEPROM should hold at `a`; the magic stays clear until the
 * rest is written. */
static uint8_t ee_wanted(uint16_t a, uint8_t final) {
    if (a == 0) return final ? EE_MAGIC : 0xFF;
    if (a == 1) return silent_len;
    if (a == 2) return (uint8_t)silent_crc;
    if (a == 3) return (uint8_t)(silent_crc >> 8);
    return silent[a - EE_BYTES];
}

/* One EEPROM byte per call, when the EEPROM is free (3.4 ms a write): the
 * main loop never waits for it. */
static void ee_step(void) {
    if (!ee_pending || !eeprom_is_ready()) return;
    const uint16_t end = EE_BYTES + silent_len;
    const uint16_t a = ee_next < end ? ee_next : 0;
    const uint8_t want = ee_wanted(a, ee_next >= end);
    if (eeprom_read_byte((const uint8_t*)a) != want) {
        eeprom_write_byte((uint8_t*)a, want);
        return; /* the same address is checked again next time */
    }
    if (ee_next >= end) ee_pending = 0;
    else ++ee_next;
}

static void ee_load(void) {
    if (eeprom_read_byte((const uint8_t*)0) != EE_MAGIC) return;
    const uint8_t n = eeprom_read_byte((const uint8_t*)1);
    if (n == 0 || n > BRIDGE_MAX_SILENT) return;
    const uint16_t crc = eeprom_read_word((const uint16_t*)2);
    eeprom_read_block(silent, (const void*)EE_BYTES, n);
    if (crc_of(silent, n) != crc) return;
    silent_len = n;
    silent_crc = crc;
}

static void take_silent(const uint8_t* p, uint8_t n) {
    const uint16_t crc = crc_of(p, n);
    if (n == silent_len && crc == silent_crc && memcmp(p, silent, n) == 0) return;
    memcpy(silent, p, n);
    silent_len = n;
    silent_crc = crc;
    ee_next = 0;
    ee_pending = 1;
}

/* ---- the lease --------------------------------------------------------- */

static uint8_t leased;          /* a lease is running */
static uint32_t lease_cycles;   /* its length */
static uint32_t lease_until;    /* when it runs out */
static uint8_t expired;         /* it ran out since the host was last told */

static void lease(uint16_t ms) {
    leased = ms != 0;
    lease_cycles = (uint32_t)ms * (F_CPU / 1000);
    lease_until = now() + lease_cycles;
}

static void renew(void) {
    if (leased) lease_until = now() + lease_cycles;
}

static uint8_t flags(void) {
    return (uint8_t)((expired ? BRIDGE_FLAG_EXPIRED : 0) | (leased ? BRIDGE_FLAG_LEASED : 0));
}

/* ---- sequences ------------------------------------------------------- */

static struct {
    uint8_t n;       /* sends; 0: no sequence */
    uint8_t next;    /* the next send to go out */
    uint8_t running;
    uint8_t lease_ends;
    uint32_t start;  /* when its ACK was queued */
    uint8_t bytes[BRIDGE_MAX_PAYLOAD];
    uint8_t at[BRIDGE_MAX_SENDS], count[BRIDGE_MAX_SENDS];
    uint32_t gap[BRIDGE_MAX_SENDS];
    uint32_t first[BRIDGE_MAX_SENDS], last[BRIDGE_MAX_SENDS];
} seq;

/* Within this many cycles of a send the main loop stops sleeping (a timer
 * overflow wakes it at least every 65536), and within CLOSE_CYCLES it spins
 * for the send with interrupts off: 64 us, under the two bytes the UART
 * holds by itself at 115200 baud. */
#define NEAR_CYCLES 70000L
#define CLOSE_CYCLES 1024L

static uint32_t due(uint8_t k) {
    return k == 0 ? seq.start + BRIDGE_START_CYCLES + seq.gap[0] : seq.last[k - 1] + seq.gap[k];
}

static void sequence_ended(void) {
    seq.running = 0;
    if (seq.lease_ends) leased = 0;
}

/* Sends k.. that follow each other within a byte's time go out as one run
 * of bytes (a pulse of no length: its off a byte after its on). */
static void put_run(void) {
    const uint8_t k = seq.next;
    uint8_t m = k;
    uint16_t bytes = seq.count[k];
    while (m + 1 < seq.n && seq.gap[m + 1] <= BRIDGE_BYTE_CYCLES) bytes += seq.count[++m];
    drive_all(seq.bytes[seq.at[k]]);
    cli();
    uint32_t at = due(k) - WRITE_AFTER_READ;
    if ((int32_t)(at - now()) < 0) at = now(); /* late (never by design): at once */
    const uint16_t r = spin_put((uint16_t)at, seq.bytes + seq.at[k], (uint8_t)bytes);
    uint32_t t = extend(now(), r) + WRITE_AFTER_READ;
    sei();
    for (uint8_t i = k; i <= m; ++i) {
        seq.first[i] = t;
        seq.last[i] = t + (uint32_t)(seq.count[i] - 1) * BRIDGE_BYTE_CYCLES;
        t = seq.last[i] + BRIDGE_BYTE_CYCLES;
    }
    seq.next = (uint8_t)(m + 1);
    if (seq.next == seq.n) sequence_ended();
}

/* Handling a frame takes up to a few thousand cycles (its CRC, the copy,
 * the answer): within this many cycles of a send none is taken up, so that
 * the spin for the send starts on time. The UART's interrupt keeps the
 * bytes meanwhile. */
#define GUARD_CYCLES 8000L

static uint8_t send_near(void) {
    return seq.running && (int32_t)(due(seq.next) - now()) <= GUARD_CYCLES;
}

/* The running sequence's next send, when it is due; true while the main
 * loop must not sleep. */
static uint8_t sequence_step(void) {
    if (!seq.running) return 0;
    const int32_t left = (int32_t)(due(seq.next) - now());
    if (left > NEAR_CYCLES) return 0;
    if (left <= CLOSE_CYCLES) put_run();
    return 1;
}

/* Ends everything on the lines: the running sequence's off, then the
 * silent sequence. */
static void silence(void) {
    if (seq.running) {
        const uint8_t off = (uint8_t)(seq.n - 1);
        put_now(seq.bytes + seq.at[off], seq.count[off]);
        sequence_ended();
    }
    put_now(silent, silent_len);
}

static void lease_check(void) {
    if (!leased || (int32_t)(now() - lease_until) < 0) return;
    leased = 0;
    expired = 1;
    silence();
}

/* ---- requests ---------------------------------------------------------- */

static void ident(uint8_t* p) {
    p[0] = BRIDGE_FIRMWARE_VERSION;
    p[1] = MCU_ID;
    put32(p + 2, F_CPU);
    p[6] = BRIDGE_BYTE_CYCLES;
    p[7] = BRIDGE_MAX_PAYLOAD;
    p[8] = silent_len;
    p[9] = (uint8_t)silent_crc;
    p[10] = (uint8_t)(silent_crc >> 8);
    p[11] = reset_cause;
    memcpy(p + 12, PINS, 8);
    p[20] = flags();
}

static void status(uint8_t s) {
    uint8_t p[4 + BRIDGE_MAX_SENDS * 8];
    p[0] = flags();
    p[1] = seq.running;
    p[2] = seq.next;
    p[3] = seq.n;
    for (uint8_t k = 0; k < seq.n; ++k) {
        put32(p + 4 + 8 * k, k < seq.next ? seq.first[k] - seq.start : 0);
        put32(p + 8 + 8 * k, k < seq.next ? seq.last[k] - seq.start : 0);
    }
    expired = 0;
    reply(s, BRIDGE_STATUS, p, (uint8_t)(4 + 8 * seq.n));
}

static void ack(uint8_t s) {
    const uint8_t f = flags();
    expired = 0;
    reply(s, BRIDGE_ACK, &f, 1);
}

static void refuse(uint8_t s, uint8_t code) { reply(s, BRIDGE_ERROR, &code, 1); }

/* Checks a SEQUENCE payload whole before anything of it is taken. */
static uint8_t take_sequence(const uint8_t* p, uint8_t len) {
    if (len < 4) return BRIDGE_E_LENGTH;
    const uint8_t n = p[3];
    if (n == 0 || n > BRIDGE_MAX_SENDS) return BRIDGE_E_TOO_LONG;
    uint8_t i = 4, total = 0;
    for (uint8_t k = 0; k < n; ++k) {
        if (i + 5 > len) return BRIDGE_E_LENGTH;
        const uint8_t c = p[i + 4];
        if (c == 0) return BRIDGE_E_LENGTH;
        i = (uint8_t)(i + 5 + c);
        total = (uint8_t)(total + c);
        if (i > len) return BRIDGE_E_LENGTH;
    }
    if (i != len) return BRIDGE_E_LENGTH;
    seq.n = n;
    seq.next = 0;
    i = 4;
    total = 0;
    for (uint8_t k = 0; k < n; ++k) {
        seq.gap[k] = get32(p + i);
        seq.count[k] = p[i + 4];
        seq.at[k] = total;
        memcpy(seq.bytes + total, p + i + 5, seq.count[k]);
        total = (uint8_t)(total + seq.count[k]);
        i = (uint8_t)(i + 5 + seq.count[k]);
    }
    const uint16_t ms = (uint16_t)(p[1] | (p[2] << 8));
    seq.lease_ends = 0;
    if (!leased) {
        lease(ms != 0 ? ms : BRIDGE_LEASE_MS_DEFAULT);
        seq.lease_ends = (p[0] & BRIDGE_SEQ_LEASE_ENDS) != 0;
    }
    return 0;
}

static void handle(uint8_t s, uint8_t type, const uint8_t* p, uint8_t len) {
    renew();
    if (s == last_seq && s != 0) {
        send_answer(); /* a resend: its answer was lost */
        return;
    }
    last_seq = s;
    switch (type) {
    case BRIDGE_IDENTIFY: {
        uint8_t id[BRIDGE_IDENT_SIZE];
        ident(id);
        reply(s, BRIDGE_IDENT, id, sizeof id);
        return;
    }
    case BRIDGE_SEND:
        if (len < 2) return refuse(s, BRIDGE_E_LENGTH);
        if (seq.running) return refuse(s, BRIDGE_E_BUSY);
        put_now(p + 2, (uint8_t)(len - 2));
        lease((uint16_t)(p[0] | (p[1] << 8)));
        return ack(s);
    case BRIDGE_SEQUENCE: {
        if (seq.running) return refuse(s, BRIDGE_E_BUSY);
        const uint8_t e = take_sequence(p, len);
        if (e != 0) return refuse(s, e);
        ack(s);
        /* Its times count from here, as the answer starts on the line. */
        seq.start = now();
        seq.running = 1;
        return;
    }
    case BRIDGE_QUERY: return status(s);
    case BRIDGE_STOP:
        /* A stop that crosses the sequence's own end finds nothing to end:
         * the lines then carry what the host thinks they do. */
        if (seq.running) silence();
        return status(s); /* what had gone out before the stop */
    case BRIDGE_SILENT:
        if (len == 0 || len > BRIDGE_MAX_SILENT) return refuse(s, BRIDGE_E_TOO_LONG);
        take_silent(p, len);
        return ack(s);
    case BRIDGE_LEASE: {
        if (len != 2) return refuse(s, BRIDGE_E_LENGTH);
        /* Renews a running lease, never starts one: a renewal that crosses
         * the send ending the lease on the line must not bring it back. */
        const uint16_t ms = (uint16_t)(p[0] | (p[1] << 8));
        if (ms == 0 || leased) lease(ms);
        return ack(s);
    }
    case BRIDGE_DRIVE:
        if (len != 2) return refuse(s, BRIDGE_E_LENGTH);
        if (seq.running) return refuse(s, BRIDGE_E_BUSY);
        set_outputs(p[0]);
        write_lines((uint8_t)(p[1] & p[0])); /* no pull-up on a line left an input */
        return ack(s);
    case BRIDGE_READ: {
        const uint8_t l[2] = {read_lines(), driving};
        return reply(s, BRIDGE_LINES, l, 2);
    }
    default: return refuse(s, BRIDGE_E_TYPE);
    }
}

/* ---- frames ------------------------------------------------------------ */

static uint8_t frame[BRIDGE_MAX_PAYLOAD + BRIDGE_FRAME_OVERHEAD];
static uint8_t have;          /* bytes of `frame` held */
static uint32_t frame_began;  /* when its first byte was taken */

/* A partial frame waits this long for the rest (its bytes were lost): then
 * its sync byte is dropped and the rest searched again. */
#define FRAME_PATIENCE_CYCLES (20UL * (F_CPU / 1000))

static void drop(uint8_t n) {
    memmove(frame, frame + n, have - n);
    have = (uint8_t)(have - n);
    frame_began = now();
}

/* Parses what `frame` holds: handles each good frame, drops bytes up to
 * the next plausible sync. */
static void parse(void) {
    for (;;) {
        if (have == 0) return;
        if (frame[0] != BRIDGE_SYNC) {
            drop(1);
            continue;
        }
        if (have < 2) return;
        if (frame[1] > BRIDGE_MAX_PAYLOAD) {
            drop(1);
            continue;
        }
        const uint8_t size = (uint8_t)(frame[1] + BRIDGE_FRAME_OVERHEAD);
        if (have < size) return;
        uint16_t crc = 0xFFFF;
        for (uint8_t i = 1; i < size - 2; ++i) crc = _crc16_update(crc, frame[i]);
        if (frame[size - 2] != (uint8_t)crc || frame[size - 1] != (uint8_t)(crc >> 8)) {
            drop(1);
            continue;
        }
        handle(frame[2], frame[3], frame + 4, frame[1]);
        drop(size);
    }
}

static void serial_step(void) {
    while (rx_tail != rx_head) {
        const uint8_t b = rx_buf[rx_tail];
        rx_tail = (uint8_t)(rx_tail + 1);
        if (have == sizeof frame) drop(1);
        if (have == 0) frame_began = now();
        frame[have++] = b;
        parse();
    }
    if (have != 0 && now() - frame_began > FRAME_PATIENCE_CYCLES) {
        drop(1);
        parse();
    }
}

/* ---- main -------------------------------------------------------------- */

int main(void) {
    /* The lines stay inputs (the harness's pull-downs hold them) unless a
     * silent sequence is stored: then they carry it before anything else. */
    ee_load();
    TCCR1A = 0;
    TCCR1B = _BV(CS10); /* F_CPU, no prescaler */
    TIMSK1 = _BV(TOIE1);
    if (silent_len != 0) put_now(silent, silent_len);
    serial_init();
    sei();
    {
        uint8_t id[BRIDGE_IDENT_SIZE];
        ident(id);
        reply(0, BRIDGE_HELLO, id, sizeof id);
    }
    wdt_enable(WDTO_250MS);
    set_sleep_mode(SLEEP_MODE_IDLE);
    for (;;) {
        wdt_reset();
        if (!send_near()) serial_step();
        const uint8_t busy = sequence_step();
        lease_check();
        ee_step();
        cli();
        if (!busy && !ee_pending && rx_tail == rx_head && have == 0) {
            sleep_enable();
            sei();
            sleep_cpu();
            sleep_disable();
        }
        sei();
    }
}
