/* USART of the STM32F1 (RM0008 27.6). */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

#define USART1  USART1_BASE
#define USART2  USART2_BASE
#define USART3  USART3_BASE
#define UART4   UART4_BASE
#define UART5   UART5_BASE

/* --- Registers ------------------------------------------------------------- */
#define USART_SR(usart_base)    MMIO32((usart_base) + 0x00)
#define USART_DR(usart_base)    MMIO32((usart_base) + 0x04)
#define USART_BRR(usart_base)   MMIO32((usart_base) + 0x08)
#define USART_CR1(usart_base)   MMIO32((usart_base) + 0x0C)
#define USART_CR2(usart_base)   MMIO32((usart_base) + 0x10)
#define USART_CR3(usart_base)   MMIO32((usart_base) + 0x14)
#define USART_GTPR(usart_base)  MMIO32((usart_base) + 0x18)

#define USART1_SR   USART_SR(USART1)
#define USART1_DR   USART_DR(USART1)
#define USART1_BRR  USART_BRR(USART1)
#define USART1_CR1  USART_CR1(USART1)
#define USART1_CR2  USART_CR2(USART1)
#define USART1_CR3  USART_CR3(USART1)
#define USART2_SR   USART_SR(USART2)
#define USART2_DR   USART_DR(USART2)
#define USART2_BRR  USART_BRR(USART2)
#define USART2_CR1  USART_CR1(USART2)
#define USART2_CR2  USART_CR2(USART2)
#define USART2_CR3  USART_CR3(USART2)
#define USART3_SR   USART_SR(USART3)
#define USART3_DR   USART_DR(USART3)
#define USART3_BRR  USART_BRR(USART3)
#define USART3_CR1  USART_CR1(USART3)
#define USART3_CR2  USART_CR2(USART3)
#define USART3_CR3  USART_CR3(USART3)

/* --- USART_SR (reset value 0x00C0) ------------------------------------------
 * RXNE clears when DR is read; TXE when DR is written; ORE, NE, FE and PE on a
 * read of SR followed by a read of DR (RM0008 27.6.1). */
#define USART_SR_PE    (1u << 0)
#define USART_SR_FE    (1u << 1)
#define USART_SR_NE    (1u << 2)
#define USART_SR_ORE   (1u << 3)
#define USART_SR_IDLE  (1u << 4)
#define USART_SR_RXNE  (1u << 5)
#define USART_SR_TC    (1u << 6)
#define USART_SR_TXE   (1u << 7)
#define USART_SR_LBD   (1u << 8)
#define USART_SR_CTS   (1u << 9)

/* 9 data bits at most (8 plus the parity bit when parity is on). */
#define USART_DR_MASK  0x1FFu

/* --- USART_CR1 ------------------------------------------------------------- */
#define USART_CR1_SBK     (1u << 0)
#define USART_CR1_RWU     (1u << 1)
#define USART_CR1_RE      (1u << 2)
#define USART_CR1_TE      (1u << 3)
#define USART_CR1_IDLEIE  (1u << 4)
#define USART_CR1_RXNEIE  (1u << 5)
#define USART_CR1_TCIE    (1u << 6)
#define USART_CR1_TXEIE   (1u << 7)
#define USART_CR1_PEIE    (1u << 8)
#define USART_CR1_PS      (1u << 9)
#define USART_CR1_PCE     (1u << 10)
#define USART_CR1_WAKE    (1u << 11)
#define USART_CR1_M       (1u << 12)
#define USART_CR1_UE      (1u << 13)

/* --- USART_CR2 ------------------------------------------------------------- */
#define USART_CR2_ADD_MASK      0xFu
#define USART_CR2_LBDL          (1u << 5)
#define USART_CR2_LBDIE         (1u << 6)
#define USART_CR2_LBCL          (1u << 8)
#define USART_CR2_CPHA          (1u << 9)
#define USART_CR2_CPOL          (1u << 10)
#define USART_CR2_CLKEN         (1u << 11)
#define USART_CR2_STOPBITS_SHIFT 12
#define USART_CR2_STOPBITS_MASK (3u << 12)
#define USART_CR2_STOPBITS_1    (0u << 12)
#define USART_CR2_STOPBITS_0_5  (1u << 12)
#define USART_CR2_STOPBITS_2    (2u << 12)
#define USART_CR2_STOPBITS_1_5  (3u << 12)
#define USART_CR2_LINEN         (1u << 14)

