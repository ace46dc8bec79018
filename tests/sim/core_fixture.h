// Fixtures for the simulator core's tests: a scratch register for entry
// functions to poll, handlers that log their entries and exits, and a
// firmware context that runs a small entry function instead of the firmware.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/idle.h"
#include "core/machine.h"
#include "model_test.h"

namespace sim::test {

// Two words at an address the F103 leaves empty (the connectivity line's
// USB OTG block): reads of word 0 return `value`, writes to either are kept.
// A write of the value a word holds changes nothing, and says so.
class ScratchRegister : public Peripheral {
public:
    static constexpr uint32_t kAddr = 0x50000000, kPoll = kAddr, kOther = kAddr + 4;
    ScratchRegister() : Peripheral("scratch") {}
    uint32_t read(uint32_t off, unsigned) override {
        ++reads;
        return off ? other : value;
    }
    void write(uint32_t off, unsigned, uint32_t v) override {
        uint32_t &word = off ? other : value;
        if (word == v) idle::unchanged_write();
        word = v;
    }

    uint32_t value = 0, other = 0;
    uint64_t reads = 0;
};

// Mapped on the machine's bus on first use.
ScratchRegister &scratch();

// The handlers this test program defines, by exception number: 14 PendSV,
// 15 SysTick, 16 + n for IRQ n with n one of kIrqs. Each entry and exit is
// logged; `on_entry` runs inside the handler.
constexpr unsigned kPendSv = 14, kSysTick = 15;
constexpr unsigned kTim2 = 28, kTim3 = 29, kTim4 = 30, kSpi1 = 35, kUsart1 = 37;
constexpr unsigned kIrqs[] = {kTim2, kTim3, kTim4, kSpi1, kUsart1};
constexpr unsigned exc_of(unsigned irq) { return 16 + irq; }

struct HandlerLog {
    std::vector<std::string> events;  // "+N" on entry, "-N" on exit of exception N
    std::function<void(unsigned exc)> on_entry;
    unsigned entries(unsigned exc) const;
    std::string joined() const;  // events separated by blanks
};
HandlerLog &handlers();

// Register access and time as the firmware sees them (from an entry function).
uint32_t fw_read(uint32_t addr);
void fw_write(uint32_t addr, uint32_t value);
Time fw_now();

// NVIC and SCB addresses (PM0056 4.3, 4.4).
constexpr uint32_t NVIC_ISER = 0xE000E100, NVIC_ICER = 0xE000E180, NVIC_ISPR = 0xE000E200,
                   NVIC_ICPR = 0xE000E280, NVIC_IABR = 0xE000E300, NVIC_IPR = 0xE000E400,
                   NVIC_STIR = 0xE000EF00;
constexpr uint32_t SCB_CPUID = 0xE000ED00, SCB_ICSR = 0xE000ED04, SCB_AIRCR = 0xE000ED0C,
                   SCB_SHPR1 = 0xE000ED18, SCB_SHPR2 = 0xE000ED1C, SCB_SHPR3 = 0xE000ED20;
constexpr uint32_t ICSR_PENDSTSET = 1u << 26, ICSR_PENDSTCLR = 1u << 25, ICSR_PENDSVSET = 1u << 28,
                   ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t irq_word(uint32_t reg, unsigned irq) { return reg + 4 * (irq / 32); }
constexpr uint32_t irq_bit(unsigned irq) { return 1u << (irq % 32); }

// Test-side NVIC helpers (no time passes).
inline void enable_irq(unsigned irq) { wr(irq_word(NVIC_ISER, irq), irq_bit(irq)); }
inline void pend_irq(unsigned irq) { wr(irq_word(NVIC_ISPR, irq), irq_bit(irq)); }
inline bool irq_pending(unsigned irq) { return rd(irq_word(NVIC_ISPR, irq)) & irq_bit(irq); }

// Runs `body` on the firmware context; after it returns the context polls
// the scratch register for ever. One per process, as for the firmware.
class FirmwareTest : public ::testing::Test {
protected:
    void start(void (*body)());
    void run_for(Time d) { machine().cpu.run_until(now() + d); }
    const Cpu::Stats &stats() const { return machine().cpu.stats(); }
    static constexpr Time kAccess = 250;  // one register access at the 8 MHz reset clock
};

}  // namespace sim::test
