/* GPIO ports and alternate-function I/O of the STM32F1 (RM0008 9.2, 9.4).
 * The F1 configures pins through CRL/CRH, 4 bits per pin, not through the
 * MODER/AFR registers of later families. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

/* --- Ports and pins -------------------------------------------------------- */
#define GPIOA  GPIO_PORT_A_BASE
#define GPIOB  GPIO_PORT_B_BASE
#define GPIOC  GPIO_PORT_C_BASE
#define GPIOD  GPIO_PORT_D_BASE
#define GPIOE  GPIO_PORT_E_BASE
#define GPIOF  GPIO_PORT_F_BASE
#define GPIOG  GPIO_PORT_G_BASE

#define GPIO0   (1u << 0)
#define GPIO1   (1u << 1)
#define GPIO2   (1u << 2)
#define GPIO3   (1u << 3)
#define GPIO4   (1u << 4)
#define GPIO5   (1u << 5)
#define GPIO6   (1u << 6)
#define GPIO7   (1u << 7)
#define GPIO8   (1u << 8)
#define GPIO9   (1u << 9)
#define GPIO10  (1u << 10)
#define GPIO11  (1u << 11)
#define GPIO12  (1u << 12)
#define GPIO13  (1u << 13)
#define GPIO14  (1u << 14)
#define GPIO15  (1u << 15)
#define GPIO_ALL 0xFFFFu

/* --- Port registers -------------------------------------------------------- */
#define GPIO_CRL(port)   MMIO32((port) + 0x00)   /* pins 0..7 */
#define GPIO_CRH(port)   MMIO32((port) + 0x04)   /* pins 8..15 */
#define GPIO_IDR(port)   MMIO32((port) + 0x08)
#define GPIO_ODR(port)   MMIO32((port) + 0x0C)
#define GPIO_BSRR(port)  MMIO32((port) + 0x10)   /* 15:0 set, 31:16 reset */
#define GPIO_BRR(port)   MMIO16((port) + 0x14)   /* 15:0 reset */
#define GPIO_LCKR(port)  MMIO32((port) + 0x18)

#define GPIOA_CRL   GPIO_CRL(GPIOA)
#define GPIOA_CRH   GPIO_CRH(GPIOA)
#define GPIOA_IDR   GPIO_IDR(GPIOA)
#define GPIOA_ODR   GPIO_ODR(GPIOA)
#define GPIOA_BSRR  GPIO_BSRR(GPIOA)
#define GPIOA_BRR   GPIO_BRR(GPIOA)
#define GPIOA_LCKR  GPIO_LCKR(GPIOA)
#define GPIOB_CRL   GPIO_CRL(GPIOB)
#define GPIOB_CRH   GPIO_CRH(GPIOB)
#define GPIOB_IDR   GPIO_IDR(GPIOB)
#define GPIOB_ODR   GPIO_ODR(GPIOB)
#define GPIOB_BSRR  GPIO_BSRR(GPIOB)
#define GPIOB_BRR   GPIO_BRR(GPIOB)
#define GPIOB_LCKR  GPIO_LCKR(GPIOB)
#define GPIOC_CRL   GPIO_CRL(GPIOC)
#define GPIOC_CRH   GPIO_CRH(GPIOC)
#define GPIOC_IDR   GPIO_IDR(GPIOC)
#define GPIOC_ODR   GPIO_ODR(GPIOC)
#define GPIOC_BSRR  GPIO_BSRR(GPIOC)
#define GPIOC_BRR   GPIO_BRR(GPIOC)
#define GPIOC_LCKR  GPIO_LCKR(GPIOC)
#define GPIOD_CRL   GPIO_CRL(GPIOD)
#define GPIOD_CRH   GPIO_CRH(GPIOD)
#define GPIOD_IDR   GPIO_IDR(GPIOD)
#define GPIOD_ODR   GPIO_ODR(GPIOD)
#define GPIOD_BSRR  GPIO_BSRR(GPIOD)
#define GPIOD_BRR   GPIO_BRR(GPIOD)
#define GPIOD_LCKR  GPIO_LCKR(GPIOD)
#define GPIOE_CRL   GPIO_CRL(GPIOE)
#define GPIOE_CRH   GPIO_CRH(GPIOE)
#define GPIOE_IDR   GPIO_IDR(GPIOE)
#define GPIOE_ODR   GPIO_ODR(GPIOE)
#define GPIOE_BSRR  GPIO_BSRR(GPIOE)
#define GPIOE_BRR   GPIO_BRR(GPIOE)
#define GPIOE_LCKR  GPIO_LCKR(GPIOE)

/* --- Pin configuration (CRL/CRH nibble = CNF[1:0] MODE[1:0]) ---------------- */
#define GPIO_MODE_INPUT          0x0u
#define GPIO_MODE_OUTPUT_10_MHZ  0x1u
#define GPIO_MODE_OUTPUT_2_MHZ   0x2u
#define GPIO_MODE_OUTPUT_50_MHZ  0x3u