/* --- USART_CR3 ------------------------------------------------------------- */
#define USART_CR3_EIE    (1u << 0)
#define USART_CR3_IREN   (1u << 1)
#define USART_CR3_IRLP   (1u << 2)
#define USART_CR3_HDSEL  (1u << 3)
#define USART_CR3_NACK   (1u << 4)
#define USART_CR3_SCEN   (1u << 5)
#define USART_CR3_DMAR   (1u << 6)
#define USART_CR3_DMAT   (1u << 7)
#define USART_CR3_RTSE   (1u << 8)
#define USART_CR3_CTSE   (1u << 9)
#define USART_CR3_CTSIE  (1u << 10)

/* --- Argument values ------------------------------------------------------- */
#define USART_STOPBITS_1    USART_CR2_STOPBITS_1
#define USART_STOPBITS_0_5  USART_CR2_STOPBITS_0_5
#define USART_STOPBITS_2    USART_CR2_STOPBITS_2
#define USART_STOPBITS_1_5  USART_CR2_STOPBITS_1_5

#define USART_PARITY_NONE   0x000u
#define USART_PARITY_EVEN   USART_CR1_PCE
#define USART_PARITY_ODD    (USART_CR1_PS | USART_CR1_PCE)
#define USART_PARITY_MASK   (USART_CR1_PS | USART_CR1_PCE)

#define USART_MODE_RX       USART_CR1_RE
#define USART_MODE_TX       USART_CR1_TE
#define USART_MODE_TX_RX    (USART_CR1_RE | USART_CR1_TE)
#define USART_MODE_MASK     (USART_CR1_RE | USART_CR1_TE)

#define USART_FLOWCONTROL_NONE     0x000u
#define USART_FLOWCONTROL_RTS      USART_CR3_RTSE
#define USART_FLOWCONTROL_CTS      USART_CR3_CTSE
#define USART_FLOWCONTROL_RTS_CTS  (USART_CR3_RTSE | USART_CR3_CTSE)
#define USART_FLOWCONTROL_MASK     (USART_CR3_RTSE | USART_CR3_CTSE)

BEGIN_DECLS

/* BRR = (clock + baud/2) / baud, the 16x oversampling divider rounded to the
 * nearest; clock is rcc_apb2_frequency for USART1, else rcc_apb1_frequency. */
void usart_set_baudrate(uint32_t usart, uint32_t baud);
/* 8 clears CR1.M; any other value selects 9-bit words. The parity bit is part
 * of the word, so 8 data bits with parity need 9. */
void usart_set_databits(uint32_t usart, uint32_t bits);
void usart_set_stopbits(uint32_t usart, uint32_t stopbits);   /* USART_STOPBITS_... */
void usart_set_parity(uint32_t usart, uint32_t parity);       /* USART_PARITY_... */
void usart_set_mode(uint32_t usart, uint32_t mode);           /* USART_MODE_... */
void usart_set_flow_control(uint32_t usart, uint32_t flowcontrol);
void usart_enable(uint32_t usart);
void usart_disable(uint32_t usart);

/* DR = data & 0x1FF without waiting; call only when TXE is set. */
void usart_send(uint32_t usart, uint16_t data);
/* DR & 0x1FF without waiting; the read clears RXNE. */
uint16_t usart_recv(uint32_t usart);
/* Spin until TXE / RXNE is set. */
void usart_wait_send_ready(uint32_t usart);
void usart_wait_recv_ready(uint32_t usart);
void usart_send_blocking(uint32_t usart, uint16_t data);
uint16_t usart_recv_blocking(uint32_t usart);
/* true if any of the USART_SR_... bits in `flag` is set. */
bool usart_get_flag(uint32_t usart, uint32_t flag);

void usart_enable_rx_interrupt(uint32_t usart);     /* CR1.RXNEIE */
void usart_disable_rx_interrupt(uint32_t usart);
void usart_enable_tx_interrupt(uint32_t usart);     /* CR1.TXEIE */
void usart_disable_tx_interrupt(uint32_t usart);
void usart_enable_tx_complete_interrupt(uint32_t usart);  /* CR1.TCIE */
void usart_disable_tx_complete_interrupt(uint32_t usart);
void usart_enable_idle_interrupt(uint32_t usart);   /* CR1.IDLEIE */
void usart_disable_idle_interrupt(uint32_t usart);

END_DECLS
