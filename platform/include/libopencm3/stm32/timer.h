/* General-purpose timers TIM2..TIM5 of the STM32F1 (RM0008 chapter 15): the
 * time base (counter, prescaler, auto-reload), its update event, the
 * status/interrupt bits, and the capture/compare channels (output compare and
 * PWM, input capture, their DMA requests). Register offsets and bits are the same for TIM2..5;
 * the counters are 16 bits wide on this family. */
#pragma once

#include <libopencm3/cm3/common.h>
#include <libopencm3/stm32/memorymap.h>

#define TIM2  TIM2_BASE
#define TIM3  TIM3_BASE
#define TIM4  TIM4_BASE
#define TIM5  TIM5_BASE

/* --- Registers (RM0008 15.4) ----------------------------------------------- */
#define TIM_CR1(tim_base)    MMIO32((tim_base) + 0x00)
#define TIM_CR2(tim_base)    MMIO32((tim_base) + 0x04)
#define TIM_SMCR(tim_base)   MMIO32((tim_base) + 0x08)
#define TIM_DIER(tim_base)   MMIO32((tim_base) + 0x0C)
#define TIM_SR(tim_base)     MMIO32((tim_base) + 0x10)
#define TIM_EGR(tim_base)    MMIO32((tim_base) + 0x14)
#define TIM_CCMR1(tim_base)  MMIO32((tim_base) + 0x18)
#define TIM_CCMR2(tim_base)  MMIO32((tim_base) + 0x1C)
#define TIM_CCER(tim_base)   MMIO32((tim_base) + 0x20)
#define TIM_CNT(tim_base)    MMIO32((tim_base) + 0x24)
#define TIM_PSC(tim_base)    MMIO32((tim_base) + 0x28)
#define TIM_ARR(tim_base)    MMIO32((tim_base) + 0x2C)
#define TIM_CCR1(tim_base)   MMIO32((tim_base) + 0x34)
#define TIM_CCR2(tim_base)   MMIO32((tim_base) + 0x38)
#define TIM_CCR3(tim_base)   MMIO32((tim_base) + 0x3C)
#define TIM_CCR4(tim_base)   MMIO32((tim_base) + 0x40)
#define TIM_DCR(tim_base)    MMIO32((tim_base) + 0x48)
#define TIM_DMAR(tim_base)   MMIO32((tim_base) + 0x4C)

/* --- TIMx_CR1 -------------------------------------------------------------- */
#define TIM_CR1_CEN   (1u << 0)   /* counter enable */
#define TIM_CR1_UDIS  (1u << 1)   /* update event disabled */
#define TIM_CR1_URS   (1u << 2)   /* only over/underflow sets UIF */
#define TIM_CR1_OPM   (1u << 3)   /* one-pulse: CEN clears at the next update */
#define TIM_CR1_ARPE  (1u << 7)   /* ARR buffered until the next update */
/* Clock division for the sampling clock of the input filters. */
#define TIM_CR1_CKD_CK_INT       (0x0u << 8)
#define TIM_CR1_CKD_CK_INT_MUL_2 (0x1u << 8)
#define TIM_CR1_CKD_CK_INT_MUL_4 (0x2u << 8)
#define TIM_CR1_CKD_CK_INT_MASK  (0x3u << 8)
/* Edge-aligned or one of the three centre-aligned modes. */
#define TIM_CR1_CMS_EDGE      (0x0u << 5)
#define TIM_CR1_CMS_CENTER_1  (0x1u << 5)
#define TIM_CR1_CMS_CENTER_2  (0x2u << 5)
#define TIM_CR1_CMS_CENTER_3  (0x3u << 5)
#define TIM_CR1_CMS_MASK      (0x3u << 5)
/* Counting direction. */
#define TIM_CR1_DIR_UP    (0x0u << 4)
#define TIM_CR1_DIR_DOWN  (0x1u << 4)

/* --- TIMx_CR2 -------------------------------------------------------------- */
#define TIM_CR2_CCDS  (1u << 3)   /* CCx DMA requests on the update event */

/* --- TIMx_CCMR1/2: per channel 8 bits (channel 1/3 in 7:0, 2/4 in 15:8) ---- */
#define TIM_CCMR1_CC1S_MASK  (0x3u << 0)
#define TIM_CCMR1_OC1PE      (1u << 3)
#define TIM_CCMR1_OC1M_MASK  (0x7u << 4)
#define TIM_CCMR2_CC3S_MASK  (0x3u << 0)
#define TIM_CCMR2_OC3PE      (1u << 3)
#define TIM_CCMR2_OC3M_MASK  (0x7u << 4)
#define TIM_CCMR2_CC4S_MASK  (0x3u << 8)
#define TIM_CCMR2_OC4PE      (1u << 11)
#define TIM_CCMR2_OC4M_MASK  (0x7u << 12)

