/* Reset and clock control of the STM32F103 (RM0008 7.3). The connectivity
 * line's CFGR2, AHBRSTR and PLL2/PLL3 (RM0008 8.3) do not exist on this chip. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

/* --- Registers ----------------------------------------------------------- */
#define RCC_CR        MMIO32(RCC_BASE + 0x00)
#define RCC_CFGR      MMIO32(RCC_BASE + 0x04)
#define RCC_CIR       MMIO32(RCC_BASE + 0x08)
#define RCC_APB2RSTR  MMIO32(RCC_BASE + 0x0C)
#define RCC_APB1RSTR  MMIO32(RCC_BASE + 0x10)
#define RCC_AHBENR    MMIO32(RCC_BASE + 0x14)
#define RCC_APB2ENR   MMIO32(RCC_BASE + 0x18)
#define RCC_APB1ENR   MMIO32(RCC_BASE + 0x1C)
#define RCC_BDCR      MMIO32(RCC_BASE + 0x20)
#define RCC_CSR       MMIO32(RCC_BASE + 0x24)

/* --- RCC_CR --------------------------------------------------------------- */
#define RCC_CR_HSION            (1u << 0)
#define RCC_CR_HSIRDY           (1u << 1)
#define RCC_CR_HSITRIM_SHIFT    3
#define RCC_CR_HSITRIM_MASK     0x1Fu
#define RCC_CR_HSICAL_SHIFT     8
#define RCC_CR_HSICAL_MASK      0xFFu
#define RCC_CR_HSEON            (1u << 16)
#define RCC_CR_HSERDY           (1u << 17)
#define RCC_CR_HSEBYP           (1u << 18)
#define RCC_CR_CSSON            (1u << 19)
#define RCC_CR_PLLON            (1u << 24)
#define RCC_CR_PLLRDY           (1u << 25)

/* --- RCC_CFGR: field positions; the values below are unshifted ------------ */
#define RCC_CFGR_SW_SHIFT       0
#define RCC_CFGR_SW_MASK        0x3u
#define RCC_CFGR_SWS_SHIFT      2
#define RCC_CFGR_SWS_MASK       0x3u
#define RCC_CFGR_HPRE_SHIFT     4
#define RCC_CFGR_HPRE_MASK      0xFu
#define RCC_CFGR_PPRE1_SHIFT    8
#define RCC_CFGR_PPRE1_MASK     0x7u
#define RCC_CFGR_PPRE2_SHIFT    11
#define RCC_CFGR_PPRE2_MASK     0x7u
#define RCC_CFGR_ADCPRE_SHIFT   14
#define RCC_CFGR_ADCPRE_MASK    0x3u
#define RCC_CFGR_PLLSRC_SHIFT   16
#define RCC_CFGR_PLLSRC         (1u << 16)
#define RCC_CFGR_PLLXTPRE_SHIFT 17
#define RCC_CFGR_PLLXTPRE       (1u << 17)
#define RCC_CFGR_PLLMUL_SHIFT   18
#define RCC_CFGR_PLLMUL_MASK    0xFu
#define RCC_CFGR_USBPRE_SHIFT   22
#define RCC_CFGR_USBPRE         (1u << 22)
#define RCC_CFGR_MCO_SHIFT      24
#define RCC_CFGR_MCO_MASK       0xFu

/* SW / SWS: system clock source. SWS follows SW once the switch is done. */
#define RCC_CFGR_SW_SYSCLKSEL_HSICLK   0x0u
#define RCC_CFGR_SW_SYSCLKSEL_HSECLK   0x1u
#define RCC_CFGR_SW_SYSCLKSEL_PLLCLK   0x2u
#define RCC_CFGR_SW_HSI                RCC_CFGR_SW_SYSCLKSEL_HSICLK
#define RCC_CFGR_SW_HSE                RCC_CFGR_SW_SYSCLKSEL_HSECLK
#define RCC_CFGR_SW_PLL                RCC_CFGR_SW_SYSCLKSEL_PLLCLK
#define RCC_CFGR_SWS_SYSCLKSEL_HSICLK  0x0u
#define RCC_CFGR_SWS_SYSCLKSEL_HSECLK  0x1u
#define RCC_CFGR_SWS_SYSCLKSEL_PLLCLK  0x2u

