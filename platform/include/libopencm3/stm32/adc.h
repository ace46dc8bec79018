/* ADC1..ADC3 of the STM32F1 (RM0008 chapter 11): regular conversions, scan and
 * continuous modes, sample times, calibration and DMA requests. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

#define ADC1  ADC1_BASE
#define ADC2  ADC2_BASE
#define ADC3  ADC3_BASE

/* --- Registers (RM0008 11.12) ---------------------------------------------- */
#define ADC_SR(adc)     MMIO32((adc) + 0x00)
#define ADC_CR1(adc)    MMIO32((adc) + 0x04)
#define ADC_CR2(adc)    MMIO32((adc) + 0x08)
#define ADC_SMPR1(adc)  MMIO32((adc) + 0x0C)
#define ADC_SMPR2(adc)  MMIO32((adc) + 0x10)
#define ADC_JOFR1(adc)  MMIO32((adc) + 0x14)
#define ADC_HTR(adc)    MMIO32((adc) + 0x24)
#define ADC_LTR(adc)    MMIO32((adc) + 0x28)
#define ADC_SQR1(adc)   MMIO32((adc) + 0x2C)
#define ADC_SQR2(adc)   MMIO32((adc) + 0x30)
#define ADC_SQR3(adc)   MMIO32((adc) + 0x34)
#define ADC_JSQR(adc)   MMIO32((adc) + 0x38)
#define ADC_DR(adc)     MMIO32((adc) + 0x4C)

/* ADC_SR: rc_w0 flags. */
#define ADC_SR_AWD    (1u << 0)
#define ADC_SR_EOC    (1u << 1)
#define ADC_SR_JEOC   (1u << 2)
#define ADC_SR_JSTRT  (1u << 3)
#define ADC_SR_STRT   (1u << 4)

/* ADC_CR1 */
#define ADC_CR1_EOCIE          (1u << 5)
#define ADC_CR1_SCAN           (1u << 8)
#define ADC_CR1_DISCEN         (1u << 11)
#define ADC_CR1_DUALMOD_SHIFT  16
#define ADC_CR1_DUALMOD_MASK   (0xFu << 16)
#define ADC_CR1_DUALMOD_IND    (0x0u << 16)   /* independent mode */

/* ADC_CR2. A write of ADON = 1 while ADON is already 1, with no other bit
 * changed, starts a conversion (RM0008 11.12.3). */
#define ADC_CR2_ADON      (1u << 0)
#define ADC_CR2_CONT      (1u << 1)
#define ADC_CR2_CAL       (1u << 2)
#define ADC_CR2_RSTCAL    (1u << 3)
#define ADC_CR2_DMA       (1u << 8)
#define ADC_CR2_ALIGN     (1u << 11)
#define ADC_CR2_JEXTTRIG  (1u << 15)
#define ADC_CR2_EXTSEL_SHIFT   17
#define ADC_CR2_EXTSEL_MASK    (0x7u << 17)
#define ADC_CR2_EXTSEL_SWSTART (0x7u << 17)
#define ADC_CR2_EXTTRIG   (1u << 20)
#define ADC_CR2_JSWSTART  (1u << 21)
#define ADC_CR2_SWSTART   (1u << 22)
#define ADC_CR2_TSVREFE   (1u << 23)

/* Sample-time codes of SMPR1/SMPR2 (3 bits per channel). */
#define ADC_SMPR_SMP_1DOT5CYC    0x0u
#define ADC_SMPR_SMP_7DOT5CYC    0x1u
#define ADC_SMPR_SMP_13DOT5CYC   0x2u
#define ADC_SMPR_SMP_28DOT5CYC   0x3u
#define ADC_SMPR_SMP_41DOT5CYC   0x4u
#define ADC_SMPR_SMP_55DOT5CYC   0x5u
#define ADC_SMPR_SMP_71DOT5CYC   0x6u
#define ADC_SMPR_SMP_239DOT5CYC  0x7u

/* ADC_SQR1: regular sequence length - 1 in bits 23:20. */
#define ADC_SQR1_L_SHIFT  20
#define ADC_SQR1_L_MASK   (0xFu << 20)
#define ADC_SQR_MAX_CHANNELS_REGULAR 16

#define ADC_CHANNEL_TEMP  16
#define ADC_CHANNEL_VREF  17

BEGIN_DECLS

/* ADON cleared: the converter goes to power-down. */
void adc_power_off(uint32_t adc);
/* Old name of adc_power_off, kept for the firmware that uses it. */
void adc_off(uint32_t adc);
/* Sets ADON only while it is clear: wakes the converter, starts nothing. The
 * converter needs tSTAB (1 us) before it converts or calibrates. */
void adc_power_on(uint32_t adc);
/* ADC1_CR1 |= mode (DUALMOD field); independent mode (0) leaves it as it is. */
void adc_set_dual_mode(uint32_t mode);
void adc_enable_scan_mode(uint32_t adc);
void adc_set_continuous_conversion_mode(uint32_t adc);
void adc_disable_external_trigger_regular(uint32_t adc);
void adc_set_right_aligned(uint32_t adc);
void adc_enable_dma(uint32_t adc);
void adc_disable_dma(uint32_t adc);
/* The same sample-time code for channels 0..17. */
void adc_set_sample_time_on_all_channels(uint32_t adc, uint8_t time);
/* Regular sequence of `length` (1..16) channels; channel[k] is conversion k+1.
 * A length above 16 changes nothing. */
void adc_set_regular_sequence(uint32_t adc, uint8_t length, uint8_t channel[]);
/* Set RSTCAL / CAL and wait, without time-out, until the hardware clears it. */
void adc_reset_calibration(uint32_t adc);
void adc_calibrate(uint32_t adc);
void adc_calibration(uint32_t adc);
/* Sets SWSTART and waits until the hardware clears it. */
void adc_start_conversion_regular(uint32_t adc);
/* The second ADON write: starts a conversion when ADON is already set. */
void adc_start_conversion_direct(uint32_t adc);

END_DECLS