/* --- TIMx_CCER: CCxE at 4 (x - 1), CCxP one above -------------------------- */
#define TIM_CCER_CC1E  (1u << 0)
#define TIM_CCER_CC1P  (1u << 1)
#define TIM_CCER_CC2E  (1u << 4)
#define TIM_CCER_CC2P  (1u << 5)
#define TIM_CCER_CC3E  (1u << 8)
#define TIM_CCER_CC3P  (1u << 9)
#define TIM_CCER_CC4E  (1u << 12)
#define TIM_CCER_CC4P  (1u << 13)

/* --- TIMx_DIER ------------------------------------------------------------- */
#define TIM_DIER_UIE    (1u << 0)
#define TIM_DIER_CC1IE  (1u << 1)
#define TIM_DIER_CC2IE  (1u << 2)
#define TIM_DIER_CC3IE  (1u << 3)
#define TIM_DIER_CC4IE  (1u << 4)
#define TIM_DIER_TIE    (1u << 6)
#define TIM_DIER_UDE    (1u << 8)
#define TIM_DIER_CC1DE  (1u << 9)
#define TIM_DIER_CC2DE  (1u << 10)
#define TIM_DIER_CC3DE  (1u << 11)
#define TIM_DIER_CC4DE  (1u << 12)
#define TIM_DIER_TDE    (1u << 14)

/* --- TIMx_SR (rc_w0: writing 0 clears a flag, writing 1 leaves it) --------- */
#define TIM_SR_UIF    (1u << 0)
#define TIM_SR_CC1IF  (1u << 1)
#define TIM_SR_CC2IF  (1u << 2)
#define TIM_SR_CC3IF  (1u << 3)
#define TIM_SR_CC4IF  (1u << 4)
#define TIM_SR_TIF    (1u << 6)
#define TIM_SR_CC1OF  (1u << 9)
#define TIM_SR_CC2OF  (1u << 10)
#define TIM_SR_CC3OF  (1u << 11)
#define TIM_SR_CC4OF  (1u << 12)

/* --- TIMx_EGR (write-only; the bits clear themselves) ---------------------- */
#define TIM_EGR_UG    (1u << 0)
#define TIM_EGR_CC1G  (1u << 1)
#define TIM_EGR_CC2G  (1u << 2)
#define TIM_EGR_CC3G  (1u << 3)
#define TIM_EGR_CC4G  (1u << 4)
#define TIM_EGR_TG    (1u << 6)

/* Output compare channels; the N (complementary) ones exist on TIM1/TIM8
 * only and are ignored here. */
enum tim_oc_id { TIM_OC1 = 0, TIM_OC1N, TIM_OC2, TIM_OC2N, TIM_OC3, TIM_OC3N, TIM_OC4 };
/* OCxM: what the reference signal does (RM0008 15.4.7). */
enum tim_oc_mode {
    TIM_OCM_FROZEN, TIM_OCM_ACTIVE, TIM_OCM_INACTIVE, TIM_OCM_TOGGLE,
    TIM_OCM_FORCE_LOW, TIM_OCM_FORCE_HIGH, TIM_OCM_PWM1, TIM_OCM_PWM2
};
/* Input capture channels and the inputs they can take. */
enum tim_ic_id { TIM_IC1, TIM_IC2, TIM_IC3, TIM_IC4 };
enum tim_ic_input {
    TIM_IC_OUT = 0, TIM_IC_IN_TI1 = 1, TIM_IC_IN_TI2 = 2, TIM_IC_IN_TRC = 3, TIM_IC_IN_TI3 = 5, TIM_IC_IN_TI4 = 6
};
enum tim_ic_pol { TIM_IC_RISING, TIM_IC_FALLING };

BEGIN_DECLS

/* Resets the timer's registers through its RCC reset bit (a set-and-clear
 * pulse of APB1RSTR). The old libopencm3 name, kept because the firmware uses
 * it; current libopencm3 spells it rcc_periph_reset_pulse(RST_TIMx). Does
 * nothing for a base address that is not TIM2..TIM5. */
void timer_reset(uint32_t timer_peripheral);

/* CR1: CKD, CMS and DIR replaced by the three arguments (TIM_CR1_CKD_...,
 * TIM_CR1_CMS_..., TIM_CR1_DIR_...); the other CR1 bits are kept. */
void timer_set_mode(uint32_t timer_peripheral, uint32_t clock_div, uint32_t alignment, uint32_t direction);
/* PSC = value: the counter clock becomes the timer clock / (value + 1) from
 * the next update event on (the prescaler is always buffered). */
void timer_set_prescaler(uint32_t timer_peripheral, uint32_t value);
/* ARR = period: an update every period + 1 counter clocks. Takes effect at
 * once without preload, at the next update with it. A period of 0 stops the
 * counter. */