/* HPRE: AHB prescaler (0xxx = /1). */
#define RCC_CFGR_HPRE_NODIV     0x0u
#define RCC_CFGR_HPRE_DIV2      0x8u
#define RCC_CFGR_HPRE_DIV4      0x9u
#define RCC_CFGR_HPRE_DIV8      0xAu
#define RCC_CFGR_HPRE_DIV16     0xBu
#define RCC_CFGR_HPRE_DIV64     0xCu
#define RCC_CFGR_HPRE_DIV128    0xDu
#define RCC_CFGR_HPRE_DIV256    0xEu
#define RCC_CFGR_HPRE_DIV512    0xFu
#define RCC_CFGR_HPRE_SYSCLK_NODIV   RCC_CFGR_HPRE_NODIV
#define RCC_CFGR_HPRE_SYSCLK_DIV2    RCC_CFGR_HPRE_DIV2
#define RCC_CFGR_HPRE_SYSCLK_DIV4    RCC_CFGR_HPRE_DIV4
#define RCC_CFGR_HPRE_SYSCLK_DIV8    RCC_CFGR_HPRE_DIV8
#define RCC_CFGR_HPRE_SYSCLK_DIV16   RCC_CFGR_HPRE_DIV16
#define RCC_CFGR_HPRE_SYSCLK_DIV64   RCC_CFGR_HPRE_DIV64
#define RCC_CFGR_HPRE_SYSCLK_DIV128  RCC_CFGR_HPRE_DIV128
#define RCC_CFGR_HPRE_SYSCLK_DIV256  RCC_CFGR_HPRE_DIV256
#define RCC_CFGR_HPRE_SYSCLK_DIV512  RCC_CFGR_HPRE_DIV512

/* PPRE1 / PPRE2: APB prescalers (0xx = /1). */
#define RCC_CFGR_PPRE_NODIV     0x0u
#define RCC_CFGR_PPRE_DIV2      0x4u
#define RCC_CFGR_PPRE_DIV4      0x5u
#define RCC_CFGR_PPRE_DIV8      0x6u
#define RCC_CFGR_PPRE_DIV16     0x7u
#define RCC_CFGR_PPRE1_HCLK_NODIV  RCC_CFGR_PPRE_NODIV
#define RCC_CFGR_PPRE1_HCLK_DIV2   RCC_CFGR_PPRE_DIV2
#define RCC_CFGR_PPRE1_HCLK_DIV4   RCC_CFGR_PPRE_DIV4
#define RCC_CFGR_PPRE1_HCLK_DIV8   RCC_CFGR_PPRE_DIV8
#define RCC_CFGR_PPRE1_HCLK_DIV16  RCC_CFGR_PPRE_DIV16
#define RCC_CFGR_PPRE2_HCLK_NODIV  RCC_CFGR_PPRE_NODIV
#define RCC_CFGR_PPRE2_HCLK_DIV2   RCC_CFGR_PPRE_DIV2
#define RCC_CFGR_PPRE2_HCLK_DIV4   RCC_CFGR_PPRE_DIV4
#define RCC_CFGR_PPRE2_HCLK_DIV8   RCC_CFGR_PPRE_DIV8
#define RCC_CFGR_PPRE2_HCLK_DIV16  RCC_CFGR_PPRE_DIV16

/* ADCPRE: ADC clock = PCLK2 / 2, 4, 6 or 8. The ADC runs at 14 MHz at most. */
#define RCC_CFGR_ADCPRE_DIV2    0x0u
#define RCC_CFGR_ADCPRE_DIV4    0x1u
#define RCC_CFGR_ADCPRE_DIV6    0x2u
#define RCC_CFGR_ADCPRE_DIV8    0x3u
#define RCC_CFGR_ADCPRE_PCLK2_DIV2  RCC_CFGR_ADCPRE_DIV2
#define RCC_CFGR_ADCPRE_PCLK2_DIV4  RCC_CFGR_ADCPRE_DIV4
#define RCC_CFGR_ADCPRE_PCLK2_DIV6  RCC_CFGR_ADCPRE_DIV6
#define RCC_CFGR_ADCPRE_PCLK2_DIV8  RCC_CFGR_ADCPRE_DIV8

