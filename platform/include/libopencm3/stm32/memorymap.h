/* STM32F1 memory map (RM0008 3.3, table 3): base address of every block. */
#pragma once

#include <libopencm3/cm3/memorymap.h>

/* Turns each block of the chip into a plain integer address, built in layers: a peripheral region
   base, a bus base added to it, then the block's offset within that bus. The register headers add
   a register offset on top and pass the sum to MMIO32 or MMIO16, so a wrong value here moves every
   register of that block. The values are unsigned constants, not pointers. */
#define FLASH_BASE            (0x08000000u)
#define SRAM_BASE             (0x20000000u)
#define PERIPH_BASE           (0x40000000u)
#define PERIPH_BASE_APB1      (PERIPH_BASE + 0x00000u)
#define PERIPH_BASE_APB2      (PERIPH_BASE + 0x10000u)
/* SDIO sits at the very start of this range, 0x40018000, while DMA1 only starts 0x8000 higher, at
   0x40020000. Offsets below count from 0x40018000, not from 0x40020000. */
#define PERIPH_BASE_AHB       (PERIPH_BASE + 0x18000u)

/* APB1 */
#define TIM2_BASE             (PERIPH_BASE_APB1 + 0x0000u)
#define TIM3_BASE             (PERIPH_BASE_APB1 + 0x0400u)
#define TIM4_BASE             (PERIPH_BASE_APB1 + 0x0800u)
#define TIM5_BASE             (PERIPH_BASE_APB1 + 0x0C00u)
#define TIM6_BASE             (PERIPH_BASE_APB1 + 0x1000u)
#define TIM7_BASE             (PERIPH_BASE_APB1 + 0x1400u)
#define TIM12_BASE            (PERIPH_BASE_APB1 + 0x1800u)
#define TIM13_BASE            (PERIPH_BASE_APB1 + 0x1C00u)
#define TIM14_BASE            (PERIPH_BASE_APB1 + 0x2000u)
#define RTC_BASE              (PERIPH_BASE_APB1 + 0x2800u)
#define WWDG_BASE             (PERIPH_BASE_APB1 + 0x2C00u)
#define IWDG_BASE             (PERIPH_BASE_APB1 + 0x3000u)
#define SPI2_BASE             (PERIPH_BASE_APB1 + 0x3800u)
#define SPI3_BASE             (PERIPH_BASE_APB1 + 0x3C00u)
/* 0x40000000 + 0x0000 + 0x4400 = 0x40004400. USART2 is on APB1, so its baud rate derives from the
   APB1 clock, unlike USART1. */
#define USART2_BASE           (PERIPH_BASE_APB1 + 0x4400u)
#define USART3_BASE           (PERIPH_BASE_APB1 + 0x4800u)
#define UART4_BASE            (PERIPH_BASE_APB1 + 0x4C00u)
#define UART5_BASE            (PERIPH_BASE_APB1 + 0x5000u)
#define I2C1_BASE             (PERIPH_BASE_APB1 + 0x5400u)
#define I2C2_BASE             (PERIPH_BASE_APB1 + 0x5800u)
#define USB_DEV_FS_BASE       (PERIPH_BASE_APB1 + 0x5C00u)
/* USB/CAN shared packet memory. */
#define USB_PMA_BASE          (PERIPH_BASE_APB1 + 0x6000u)
#define BX_CAN1_BASE          (PERIPH_BASE_APB1 + 0x6400u)
#define BX_CAN2_BASE          (PERIPH_BASE_APB1 + 0x6800u)
#define BACKUP_REGS_BASE      (PERIPH_BASE_APB1 + 0x6C00u)
#define POWER_CONTROL_BASE    (PERIPH_BASE_APB1 + 0x7000u)
#define DAC_BASE              (PERIPH_BASE_APB1 + 0x7400u)
#define CEC_BASE              (PERIPH_BASE_APB1 + 0x7800u)

