/* General-purpose timers TIM2..TIM5 of the STM32F1 (RM0008 chapter 15): the
 * time base (counter, prescaler, auto-reload), its update event and the
 * status/interrupt bits. Register offsets and bits are the same for TIM2..5;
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

END_DECLS