/* PLLSRC: PLL input. */
#define RCC_CFGR_PLLSRC_HSI_CLK_DIV2  0x0u
#define RCC_CFGR_PLLSRC_HSE_CLK       0x1u
#define RCC_CFGR_PLLSRC_PREDIV1_CLK   0x1u   /* connectivity line */

/* PLLXTPRE: HSE divider in front of the PLL. */
#define RCC_CFGR_PLLXTPRE_HSE_CLK       0x0u
#define RCC_CFGR_PLLXTPRE_HSE_CLK_DIV2  0x1u

/* PLLMUL: multiplier = field + 2, up to 16 (0xF also gives 16). */
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL2   0x0u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL3   0x1u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL4   0x2u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL5   0x3u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL6   0x4u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL7   0x5u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL8   0x6u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL9   0x7u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL10  0x8u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL11  0x9u
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL12  0xAu
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL13  0xBu
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL14  0xCu
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL15  0xDu
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL16  0xEu
#define RCC_CFGR_PLLMUL_PLL_CLK_MUL6_5 0xDu  /* connectivity line */

/* USBPRE: USB clock = PLL / 1.5 (0) or PLL / 1 (1). */
#define RCC_CFGR_USBPRE_PLL_CLK_DIV1_5  0x0u
#define RCC_CFGR_USBPRE_PLL_CLK_NODIV   0x1u

/* MCO: clock output on PA8. */
#define RCC_CFGR_MCO_NOCLK      0x0u
#define RCC_CFGR_MCO_SYSCLK     0x4u
#define RCC_CFGR_MCO_HSI        0x5u
#define RCC_CFGR_MCO_HSE        0x6u
#define RCC_CFGR_MCO_PLL_DIV2   0x7u

/* --- RCC_CIR --------------------------------------------------------------- */
#define RCC_CIR_LSIRDYF   (1u << 0)
#define RCC_CIR_LSERDYF   (1u << 1)
#define RCC_CIR_HSIRDYF   (1u << 2)
#define RCC_CIR_HSERDYF   (1u << 3)
#define RCC_CIR_PLLRDYF   (1u << 4)
#define RCC_CIR_CSSF      (1u << 7)
#define RCC_CIR_LSIRDYIE  (1u << 8)
#define RCC_CIR_LSERDYIE  (1u << 9)
#define RCC_CIR_HSIRDYIE  (1u << 10)
#define RCC_CIR_HSERDYIE  (1u << 11)
#define RCC_CIR_PLLRDYIE  (1u << 12)
#define RCC_CIR_LSIRDYC   (1u << 16)
#define RCC_CIR_LSERDYC   (1u << 17)
#define RCC_CIR_HSIRDYC   (1u << 18)
#define RCC_CIR_HSERDYC   (1u << 19)
#define RCC_CIR_PLLRDYC   (1u << 20)
#define RCC_CIR_CSSC      (1u << 23)

/* --- RCC_APB2RSTR / RCC_APB2ENR (same bit positions) ----------------------- */
#define RCC_APB2RSTR_AFIORST    (1u << 0)
#define RCC_APB2RSTR_IOPARST    (1u << 2)
#define RCC_APB2RSTR_IOPBRST    (1u << 3)
#define RCC_APB2RSTR_IOPCRST    (1u << 4)
#define RCC_APB2RSTR_IOPDRST    (1u << 5)
#define RCC_APB2RSTR_IOPERST    (1u << 6)
#define RCC_APB2RSTR_IOPFRST    (1u << 7)
#define RCC_APB2RSTR_IOPGRST    (1u << 8)
#define RCC_APB2RSTR_ADC1RST    (1u << 9)
#define RCC_APB2RSTR_ADC2RST    (1u << 10)
#define RCC_APB2RSTR_TIM1RST    (1u << 11)
#define RCC_APB2RSTR_SPI1RST    (1u << 12)
#define RCC_APB2RSTR_TIM8RST    (1u << 13)
#define RCC_APB2RSTR_USART1RST  (1u << 14)
#define RCC_APB2RSTR_ADC3RST    (1u << 15)

