// The chip's vector table, default handlers and reset handler.
//
// The table is built from the same X-macro lists as the handler prototypes in
// <libopencm3/cm3/nvic.h>, so a handler's slot follows from its name. Every
// handler is a weak symbol here; a firmware definition with C linkage (the
// prototype from nvic.h gives it that) replaces the default.

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/cm3/scb.h>

namespace {

using handler_fn = void (*)(void);

constexpr unsigned kCoreSlots = 16;  // stack pointer, reset, 14 system exceptions
constexpr unsigned kSlots = kCoreSlots + NVIC_IRQ_COUNT;

// PM0056 2.3.4: word 0 is the initial stack pointer, word n the handler of
// exception n; IRQ m is exception 16 + m.
struct VectorTable {
    uint32_t *initial_sp;
    handler_fn handler[kSlots - 1];  // handler[n - 1] serves exception n
};
static_assert(sizeof(VectorTable) == 0x150, "16 core words + 68 IRQ words");

}  // namespace

extern "C" {

// Symbols of the linker script (stm32f103xc.ld).
extern uint32_t _stack[];
extern uint32_t _data_loadaddr[], _data[], _edata[], _ebss[];
extern const handler_fn __preinit_array_start[], __preinit_array_end[];
extern const handler_fn __init_array_start[], __init_array_end[];

// C++ forbids calling main(); reach the same symbol under another name.
int firmware_main(void) __asm__("main");

// Default for exceptions that may safely return: NMI, SVCall, PendSV,
// SysTick and DebugMonitor.
void null_handler(void) {}

// Default for faults and for interrupts nobody handles: stop here, where a
// debugger shows the active exception in IPSR.
void blocking_handler(void)
{
    for (;;) {
        __asm__ volatile("");
    }
}

#define WEAK_DEFAULT(target) __attribute__((weak, alias(#target)))

void nmi_handler(void) WEAK_DEFAULT(null_handler);
void hard_fault_handler(void) WEAK_DEFAULT(blocking_handler);
void mem_manage_handler(void) WEAK_DEFAULT(blocking_handler);
void bus_fault_handler(void) WEAK_DEFAULT(blocking_handler);
void usage_fault_handler(void) WEAK_DEFAULT(blocking_handler);
void sv_call_handler(void) WEAK_DEFAULT(null_handler);
void debug_monitor_handler(void) WEAK_DEFAULT(null_handler);
void pend_sv_handler(void) WEAK_DEFAULT(null_handler);
void sys_tick_handler(void) WEAK_DEFAULT(null_handler);

#define IRQ_WEAK_DEFAULT(irqn, name) void name##_isr(void) WEAK_DEFAULT(blocking_handler);
STM32F1_IRQ_LIST(IRQ_WEAK_DEFAULT)
#undef IRQ_WEAK_DEFAULT

void __attribute__((weak)) reset_handler(void)
{
    // .data: initial values from flash to RAM; then .bss zeroed.
    const uint32_t *src = _data_loadaddr;
    for (uint32_t *dst = _data; dst < _edata; ++dst, ++src) {
        *dst = *src;
    }
    for (uint32_t *dst = _edata; dst < _ebss; ++dst) {
        *dst = 0;
    }

    // Exception entry keeps the stack 8-byte aligned as the AAPCS requires
    // (not the reset default on every Cortex-M3 revision).
    SCB_CCR |= SCB_CCR_STKALIGN;

    // Static constructors. The image build rejects a non-empty .init_array,
    // so these loops run zero times; they stay so that the start-up code is
    // correct on its own.
    for (const handler_fn *fn = __preinit_array_start; fn < __preinit_array_end; ++fn) {
        (*fn)();
    }
    for (const handler_fn *fn = __init_array_start; fn < __init_array_end; ++fn) {
        (*fn)();
    }

    firmware_main();

    // main() is not expected to return.
    blocking_handler();
}

}  // extern "C"

namespace {

// Not constexpr: reaching a call to it while the table is built stops the
// build with its name in the error.
void vector_slot_assigned_twice() {}

consteval VectorTable build_vector_table()
{
    VectorTable table{};
    bool used[kSlots] = {};
    auto place = [&](unsigned slot, handler_fn fn) {
        if (used[slot]) {
            vector_slot_assigned_twice();
        }
        used[slot] = true;
        table.handler[slot - 1] = fn;
    };

    table.initial_sp = _stack;
    place(1, reset_handler);
#define CORE_SLOT(exception, handler) place(exception, handler);
    CM3_CORE_HANDLER_LIST(CORE_SLOT)
#undef CORE_SLOT
#define IRQ_SLOT(irqn, name) place(kCoreSlots + (irqn), name##_isr);
    STM32F1_IRQ_LIST(IRQ_SLOT)
#undef IRQ_SLOT
    return table;
}

}  // namespace

// Placed first in flash by the linker script; EXTERN(vector_table) there
// keeps it through --gc-sections.
extern "C" const VectorTable vector_table;
constinit const VectorTable vector_table
    __attribute__((section(".vectors"), used)) = build_vector_table();
