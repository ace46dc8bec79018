#include "uart.h"

#include <libopencm3/cm3/cortex.h>
#include <libopencm3/cm3/nvic.h>
#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/usart.h>

#include "user_proto.h"

usb_cdc_line_coding linecoding = {115200, USB_CDC_1_STOP_BITS, USB_CDC_NO_PARITY, 8};

// Transmit rings: filled by the senders (main loop and interrupt handlers),
// emptied by the port's interrupt. Senders change a ring only with interrupts
// masked, so a sender in a handler never interleaves with one it preempted.
static UART_buff TX_buffer[3];
// Receive buffers, two per port: the interrupt fills RX_buffer[i][RX_fill[i]]
// while the main loop interprets the other one, so bytes that arrive during
// interpretation land in the fresh buffer and none is lost or overwritten.
static UART_buff RX_buffer[3][2];
static volatile uint8_t RX_fill[3];
// A line coding asked for (UART_setspeed_later, from the USB stack wherever it
// is polled) that the main loop has not applied yet (check_UART_setspeed).
static volatile uint8_t setspeed_due[3];

namespace {

struct Port {
    uint32_t usart;
    uint8_t irq;
    sendfun sender;
};

constexpr Port ports[3] = {
    {USART1, NVIC_USART1_IRQ, uart1_send},
    {USART2, NVIC_USART2_IRQ, uart2_send},
    {USART3, NVIC_USART3_IRQ, uart3_send},
};

int port_index(uint32_t UART) {
    for (int i = 0; i < 3; ++i)
        if (ports[i].usart == UART) return i;
    return -1;
}

// Stop bits and parity for line-coding values 1 and 2; any other value gives
// one stop bit and no parity.
constexpr uint32_t stopbits[2] = {USART_STOPBITS_1_5, USART_STOPBITS_2};
constexpr uint32_t parity[2] = {USART_PARITY_ODD, USART_PARITY_EVEN};

}  // namespace

uint8_t UART_coding_ok(uint32_t UART, usb_cdc_line_coding *lc) {
    if (port_index(UART) < 0) return 0;
    if (!lc) lc = &linecoding;
    if (lc->dwDTERate == 0) lc->dwDTERate = 115200;
    if (lc->bDataBits == 0) lc->bDataBits = 8;
    // RM0008 27.3.4: the divider is 16 bits and at least 16 (one whole 16x
    // sample period); a rate the divider cannot make is refused, not garbled.
    const uint32_t rate = lc->dwDTERate;
    const uint32_t clk = rcc_get_usart_clk_freq(UART);
    return rate <= clk / 16 && (clk + rate / 2) / rate <= 0xFFFF;
}

uint8_t UART_setspeed(uint32_t UART, usb_cdc_line_coding *lc) {
    if (!lc) lc = &linecoding;
    if (!UART_coding_ok(UART, lc)) return 0;
    const uint32_t rate = lc->dwDTERate;
    usart_set_baudrate(UART, rate);
    usart_set_databits(UART, lc->bDataBits);
    const uint8_t cf = lc->bCharFormat, pt = lc->bParityType;
    usart_set_stopbits(UART, (cf == 1 || cf == 2) ? stopbits[cf - 1] : USART_STOPBITS_1);
    usart_set_parity(UART, (pt == 1 || pt == 2) ? parity[pt - 1] : USART_PARITY_NONE);
    usart_set_flow_control(UART, USART_FLOWCONTROL_NONE);
    usart_set_mode(UART, USART_MODE_TX_RX);
    return 1;
}

void UART_init(uint32_t UART) {
    const int idx = port_index(UART);
    if (idx < 0) return;
    TX_buffer[idx].start = 0;
    TX_buffer[idx].end = 0;
    rcc_periph_clock_enable(RCC_AFIO);
    switch (idx) {
    case 0:
        rcc_periph_clock_enable(RCC_USART1);
        rcc_periph_clock_enable(RCC_GPIOA);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO9);
        break;
    case 1:
        rcc_periph_clock_enable(RCC_USART2);
        rcc_periph_clock_enable(RCC_GPIOA);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, GPIO2);
        gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO3);
        break;
    default:
        rcc_periph_clock_enable(RCC_USART3);
        rcc_periph_clock_enable(RCC_GPIOB);
        gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO10);
        break;
    }
    nvic_enable_irq(ports[idx].irq);
    UART_setspeed(UART, nullptr);
    USART_CR1(UART) |= USART_CR1_RXNEIE;
    usart_enable(UART);
}

void UART_setspeed_later(uint32_t UART) {
    const int idx = port_index(UART);
    if (idx >= 0) setspeed_due[idx] = 1;
}