#define RCC_APB2ENR_AFIOEN      (1u << 0)
#define RCC_APB2ENR_IOPAEN      (1u << 2)
#define RCC_APB2ENR_IOPBEN      (1u << 3)
#define RCC_APB2ENR_IOPCEN      (1u << 4)
#define RCC_APB2ENR_IOPDEN      (1u << 5)
#define RCC_APB2ENR_IOPEEN      (1u << 6)
#define RCC_APB2ENR_IOPFEN      (1u << 7)
#define RCC_APB2ENR_IOPGEN      (1u << 8)
#define RCC_APB2ENR_ADC1EN      (1u << 9)
#define RCC_APB2ENR_ADC2EN      (1u << 10)
#define RCC_APB2ENR_TIM1EN      (1u << 11)
#define RCC_APB2ENR_SPI1EN      (1u << 12)
#define RCC_APB2ENR_TIM8EN      (1u << 13)
#define RCC_APB2ENR_USART1EN    (1u << 14)
#define RCC_APB2ENR_ADC3EN      (1u << 15)

/* --- RCC_APB1RSTR / RCC_APB1ENR (same bit positions) ----------------------- */
#define RCC_APB1RSTR_TIM2RST    (1u << 0)
#define RCC_APB1RSTR_TIM3RST    (1u << 1)
#define RCC_APB1RSTR_TIM4RST    (1u << 2)
#define RCC_APB1RSTR_TIM5RST    (1u << 3)
#define RCC_APB1RSTR_TIM6RST    (1u << 4)
#define RCC_APB1RSTR_TIM7RST    (1u << 5)
#define RCC_APB1RSTR_WWDGRST    (1u << 11)
#define RCC_APB1RSTR_SPI2RST    (1u << 14)
#define RCC_APB1RSTR_SPI3RST    (1u << 15)
#define RCC_APB1RSTR_USART2RST  (1u << 17)
#define RCC_APB1RSTR_USART3RST  (1u << 18)
#define RCC_APB1RSTR_UART4RST   (1u << 19)
#define RCC_APB1RSTR_UART5RST   (1u << 20)
#define RCC_APB1RSTR_I2C1RST    (1u << 21)
#define RCC_APB1RSTR_I2C2RST    (1u << 22)
#define RCC_APB1RSTR_USBRST     (1u << 23)
#define RCC_APB1RSTR_CANRST     (1u << 25)
#define RCC_APB1RSTR_BKPRST     (1u << 27)
#define RCC_APB1RSTR_PWRRST     (1u << 28)
#define RCC_APB1RSTR_DACRST     (1u << 29)

#define RCC_APB1ENR_TIM2EN      (1u << 0)
#define RCC_APB1ENR_TIM3EN      (1u << 1)
#define RCC_APB1ENR_TIM4EN      (1u << 2)
#define RCC_APB1ENR_TIM5EN      (1u << 3)
#define RCC_APB1ENR_TIM6EN      (1u << 4)
#define RCC_APB1ENR_TIM7EN      (1u << 5)
#define RCC_APB1ENR_WWDGEN      (1u << 11)
#define RCC_APB1ENR_SPI2EN      (1u << 14)
#define RCC_APB1ENR_SPI3EN      (1u << 15)
#define RCC_APB1ENR_USART2EN    (1u << 17)
#define RCC_APB1ENR_USART3EN    (1u << 18)
#define RCC_APB1ENR_UART4EN     (1u << 19)
#define RCC_APB1ENR_UART5EN     (1u << 20)
#define RCC_APB1ENR_I2C1EN      (1u << 21)
#define RCC_APB1ENR_I2C2EN      (1u << 22)
#define RCC_APB1ENR_USBEN       (1u << 23)
#define RCC_APB1ENR_CANEN       (1u << 25)
#define RCC_APB1ENR_BKPEN       (1u << 27)
#define RCC_APB1ENR_PWREN       (1u << 28)
#define RCC_APB1ENR_DACEN       (1u << 29)