/* CNF with MODE = input. For pull-up/down the ODR bit picks up (1) or down. */
#define GPIO_CNF_INPUT_ANALOG       0x0u
#define GPIO_CNF_INPUT_FLOAT        0x1u
#define GPIO_CNF_INPUT_PULL_UPDOWN  0x2u
/* CNF with an output MODE. */
#define GPIO_CNF_OUTPUT_PUSHPULL        0x0u
#define GPIO_CNF_OUTPUT_OPENDRAIN       0x1u
#define GPIO_CNF_OUTPUT_ALTFN_PUSHPULL  0x2u
#define GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN 0x3u

/* GPIO_LCKR */
#define GPIO_LCKK  (1u << 16)

/* --- Alternate-function pins (default mapping and the _RE_ remaps) ---------- */
#define GPIO_BANK_USART1_TX     GPIOA
#define GPIO_USART1_TX          GPIO9
#define GPIO_BANK_USART1_RX     GPIOA
#define GPIO_USART1_RX          GPIO10
#define GPIO_BANK_USART1_RE_TX  GPIOB
#define GPIO_USART1_RE_TX       GPIO6
#define GPIO_BANK_USART1_RE_RX  GPIOB
#define GPIO_USART1_RE_RX       GPIO7

#define GPIO_BANK_USART2_CTS    GPIOA
#define GPIO_USART2_CTS         GPIO0
#define GPIO_BANK_USART2_RTS    GPIOA
#define GPIO_USART2_RTS         GPIO1
#define GPIO_BANK_USART2_TX     GPIOA
#define GPIO_USART2_TX          GPIO2
#define GPIO_BANK_USART2_RX     GPIOA
#define GPIO_USART2_RX          GPIO3
#define GPIO_BANK_USART2_CK     GPIOA
#define GPIO_USART2_CK          GPIO4

#define GPIO_BANK_USART3_TX     GPIOB
#define GPIO_USART3_TX          GPIO10
#define GPIO_BANK_USART3_RX     GPIOB
#define GPIO_USART3_RX          GPIO11
#define GPIO_BANK_USART3_CK     GPIOB
#define GPIO_USART3_CK          GPIO12
#define GPIO_BANK_USART3_CTS    GPIOB
#define GPIO_USART3_CTS         GPIO13
#define GPIO_BANK_USART3_RTS    GPIOB
#define GPIO_USART3_RTS         GPIO14

#define GPIO_BANK_SPI1_NSS      GPIOA
#define GPIO_SPI1_NSS           GPIO4
#define GPIO_BANK_SPI1_SCK      GPIOA
#define GPIO_SPI1_SCK           GPIO5
#define GPIO_BANK_SPI1_MISO     GPIOA
#define GPIO_SPI1_MISO          GPIO6
#define GPIO_BANK_SPI1_MOSI     GPIOA
#define GPIO_SPI1_MOSI          GPIO7
#define GPIO_BANK_SPI1_RE_NSS   GPIOA
#define GPIO_SPI1_RE_NSS        GPIO15
#define GPIO_BANK_SPI1_RE_SCK   GPIOB
#define GPIO_SPI1_RE_SCK        GPIO3
#define GPIO_BANK_SPI1_RE_MISO  GPIOB
#define GPIO_SPI1_RE_MISO       GPIO4
#define GPIO_BANK_SPI1_RE_MOSI  GPIOB
#define GPIO_SPI1_RE_MOSI       GPIO5

#define GPIO_BANK_SPI2_NSS      GPIOB
#define GPIO_SPI2_NSS           GPIO12
#define GPIO_BANK_SPI2_SCK      GPIOB
#define GPIO_SPI2_SCK           GPIO13
#define GPIO_BANK_SPI2_MISO     GPIOB
#define GPIO_SPI2_MISO          GPIO14
#define GPIO_BANK_SPI2_MOSI     GPIOB
#define GPIO_SPI2_MOSI          GPIO15

#define GPIO_BANK_TIM2_CH1_ETR  GPIOA
#define GPIO_TIM2_CH1_ETR       GPIO0
#define GPIO_BANK_TIM2_CH2      GPIOA
#define GPIO_TIM2_CH2           GPIO1
#define GPIO_BANK_TIM2_CH3      GPIOA
#define GPIO_TIM2_CH3           GPIO2
#define GPIO_BANK_TIM2_CH4      GPIOA
#define GPIO_TIM2_CH4           GPIO3

#define GPIO_BANK_USB_DM        GPIOA
#define GPIO_USB_DM             GPIO11
#define GPIO_BANK_USB_DP        GPIOA
#define GPIO_USB_DP             GPIO12

