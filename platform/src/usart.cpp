// USART configuration and polled/interrupt-driven data transfer
// (RM0008 27.6).

#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/usart.h>

// Configures the USARTs and moves data words through DR, either by polling SR or with the
// interrupt enables at the end. The clock tree has to be set up before the baud rate, because the
// divider comes from the recorded bus frequency and is not updated when that changes later. baud
// must not be zero.
void usart_set_baudrate(uint32_t usart, uint32_t baud)
{
    // RM0008 27.3.4: USARTDIV = f_PCLK / (16 * baud) with 4 fraction bits,
    // so BRR is f_PCLK / baud; adding baud/2 rounds to the nearest.
    const uint32_t clock = rcc_get_usart_clk_freq(usart);
    // At 36 MHz and 115200 baud the quotient 312.5 is rounded to 313; at 72 MHz it is exactly 625.
    USART_BRR(usart) = (clock + baud / 2) / baud;
}

void usart_set_databits(uint32_t usart, uint32_t bits)
{
    // The M bit counts the parity bit as part of the word, so eight data bits plus parity need
    // nine here. Any value other than 8 selects nine.
    if (bits == 8) {
        USART_CR1(usart) &= ~USART_CR1_M;
    } else {
        USART_CR1(usart) |= USART_CR1_M;
    }
}

void usart_set_stopbits(uint32_t usart, uint32_t stopbits)
{
    USART_CR2(usart) = (USART_CR2(usart) & ~USART_CR2_STOPBITS_MASK) |
                       (stopbits & USART_CR2_STOPBITS_MASK);
}

void usart_set_parity(uint32_t usart, uint32_t parity)
{
    USART_CR1(usart) = (USART_CR1(usart) & ~USART_PARITY_MASK) | (parity & USART_PARITY_MASK);
}

void usart_set_mode(uint32_t usart, uint32_t mode)
{
    USART_CR1(usart) = (USART_CR1(usart) & ~USART_MODE_MASK) | (mode & USART_MODE_MASK);
}

void usart_set_flow_control(uint32_t usart, uint32_t flowcontrol)
{
    USART_CR3(usart) = (USART_CR3(usart) & ~USART_FLOWCONTROL_MASK) |
                       (flowcontrol & USART_FLOWCONTROL_MASK);
}

void usart_enable(uint32_t usart)
{
    USART_CR1(usart) |= USART_CR1_UE;
}

void usart_disable(uint32_t usart)
{
    USART_CR1(usart) &= ~USART_CR1_UE;
}

void usart_send(uint32_t usart, uint16_t data)
{
    USART_DR(usart) = data & USART_DR_MASK;
}

uint16_t usart_recv(uint32_t usart)
{
    // Reading DR also clears RXNE, so a received word can be taken only once.
    return static_cast<uint16_t>(USART_DR(usart) & USART_DR_MASK);
}

void usart_wait_send_ready(uint32_t usart)
{
    while ((USART_SR(usart) & USART_SR_TXE) == 0) {
    }
}

void usart_wait_recv_ready(uint32_t usart)
{
    while ((USART_SR(usart) & USART_SR_RXNE) == 0) {
    }
}

// Returns once the word is in DR, while it may still be shifting out; check the TC flag before
// switching the USART off.
void usart_send_blocking(uint32_t usart, uint16_t data)
{
    usart_wait_send_ready(usart);
    usart_send(usart, data);
}

uint16_t usart_recv_blocking(uint32_t usart)
{
    usart_wait_recv_ready(usart);
    return usart_recv(usart);
}

bool usart_get_flag(uint32_t usart, uint32_t flag)
{
    return (USART_SR(usart) & flag) != 0;
}

void usart_enable_rx_interrupt(uint32_t usart) { USART_CR1(usart) |= USART_CR1_RXNEIE; }
void usart_disable_rx_interrupt(uint32_t usart) { USART_CR1(usart) &= ~USART_CR1_RXNEIE; }
// TXE stays set while DR is empty, so the interrupt keeps firing until data is written or it is
// disabled again.
void usart_enable_tx_interrupt(uint32_t usart) { USART_CR1(usart) |= USART_CR1_TXEIE; }
void usart_disable_tx_interrupt(uint32_t usart) { USART_CR1(usart) &= ~USART_CR1_TXEIE; }
void usart_enable_tx_complete_interrupt(uint32_t usart) { USART_CR1(usart) |= USART_CR1_TCIE; }
void usart_disable_tx_complete_interrupt(uint32_t usart) { USART_CR1(usart) &= ~USART_CR1_TCIE; }
void usart_enable_idle_interrupt(uint32_t usart) { USART_CR1(usart) |= USART_CR1_IDLEIE; }
void usart_disable_idle_interrupt(uint32_t usart) { USART_CR1(usart) &= ~USART_CR1_IDLEIE; }