/* --- RCC_AHBENR ------------------------------------------------------------ */
#define RCC_AHBENR_DMA1EN       (1u << 0)
#define RCC_AHBENR_DMA2EN       (1u << 1)
#define RCC_AHBENR_SRAMEN       (1u << 2)
#define RCC_AHBENR_FLITFEN      (1u << 4)
#define RCC_AHBENR_CRCEN        (1u << 6)
#define RCC_AHBENR_FSMCEN       (1u << 8)
#define RCC_AHBENR_SDIOEN       (1u << 10)

/* --- RCC_BDCR / RCC_CSR ---------------------------------------------------- */
#define RCC_BDCR_LSEON          (1u << 0)
#define RCC_BDCR_LSERDY         (1u << 1)
#define RCC_BDCR_LSEBYP         (1u << 2)
#define RCC_BDCR_RTCSEL_SHIFT   8
#define RCC_BDCR_RTCSEL_MASK    0x3u
#define RCC_BDCR_RTCEN          (1u << 15)
#define RCC_BDCR_BDRST          (1u << 16)

#define RCC_CSR_LSION           (1u << 0)
#define RCC_CSR_LSIRDY          (1u << 1)
#define RCC_CSR_RMVF            (1u << 24)
#define RCC_CSR_PINRSTF         (1u << 26)
#define RCC_CSR_PORRSTF         (1u << 27)
#define RCC_CSR_SFTRSTF         (1u << 28)
#define RCC_CSR_IWDGRSTF        (1u << 29)
#define RCC_CSR_WWDGRSTF        (1u << 30)
#define RCC_CSR_LPWRRSTF        (1u << 31)

/* --- rcc_clock_scale.prediv1: the HSE divider in front of the PLL --------
 * (PLLXTPRE, RCC_CFGR bit 17; the names are the connectivity line's PREDIV1
 * codes, of which this chip has only the first two). */
#define RCC_CFGR2_PREDIV_NODIV  0x0u
#define RCC_CFGR2_PREDIV_DIV2   0x1u

/* --- Peripheral clock and reset identifiers --------------------------------
 * (register offset << 5) | bit: the function finds the register at
 * RCC_BASE + (id >> 5) and the bit at id & 31. */
#define RCC_PERIPH_ID_(offset, bit) (((offset) << 5) + (bit))

