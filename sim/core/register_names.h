// The chip's registers by address, named as RM0008 (and PM0056 for the
// core's private peripherals) names them: "RCC_CR", "GPIOC_ODR", "TIM2_CCR4",
// "DMA1_CCR7", "NVIC_IPR7", "STK_LOAD". For traces and messages that people read.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

// The name of the register at addr: a byte or half-word inside one is named
// with its offset ("NVIC_IPR7+1"); an address in a peripheral's block that
// is no register there, or in the USB packet memory, with the block's name
// and its offset ("USB_PMA+0x040"). Empty where no peripheral is.
std::string register_name(uint32_t addr);

// The trace line of a register write: "w32 0x40021000 RCC_CR = 0x83".
void trace_register_write(unsigned size, uint32_t addr, uint32_t value);

}  // namespace sim
