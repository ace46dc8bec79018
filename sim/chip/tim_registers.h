// The register map of the general-purpose timers (RM0008 15.4) and their DMA1
// request lines (13.3.7), shared by the three parts of the Tim model: the time
// base (tim.cpp), the capture/compare channels (tim_channel.cpp) and the
// register interface (tim_registers.cpp).
#pragma once
#include <cstdint>

namespace sim::timx {

inline constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
                          CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, CCR4 = 0x40,
                          DCR = 0x48, DMAR = 0x4C;
// TIMx_CR1 (RM0008 15.4.1)
inline constexpr uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, OPM = 1u << 3, DIR = 1u << 4,
                          CMS = 3u << 5, ARPE = 1u << 7, CR1_BITS = 0x3FF;
inline constexpr uint32_t CR2_BITS = 0xF8;              // CCDS, MMS, TI1S (15.4.2)
inline constexpr uint32_t SMCR_BITS = 0xFFF7, SMS = 7;  // bit 3 is reserved on this family (15.4.3)
// TIMx_DIER (15.4.4): interrupt enables in bits 0..4 and 6, DMA enables above.
inline constexpr uint32_t DIER_IRQS = 0x005F, DIER_DMA = 0x5F00;
// TIMx_SR (15.4.5): UIF, CC1IF..CC4IF, TIF, CC1OF..CC4OF.
inline constexpr uint32_t UIF = 1u << 0, SR_BITS = 0x1E5F, SR_IRQS = 0x005F;
inline constexpr uint32_t UDE = 1u << 8, TDE = 1u << 14, CCDS = 1u << 3;
constexpr uint32_t ccif(unsigned x) { return 1u << x; }        // CCxIF, and CCxIE in DIER
constexpr uint32_t ccof(unsigned x) { return 1u << (8 + x); }  // CCxOF
constexpr uint32_t ccde(unsigned x) { return 1u << (8 + x); }  // CCxDE in DIER
// A channel's byte of TIMx_CCMR1/CCMR2 (15.4.7): CCxS in bits 0..1; output:
// OCxFE, OCxPE, OCxM in bits 4..6, OCxCE; input: ICxPSC and ICxF in bits 2..7.
inline constexpr uint32_t CCMR_CCS = 3u, CCMR_OCPE = 1u << 3, CCMR_OCCE = 1u << 7;
enum : unsigned { OCM_FROZEN, OCM_ACTIVE, OCM_INACTIVE, OCM_TOGGLE, OCM_FORCE_LOW, OCM_FORCE_HIGH, OCM_PWM1, OCM_PWM2 };
// TIMx_EGR (15.4.6)
inline constexpr uint32_t UG = 1u << 0, EGR_OTHERS = 0x5E;
// TIMx_CCER (15.4.9): CCxE and CCxP; the CCxNP positions are reserved here.
inline constexpr uint32_t CCER_BITS = 0x3333;
inline constexpr uint32_t DCR_BITS = 0x1F1F;

// DMA1 channels of the update request and of CH1..CH4 (0: none), by timer
// (RM0008 13.3.7 table 78).
inline constexpr unsigned kDmaUp[4] = {2, 3, 7, 0};
inline constexpr unsigned kDmaCh[4][4] = {{5, 7, 1, 7}, {6, 0, 2, 3}, {1, 4, 5, 0}, {0, 0, 0, 0}};
inline constexpr const char *kDmaNames[4][5] = {{"TIM2_UP", "TIM2_CH1", "TIM2_CH2", "TIM2_CH3", "TIM2_CH4"},
                                                {"TIM3_UP", "TIM3_CH1", "TIM3_CH2", "TIM3_CH3", "TIM3_CH4"},
                                                {"TIM4_UP", "TIM4_CH1", "TIM4_CH2", "TIM4_CH3", "TIM4_CH4"},
                                                {"TIM5_UP", "TIM5_CH1", "TIM5_CH2", "TIM5_CH3", "TIM5_CH4"}};

}  // namespace sim::timx