enum rcc_periph_clken {
    /* AHBENR */
    RCC_DMA1   = RCC_PERIPH_ID_(0x14, 0),
    RCC_DMA2   = RCC_PERIPH_ID_(0x14, 1),
    RCC_SRAM   = RCC_PERIPH_ID_(0x14, 2),
    RCC_FLTF   = RCC_PERIPH_ID_(0x14, 4),
    RCC_CRC    = RCC_PERIPH_ID_(0x14, 6),
    RCC_FSMC   = RCC_PERIPH_ID_(0x14, 8),
    RCC_SDIO   = RCC_PERIPH_ID_(0x14, 10),
    RCC_OTGFS  = RCC_PERIPH_ID_(0x14, 12),
    RCC_ETHMAC = RCC_PERIPH_ID_(0x14, 14),
    RCC_ETHMACTX = RCC_PERIPH_ID_(0x14, 15),
    RCC_ETHMACRX = RCC_PERIPH_ID_(0x14, 16),
    /* APB2ENR */
    RCC_AFIO   = RCC_PERIPH_ID_(0x18, 0),
    RCC_GPIOA  = RCC_PERIPH_ID_(0x18, 2),
    RCC_GPIOB  = RCC_PERIPH_ID_(0x18, 3),
    RCC_GPIOC  = RCC_PERIPH_ID_(0x18, 4),
    RCC_GPIOD  = RCC_PERIPH_ID_(0x18, 5),
    RCC_GPIOE  = RCC_PERIPH_ID_(0x18, 6),
    RCC_GPIOF  = RCC_PERIPH_ID_(0x18, 7),
    RCC_GPIOG  = RCC_PERIPH_ID_(0x18, 8),
    RCC_ADC1   = RCC_PERIPH_ID_(0x18, 9),
    RCC_ADC2   = RCC_PERIPH_ID_(0x18, 10),
    RCC_TIM1   = RCC_PERIPH_ID_(0x18, 11),
    RCC_SPI1   = RCC_PERIPH_ID_(0x18, 12),
    RCC_TIM8   = RCC_PERIPH_ID_(0x18, 13),
    RCC_USART1 = RCC_PERIPH_ID_(0x18, 14),
    RCC_ADC3   = RCC_PERIPH_ID_(0x18, 15),
    /* APB1ENR */
    RCC_TIM2   = RCC_PERIPH_ID_(0x1C, 0),
    RCC_TIM3   = RCC_PERIPH_ID_(0x1C, 1),
    RCC_TIM4   = RCC_PERIPH_ID_(0x1C, 2),
    RCC_TIM5   = RCC_PERIPH_ID_(0x1C, 3),
    RCC_TIM6   = RCC_PERIPH_ID_(0x1C, 4),
    RCC_TIM7   = RCC_PERIPH_ID_(0x1C, 5),
    RCC_WWDG   = RCC_PERIPH_ID_(0x1C, 11),
    RCC_SPI2   = RCC_PERIPH_ID_(0x1C, 14),
    RCC_SPI3   = RCC_PERIPH_ID_(0x1C, 15),
    RCC_USART2 = RCC_PERIPH_ID_(0x1C, 17),
    RCC_USART3 = RCC_PERIPH_ID_(0x1C, 18),
    RCC_UART4  = RCC_PERIPH_ID_(0x1C, 19),
    RCC_UART5  = RCC_PERIPH_ID_(0x1C, 20),
    RCC_I2C1   = RCC_PERIPH_ID_(0x1C, 21),
    RCC_I2C2   = RCC_PERIPH_ID_(0x1C, 22),
    RCC_USB    = RCC_PERIPH_ID_(0x1C, 23),
    RCC_CAN    = RCC_PERIPH_ID_(0x1C, 25),
    RCC_CAN1   = RCC_PERIPH_ID_(0x1C, 25),
    RCC_CAN2   = RCC_PERIPH_ID_(0x1C, 26),
    RCC_BKP    = RCC_PERIPH_ID_(0x1C, 27),
    RCC_PWR    = RCC_PERIPH_ID_(0x1C, 28),
    RCC_DAC    = RCC_PERIPH_ID_(0x1C, 29),
};