void check_UART_setspeed(uint32_t UART) {
    const int idx = port_index(UART);
    if (idx < 0 || !setspeed_due[idx]) return;
    // RM0008 27.3.4: the baud-rate counters take a new BRR at once, so it must
    // not change while a frame is shifted out; the word length (CR1 M) must not
    // either (27.6.4). The change waits until the ring is empty and the last
    // frame has left (TC: the senders read SR before each DR write, which
    // clears it). Masked, so that no sender queues a byte in between.
    const uint32_t m = cm_mask_interrupts(1);
    const UART_buff *b = &TX_buffer[idx];
    const uint32_t idle = USART_SR_TC | USART_SR_TXE;
    if (b->start == b->end && (USART_SR(UART) & idle) == idle) {
        setspeed_due[idx] = 0;
        UART_setspeed(UART, nullptr);
    }
    cm_mask_interrupts(m);
}

void uart1_send(uint8_t byte) { fill_uart_buff(USART1, byte); }
void uart2_send(uint8_t byte) { fill_uart_buff(USART2, byte); }
void uart3_send(uint8_t byte) { fill_uart_buff(USART3, byte); }

// Sends everything the ring holds, then `last`, writing the data register
// directly. The data register is checked and written with interrupts masked:
// a handler preempting this loop (the port's own transmit interrupt among
// them) may itself send or queue bytes, always from the ring's start.
// Out of line, so that the build's cycle estimate can tell this wait (bounded
// in time, not cycles) from the rest of fill_uart_buff.
__attribute__((noinline)) static void drain_ring(uint32_t UART, UART_buff *b, uint8_t last) {
    for (;;) {
        const uint32_t m = cm_mask_interrupts(1);
        if (USART_SR(UART) & USART_SR_TXE) {
            if (b->start == b->end) {
                usart_send(UART, last);
                b->start = 0;
                b->end = 0;
                cm_mask_interrupts(m);
                return;
            }
            usart_send(UART, b->buf[b->start]);
            b->start = static_cast<uint8_t>((b->start + 1) % UART_BUF_SIZE);
        }
        cm_mask_interrupts(m);
    }
}

// Queues without waiting for the data register: the interrupt empties the
// ring, so a sender costs a few register accesses whatever the line speed,
// and the main loop keeps its pace while a long report goes out at 9600.
void fill_uart_buff(uint32_t UART, uint8_t byte) {
    const int idx = port_index(UART);
    if (idx < 0) return;
    if (!(USART_CR1(UART) & USART_CR1_UE)) return;  // port not enabled: dropped
    UART_buff *b = &TX_buffer[idx];
    const uint32_t m = cm_mask_interrupts(1);  // store and index update as one step
    const uint8_t n = static_cast<uint8_t>((b->end + 1) % UART_BUF_SIZE);
    if (n != b->start) {
        b->buf[b->end] = byte;
        b->end = n;
        USART_CR1(UART) |= USART_CR1_TXEIE;  // the interrupt sends it
        cm_mask_interrupts(m);
        return;
    }
    cm_mask_interrupts(m);
    // This is the 128th byte: the ring is full. Send it all now, oldest first,
    // then this byte; the interrupt, still enabled, finds the ring empty and
    // turns itself off.
    drain_ring(UART, b, byte);
}

UART_buff *get_uart_buffer(uint32_t UART) {
    const int idx = port_index(UART);
    return idx < 0 ? nullptr : &RX_buffer[idx][RX_fill[idx]];
}

void fill_uart_RXbuff(uint32_t UART, uint8_t byte) {
    UART_buff *b = get_uart_buffer(UART);
    if (!b || b->end >= UART_BUF_SIZE) return;  // full: dropped until handed over
    b->buf[b->end] = byte;
    b->end = static_cast<uint8_t>(b->end + 1);
}

void check_and_parce_UART(uint32_t UART) {
    const int idx = port_index(UART);
    if (idx < 0) return;
    UART_buff *full = &RX_buffer[idx][RX_fill[idx]];
    if (!full->end) return;
    const uint32_t m = cm_mask_interrupts(1);  // switch buffers between two received bytes
    const uint8_t next = static_cast<uint8_t>(RX_fill[idx] ^ 1);
    RX_buffer[idx][next].end = 0;
    RX_fill[idx] = next;
    cm_mask_interrupts(m);
    parce_incoming_buf(reinterpret_cast<char *>(full->buf), full->end, ports[idx].sender);
}

void UART_isr(uint32_t UART) {
    const int idx = port_index(UART);
    if (idx < 0) return;
    if (USART_SR(UART) & USART_SR_RXNE) fill_uart_RXbuff(UART, static_cast<uint8_t>(usart_recv(UART)));
    if ((USART_CR1(UART) & USART_CR1_TXEIE) && (USART_SR(UART) & USART_SR_TXE)) {
        UART_buff *b = &TX_buffer[idx];
        if (b->start == b->end) {
            USART_CR1(UART) &= ~USART_CR1_TXEIE;
            b->start = 0;
            b->end = 0;
        } else {
            usart_send(UART, b->buf[b->start]);
            b->start = static_cast<uint8_t>((b->start + 1) % UART_BUF_SIZE);
        }
    }
}

void usart1_isr(void) { UART_isr(USART1); }
void usart2_isr(void) { UART_isr(USART2); }
void usart3_isr(void) { UART_isr(USART3); }
