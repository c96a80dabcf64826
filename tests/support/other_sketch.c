/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Another program on an Arduino, for the bridge's tests: with TALK it
 * prints a line every 100 ms at 115200 baud, as a sketch would; without,
 * it never says anything. */
#include <avr/io.h>
#include <util/delay.h>

int main(void) {
    UCSR0A = _BV(U2X0);
    UBRR0 = 16;
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
    for (;;) {
#ifdef TALK
        for (const char* s = "temperature 21.5 C\r\n"; *s; ++s) {
            while (!(UCSR0A & _BV(UDRE0))) {
            }
            UDR0 = (uint8_t)*s;
        }
#endif
        _delay_ms(100);
    }
}