enum rcc_periph_rst {
    /* AHBRSTR (connectivity line) */
    RST_OTGFS  = RCC_PERIPH_ID_(0x28, 12),
    RST_ETHMAC = RCC_PERIPH_ID_(0x28, 14),
    /* APB2RSTR */
    RST_AFIO   = RCC_PERIPH_ID_(0x0C, 0),
    RST_GPIOA  = RCC_PERIPH_ID_(0x0C, 2),
    RST_GPIOB  = RCC_PERIPH_ID_(0x0C, 3),
    RST_GPIOC  = RCC_PERIPH_ID_(0x0C, 4),
    RST_GPIOD  = RCC_PERIPH_ID_(0x0C, 5),
    RST_GPIOE  = RCC_PERIPH_ID_(0x0C, 6),
    RST_GPIOF  = RCC_PERIPH_ID_(0x0C, 7),
    RST_GPIOG  = RCC_PERIPH_ID_(0x0C, 8),
    RST_ADC1   = RCC_PERIPH_ID_(0x0C, 9),
    RST_ADC2   = RCC_PERIPH_ID_(0x0C, 10),
    RST_TIM1   = RCC_PERIPH_ID_(0x0C, 11),
    RST_SPI1   = RCC_PERIPH_ID_(0x0C, 12),
    RST_TIM8   = RCC_PERIPH_ID_(0x0C, 13),
    RST_USART1 = RCC_PERIPH_ID_(0x0C, 14),
    RST_ADC3   = RCC_PERIPH_ID_(0x0C, 15),
    /* APB1RSTR */
    RST_TIM2   = RCC_PERIPH_ID_(0x10, 0),
    RST_TIM3   = RCC_PERIPH_ID_(0x10, 1),
    RST_TIM4   = RCC_PERIPH_ID_(0x10, 2),
    RST_TIM5   = RCC_PERIPH_ID_(0x10, 3),
    RST_TIM6   = RCC_PERIPH_ID_(0x10, 4),
    RST_TIM7   = RCC_PERIPH_ID_(0x10, 5),
    RST_WWDG   = RCC_PERIPH_ID_(0x10, 11),
    RST_SPI2   = RCC_PERIPH_ID_(0x10, 14),
    RST_SPI3   = RCC_PERIPH_ID_(0x10, 15),
    RST_USART2 = RCC_PERIPH_ID_(0x10, 17),
    RST_USART3 = RCC_PERIPH_ID_(0x10, 18),
    RST_UART4  = RCC_PERIPH_ID_(0x10, 19),
    RST_UART5  = RCC_PERIPH_ID_(0x10, 20),
    RST_I2C1   = RCC_PERIPH_ID_(0x10, 21),
    RST_I2C2   = RCC_PERIPH_ID_(0x10, 22),
    RST_USB    = RCC_PERIPH_ID_(0x10, 23),
    RST_CAN    = RCC_PERIPH_ID_(0x10, 25),
    RST_CAN1   = RCC_PERIPH_ID_(0x10, 25),
    RST_CAN2   = RCC_PERIPH_ID_(0x10, 26),
    RST_BKP    = RCC_PERIPH_ID_(0x10, 27),
    RST_PWR    = RCC_PERIPH_ID_(0x10, 28),
    RST_DAC    = RCC_PERIPH_ID_(0x10, 29),
};

/* --- Oscillators and clock configurations ---------------------------------- */
enum rcc_osc {
    RCC_PLL,
    RCC_HSE,
    RCC_HSI,
    RCC_LSE,
    RCC_LSI,
};

/* One complete clock-tree set-up for rcc_clock_setup_pll(). Field values are
 * the unshifted register codes above (RCC_CFGR_PLLMUL_..., RCC_CFGR_PPRE_...);
 * the frequencies are what the set-up results in, in Hz. prediv1 is /1 or /2
 * (PLLXTPRE). prediv1_source, prediv2, pll2_mul and pll3_mul keep the field
 * order of other F1 lines' tables; this chip has no PLL2/PLL3 and ignores them. */
struct rcc_clock_scale {
    uint8_t pll_mul;
    uint8_t pll_source;
    uint8_t hpre;
    uint8_t ppre1;
    uint8_t ppre2;
    uint8_t adcpre;
    uint8_t flash_waitstates;
    uint8_t prediv1;
    uint8_t prediv1_source;
    uint8_t prediv2;
    uint8_t pll2_mul;
    uint8_t pll3_mul;
    uint8_t usbpre;
    uint32_t ahb_frequency;
    uint32_t apb1_frequency;
    uint32_t apb2_frequency;
};

enum rcc_clock_hse {
    RCC_CLOCK_HSE12_72MHZ,
    RCC_CLOCK_HSE16_72MHZ,
    RCC_CLOCK_HSE8_24MHZ,
    RCC_CLOCK_HSE8_72MHZ,
    RCC_CLOCK_HSE_END
};

enum rcc_clock_hsi {
    RCC_CLOCK_HSI_24MHZ,
    RCC_CLOCK_HSI_48MHZ,
    RCC_CLOCK_HSI_64MHZ,
    RCC_CLOCK_HSI_END
};

