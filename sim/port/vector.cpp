// The firmware's handlers, found by name as the chip's vector table finds them.
// A handler the firmware does not define stays null here (on the chip it would
// be the default handler).

#include "port/vector.h"

#include <libopencm3/stm32/f1/irqs.h>

#define SIM_DECLARE_IRQ(n, name) extern "C" void name##_isr(void) __attribute__((weak));
#define SIM_DECLARE_CORE(n, name) extern "C" void name(void) __attribute__((weak));
STM32F1_IRQ_LIST(SIM_DECLARE_IRQ)
CM3_CORE_HANDLER_LIST(SIM_DECLARE_CORE)

namespace sim::port {

Vector vector_of(unsigned exc) {
    switch (exc) {
#define SIM_CORE_CASE(n, name) case n: return {name, #name};
        CM3_CORE_HANDLER_LIST(SIM_CORE_CASE)
#define SIM_IRQ_CASE(n, name) case 16 + n: return {name##_isr, #name "_isr"};
        STM32F1_IRQ_LIST(SIM_IRQ_CASE)
    default: return {nullptr, "?"};
    }
}

}  // namespace sim::port
