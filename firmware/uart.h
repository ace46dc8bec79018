// Interrupt-driven USART links: a transmit ring and a receive buffer per port.
// A port is named by its peripheral (USART1, USART2, USART3); any other value
// makes these functions do nothing (or return null / 0).
#pragma once
#include <stdint.h>

#include <libopencm3/usb/cdc.h>

#define UART_BUF_SIZE 128

struct UART_buff {
    uint8_t buf[UART_BUF_SIZE];
    volatile uint8_t start;  // transmit ring: next byte to send; receive buffer: 0
    volatile uint8_t end;    // transmit ring: where the next byte goes; receive buffer: bytes stored
};

// Line setting shared with the USB serial function (115200 8N1 at start).
extern usb_cdc_line_coding linecoding;

// Sets up one port (pins, clocks, interrupt, line settings) and enables it.
void UART_init(uint32_t UART);
// Applies a line coding (null: linecoding); a rate of 0 becomes 115200 and 0
// data bits become 8, written back into the record. Returns 1 when applied, 0
// when refused (rate outside what the baud-rate divider can make); a refused
// coding leaves the port unchanged.
uint8_t UART_setspeed(uint32_t UART, usb_cdc_line_coding *lc);
// Whether UART_setspeed would apply the coding (null: linecoding), with the
// same substitutions written back; touches no register.
uint8_t UART_coding_ok(uint32_t UART, usb_cdc_line_coding *lc);
// Asks for linecoding to be applied to the port once its output has left
// (check_UART_setspeed does it). May be called from interrupt handlers.
void UART_setspeed_later(uint32_t UART);
// Applies a coding asked for by UART_setspeed_later once the port's transmit
// ring is empty and its last frame has been sent; otherwise leaves it for a
// later call. Main loop, every pass.
void check_UART_setspeed(uint32_t UART);

// The ports' senders. They may be called from interrupt handlers.
void uart1_send(uint8_t byte);
void uart2_send(uint8_t byte);
void uart3_send(uint8_t byte);
// Queues one byte and returns at once; the transmit interrupt sends it. Only
// a full ring makes the sender wait: it then sends the whole ring itself
// before it returns. Bytes for a port that is not enabled are dropped.
void fill_uart_buff(uint32_t UART, uint8_t byte);

// The receive buffer the port's interrupt is filling, or null.
UART_buff *get_uart_buffer(uint32_t UART);
// Hands received bytes to the interpreter with the port's sender. Main loop only.
void check_and_parce_UART(uint32_t UART);
// Stores a received byte; dropped when 128 are waiting. Interrupt context.
void fill_uart_RXbuff(uint32_t UART, uint8_t byte);
// Interrupt work of a port (usart1_isr..usart3_isr call it).
void UART_isr(uint32_t UART);