BEGIN_DECLS

extern const struct rcc_clock_scale rcc_hse_configs[RCC_CLOCK_HSE_END];
extern const struct rcc_clock_scale rcc_hsi_configs[RCC_CLOCK_HSI_END];

/* Bus clocks in Hz as last configured by an rcc_clock_setup_* function. They
 * start at 8000000 (HSI, all prescalers /1) and nothing else changes them;
 * baud-rate and timer calculations read them. */
extern uint32_t rcc_ahb_frequency;
extern uint32_t rcc_apb1_frequency;
extern uint32_t rcc_apb2_frequency;

/* Switch an oscillator or PLL on / off; rcc_wait_for_osc_ready() spins until
 * its ready flag is set (RCC_CR, RCC_BDCR for LSE, RCC_CSR for LSI). */
void rcc_osc_on(enum rcc_osc osc);
void rcc_osc_off(enum rcc_osc osc);
bool rcc_is_osc_ready(enum rcc_osc osc);
void rcc_wait_for_osc_ready(enum rcc_osc osc);

/* Each of these rewrites one CFGR field with an unshifted code and
 * leaves the other fields alone. */
void rcc_set_sysclk_source(uint32_t clk);
void rcc_set_hpre(uint32_t hpre);
void rcc_set_ppre1(uint32_t ppre1);
void rcc_set_ppre2(uint32_t ppre2);
void rcc_set_adcpre(uint32_t adcpre);
void rcc_set_usbpre(uint32_t usbpre);
void rcc_set_pll_multiplication_factor(uint32_t mul);
void rcc_set_pll_source(uint32_t pllsrc);
void rcc_set_pllxtpre(uint32_t pllxtpre);
/* The SWS field: which clock actually drives SYSCLK now. */
uint32_t rcc_system_clock_source(void);

/* 72 MHz SYSCLK/AHB, 36 MHz APB1, 72 MHz APB2, 9 MHz ADC from an 8 MHz crystal,
 * switching through HSI and HSE on the way. Spins on HSIRDY, HSERDY and
 * PLLRDY; does not wait for SWS to show the PLL. */
void rcc_clock_setup_in_hse_8mhz_out_72mhz(void);
/* Program the whole clock tree from a table entry, e.g.
 * rcc_clock_setup_pll(&rcc_hse_configs[RCC_CLOCK_HSE8_72MHZ]). Spins on the
 * oscillator and PLL ready flags; does not wait for SWS. */
void rcc_clock_setup_pll(const struct rcc_clock_scale *clock);

/* Set / clear bits in a clock-enable or reset register given by address,
 * e.g. rcc_peripheral_enable_clock(&RCC_APB2ENR, RCC_APB2ENR_USART1EN). */
void rcc_peripheral_enable_clock(volatile uint32_t *reg, uint32_t en);
void rcc_peripheral_disable_clock(volatile uint32_t *reg, uint32_t en);
void rcc_peripheral_reset(volatile uint32_t *reg, uint32_t reset);
void rcc_peripheral_clear_reset(volatile uint32_t *reg, uint32_t clear_reset);

void rcc_periph_clock_enable(enum rcc_periph_clken clken);
void rcc_periph_clock_disable(enum rcc_periph_clken clken);
/* Reset bit set and cleared again at once: the peripheral's registers return
 * to their reset values. */
void rcc_periph_reset_pulse(enum rcc_periph_rst rst);
void rcc_periph_reset_hold(enum rcc_periph_rst rst);
void rcc_periph_reset_release(enum rcc_periph_rst rst);

/* Kernel clock in Hz of a peripheral given by base address, from the
 * frequency globals: USART1/SPI1 on APB2, the others on APB1. Timers run at
 * twice their APB clock when that APB prescaler is not /1 (RM0008 7.2). */
uint32_t rcc_get_usart_clk_freq(uint32_t usart);
uint32_t rcc_get_spi_clk_freq(uint32_t spi);
uint32_t rcc_get_timer_clk_freq(uint32_t timer);

END_DECLS