/* APB2 */
#define AFIO_BASE             (PERIPH_BASE_APB2 + 0x0000u)
#define EXTI_BASE             (PERIPH_BASE_APB2 + 0x0400u)
/* The ports follow each other in steps of 0x400, A at 0x40010800 and B at 0x40010C00, so
   GPIO_BSRR(GPIOB) is 0x40010C10. */
#define GPIO_PORT_A_BASE      (PERIPH_BASE_APB2 + 0x0800u)
#define GPIO_PORT_B_BASE      (PERIPH_BASE_APB2 + 0x0C00u)
#define GPIO_PORT_C_BASE      (PERIPH_BASE_APB2 + 0x1000u)
#define GPIO_PORT_D_BASE      (PERIPH_BASE_APB2 + 0x1400u)
#define GPIO_PORT_E_BASE      (PERIPH_BASE_APB2 + 0x1800u)
#define GPIO_PORT_F_BASE      (PERIPH_BASE_APB2 + 0x1C00u)
#define GPIO_PORT_G_BASE      (PERIPH_BASE_APB2 + 0x2000u)
#define ADC1_BASE             (PERIPH_BASE_APB2 + 0x2400u)
#define ADC2_BASE             (PERIPH_BASE_APB2 + 0x2800u)
#define TIM1_BASE             (PERIPH_BASE_APB2 + 0x2C00u)
#define SPI1_BASE             (PERIPH_BASE_APB2 + 0x3000u)
#define TIM8_BASE             (PERIPH_BASE_APB2 + 0x3400u)
/* 0x40010000 + 0x3800 = 0x40013800, on APB2. */
#define USART1_BASE           (PERIPH_BASE_APB2 + 0x3800u)
#define ADC3_BASE             (PERIPH_BASE_APB2 + 0x3C00u)
#define TIM15_BASE            (PERIPH_BASE_APB2 + 0x4000u)
#define TIM16_BASE            (PERIPH_BASE_APB2 + 0x4400u)
#define TIM17_BASE            (PERIPH_BASE_APB2 + 0x4800u)
#define TIM9_BASE             (PERIPH_BASE_APB2 + 0x4C00u)
#define TIM10_BASE            (PERIPH_BASE_APB2 + 0x5000u)
#define TIM11_BASE            (PERIPH_BASE_APB2 + 0x5400u)

/* AHB */
#define SDIO_BASE             (PERIPH_BASE_AHB + 0x00000u)
#define DMA1_BASE             (PERIPH_BASE_AHB + 0x08000u)
#define DMA2_BASE             (PERIPH_BASE_AHB + 0x08400u)
/* 0x40018000 + 0x9000 = 0x40021000. The rcc_periph_clken and rcc_periph_rst codes hold offsets
   from this address. */
#define RCC_BASE              (PERIPH_BASE_AHB + 0x09000u)
#define FLASH_MEM_INTERFACE_BASE (PERIPH_BASE_AHB + 0x0A000u)
#define CRC_BASE              (PERIPH_BASE_AHB + 0x0B000u)
#define ETHERNET_BASE         (PERIPH_BASE_AHB + 0x10000u)
/* This block and FSMC lie outside the 0x40000000 region, so they are absolute and do not follow
   PERIPH_BASE. */
#define USB_OTG_FS_BASE       (0x50000000u)
#define FSMC_BASE             (0xA0000000u)

/* System memory: the device electronic signature (RM0008, chapter "Device
 * electronic signature"). */
#define INFO_BASE             (0x1FFFF000u)
/* Written as an absolute address, so it does not follow INFO_BASE. Read it as a half-word: 0x0200
   means 512 KiB. */
#define DESIG_FLASH_SIZE_BASE (0x1FFFF7E0u)   /* 16 bits, flash size in KiB */
/* Three consecutive 32-bit words, at 0x1FFFF7E8, 0x1FFFF7EC and 0x1FFFF7F0. */
#define DESIG_UNIQUE_ID_BASE  (0x1FFFF7E8u)   /* 96 bits */