/* --- AFIO ------------------------------------------------------------------ */
#define AFIO_EVCR     MMIO32(AFIO_BASE + 0x00)
#define AFIO_MAPR     MMIO32(AFIO_BASE + 0x04)
#define AFIO_EXTICR1  MMIO32(AFIO_BASE + 0x08)
#define AFIO_EXTICR2  MMIO32(AFIO_BASE + 0x0C)
#define AFIO_EXTICR3  MMIO32(AFIO_BASE + 0x10)
#define AFIO_EXTICR4  MMIO32(AFIO_BASE + 0x14)
#define AFIO_MAPR2    MMIO32(AFIO_BASE + 0x1C)

/* AFIO_MAPR remap fields. */
#define AFIO_MAPR_SPI1_REMAP                    (1u << 0)
#define AFIO_MAPR_I2C1_REMAP                    (1u << 1)
#define AFIO_MAPR_USART1_REMAP                  (1u << 2)
#define AFIO_MAPR_USART2_REMAP                  (1u << 3)
#define AFIO_MAPR_USART3_REMAP_NO_REMAP         (0u << 4)
#define AFIO_MAPR_USART3_REMAP_PARTIAL_REMAP    (1u << 4)
#define AFIO_MAPR_USART3_REMAP_FULL_REMAP       (3u << 4)
#define AFIO_MAPR_TIM1_REMAP_NO_REMAP           (0u << 6)
#define AFIO_MAPR_TIM1_REMAP_PARTIAL_REMAP      (1u << 6)
#define AFIO_MAPR_TIM1_REMAP_FULL_REMAP         (3u << 6)
/* TIM2 CH1/ETR, CH2, CH3, CH4: 00 PA0 PA1 PA2 PA3; 01 PA15 PB3 PA2 PA3;
 * 10 PA0 PA1 PB10 PB11; 11 PA15 PB3 PB10 PB11. */
#define AFIO_MAPR_TIM2_REMAP_NO_REMAP           (0u << 8)
#define AFIO_MAPR_TIM2_REMAP_PARTIAL_REMAP1     (1u << 8)
#define AFIO_MAPR_TIM2_REMAP_PARTIAL_REMAP2     (2u << 8)
#define AFIO_MAPR_TIM2_REMAP_FULL_REMAP         (3u << 8)
#define AFIO_MAPR_TIM3_REMAP_NO_REMAP           (0u << 10)
#define AFIO_MAPR_TIM3_REMAP_PARTIAL_REMAP      (2u << 10)
#define AFIO_MAPR_TIM3_REMAP_FULL_REMAP         (3u << 10)
#define AFIO_MAPR_TIM4_REMAP                    (1u << 12)
#define AFIO_MAPR_CAN1_REMAP_PORTA              (0u << 13)
#define AFIO_MAPR_CAN1_REMAP_PORTB              (2u << 13)
#define AFIO_MAPR_CAN1_REMAP_PORTD              (3u << 13)
#define AFIO_MAPR_PD01_REMAP                    (1u << 15)
#define AFIO_MAPR_TIM5CH4_IREMAP                (1u << 16)
#define AFIO_MAPR_ADC1_ETRGINJ_REMAP            (1u << 17)
#define AFIO_MAPR_ADC1_ETRGREG_REMAP            (1u << 18)
#define AFIO_MAPR_ADC2_ETRGINJ_REMAP            (1u << 19)
#define AFIO_MAPR_ADC2_ETRGREG_REMAP            (1u << 20)
/* SWJ_CFG[26:24] is write-only: reads return nothing meaningful. */
#define AFIO_MAPR_SWJ_MASK                      (7u << 24)
#define AFIO_MAPR_SWJ_CFG_FULL_SWJ              (0u << 24)
#define AFIO_MAPR_SWJ_CFG_FULL_SWJ_NO_JNTRST    (1u << 24)
#define AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON        (2u << 24)
#define AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_OFF       (4u << 24)

BEGIN_DECLS

/* Configure every pin in `gpios` as mode (GPIO_MODE_...) with cnf
 * (GPIO_CNF_...). Reads CRL and CRH once and writes both back. Not atomic
 * against other code configuring pins of the same port. */
void gpio_set_mode(uint32_t gpioport, uint8_t mode, uint8_t cnf, uint16_t gpios);
/* Drive the pins high / low through BSRR: one atomic write, safe from an
 * interrupt. */
void gpio_set(uint32_t gpioport, uint16_t gpios);
void gpio_clear(uint32_t gpioport, uint16_t gpios);
/* The input levels of the selected pins as a mask (IDR & gpios), not 0/1. */
uint16_t gpio_get(uint32_t gpioport, uint16_t gpios);
/* Invert the output of the selected pins: reads ODR, then one BSRR write.
 * Not atomic against an interrupt changing the same pins in between. */
void gpio_toggle(uint32_t gpioport, uint16_t gpios);
/* AFIO_MAPR = remap bits kept and `maps` added, SWJ_CFG replaced by
 * `swjenable` (it is write-only, so every call must pass it again). Remap
 * bits are never cleared. Needs the AFIO clock. */
void gpio_primary_remap(uint32_t swjenable, uint32_t maps);

END_DECLS