void timer_set_period(uint32_t timer_peripheral, uint32_t period);
/* CR1 OPM set (the counter stops at the next update event) / cleared. */
void timer_one_shot_mode(uint32_t timer_peripheral);
void timer_continuous_mode(uint32_t timer_peripheral);
/* CR1 ARPE set / cleared: ARR buffered until the next update, or immediate. */
void timer_enable_preload(uint32_t timer_peripheral);
void timer_disable_preload(uint32_t timer_peripheral);
/* CR1 URS set: only counter overflow sets UIF / cleared: UG sets it as well. */
void timer_update_on_overflow(uint32_t timer_peripheral);
void timer_update_on_any(uint32_t timer_peripheral);
/* CR1 UDIS cleared (update events happen) / set (no update events). */
void timer_enable_update_event(uint32_t timer_peripheral);
void timer_disable_update_event(uint32_t timer_peripheral);
/* DIER |= irq / DIER &= ~irq, irq a combination of TIM_DIER_... bits. */
void timer_enable_irq(uint32_t timer_peripheral, uint32_t irq);
void timer_disable_irq(uint32_t timer_peripheral, uint32_t irq);
/* CR1 CEN set / cleared. */
void timer_enable_counter(uint32_t timer_peripheral);
void timer_disable_counter(uint32_t timer_peripheral);
/* True when any of the TIM_SR_... bits in flag is set; DIER is not looked at.
 * May be called from the timer's interrupt handler. */
bool timer_get_flag(uint32_t timer_peripheral, uint32_t flag);
/* True when a flag is set and its interrupt enabled (SR & DIER & flag). */
bool timer_interrupt_source(uint32_t timer_peripheral, uint32_t flag);
/* Clears the flags in flag with one write of SR (rc_w0), so a flag that the
 * hardware sets at the same moment is not lost. */
void timer_clear_flag(uint32_t timer_peripheral, uint32_t flag);
/* EGR = event (TIM_EGR_...): UG re-initialises the counter and generates an
 * update event. */
void timer_generate_event(uint32_t timer_peripheral, uint32_t event);
uint32_t timer_get_counter(uint32_t timer_peripheral);
void timer_set_counter(uint32_t timer_peripheral, uint32_t count);

/* Output compare. Each call changes only the bits of channel oc_id; an N
 * channel is ignored. timer_set_oc_mode also makes the channel an output
 * (CCxS = 00), which the hardware allows only while CCxE is clear. */
void timer_set_oc_mode(uint32_t timer_peripheral, enum tim_oc_id oc_id, enum tim_oc_mode oc_mode);
/* OCxPE set (CCRx loaded at each update event) / cleared (a write acts at once). */
void timer_enable_oc_preload(uint32_t timer_peripheral, enum tim_oc_id oc_id);
void timer_disable_oc_preload(uint32_t timer_peripheral, enum tim_oc_id oc_id);
/* CCxP: the pin carries OCxREF (high) or its inverse (low). */
void timer_set_oc_polarity_high(uint32_t timer_peripheral, enum tim_oc_id oc_id);
void timer_set_oc_polarity_low(uint32_t timer_peripheral, enum tim_oc_id oc_id);
/* CCxE set / cleared: the channel drives its pin / does not. */
void timer_enable_oc_output(uint32_t timer_peripheral, enum tim_oc_id oc_id);
void timer_disable_oc_output(uint32_t timer_peripheral, enum tim_oc_id oc_id);
/* CCRx = value (the preload register with OCxPE set). */
void timer_set_oc_value(uint32_t timer_peripheral, enum tim_oc_id oc_id, uint32_t value);

/* Input capture. timer_ic_set_input selects the input of channel ic (CCxS:
 * its own TIx 01, the paired one 10, TRC 11, TIM_IC_OUT back to output 00);
 * an input that channel cannot take leaves CCxS unchanged. CCxS is writable
 * only while the channel is off. */
void timer_ic_set_input(uint32_t timer_peripheral, enum tim_ic_id ic, enum tim_ic_input in);
/* CCxP: capture on rising or falling edges. */
void timer_ic_set_polarity(uint32_t timer_peripheral, enum tim_ic_id ic, enum tim_ic_pol pol);
/* CCxE set / cleared: captures on / off. */
void timer_ic_enable(uint32_t timer_peripheral, enum tim_ic_id ic);
void timer_ic_disable(uint32_t timer_peripheral, enum tim_ic_id ic);

/* CR2 CCDS cleared: a channel's DMA request (CCxDE) goes out on its compare
 * or capture event / set: on the update event. */
void timer_set_dma_on_compare_event(uint32_t timer_peripheral);
void timer_set_dma_on_update_event(uint32_t timer_peripheral);

END_DECLS
