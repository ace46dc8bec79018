// The platform layer's NVIC calls against the interrupt controller model:
// enable, pending and priority bits of the IRQ named and of no other, and a
// pended IRQ taken by its handler, active while it runs.
#include <gtest/gtest.h>

#include <libopencm3/cm3/nvic.h>

#include "core/machine.h"
#include "firmware_context.h"

namespace sim::test {
namespace {

// IRQs in each of the three 32-bit words of ISER..IABR, at a word's edges.
const uint8_t kIrqs[] = {0, 11, 31, 32, 37, 50, 63, 64, NVIC_IRQ_COUNT - 1};

// Each call changes its own IRQ's bit; the IRQs beside it keep theirs.
TEST(NvicApi, EnableAndPendingCallsChangeTheNamedIrqOnly) {
    Nvic &nvic = machine().nvic;
    for (uint8_t irq : kIrqs) {
        SCOPED_TRACE(int(irq));
        // A neighbour in the same word with both bits set, another with neither.
        const uint8_t set_one = irq ^ 1u, clear_one = irq ^ 2u;
        nvic_enable_irq(set_one);
        nvic_set_pending_irq(set_one);

        nvic_enable_irq(irq);
        EXPECT_TRUE(nvic.enabled(irq));
        EXPECT_EQ(nvic_get_irq_enabled(irq), 1);
        EXPECT_FALSE(nvic.enabled(clear_one));
        nvic_disable_irq(irq);
        EXPECT_FALSE(nvic.enabled(irq));
        EXPECT_EQ(nvic_get_irq_enabled(irq), 0);

        nvic_set_pending_irq(irq);
        EXPECT_TRUE(nvic.pending_irq(irq));
        EXPECT_EQ(nvic_get_pending_irq(irq), 1);
        EXPECT_FALSE(nvic.pending_irq(clear_one));
        nvic_clear_pending_irq(irq);
        EXPECT_FALSE(nvic.pending_irq(irq));
        EXPECT_EQ(nvic_get_pending_irq(irq), 0);

        EXPECT_TRUE(nvic.enabled(set_one)) << "a neighbour's enable bit was lost";
        EXPECT_TRUE(nvic.pending_irq(set_one)) << "a neighbour's pending bit was lost";
        nvic_disable_irq(set_one);
        nvic_clear_pending_irq(set_one);
    }
}

// PM0056 4.3.7: one priority byte per IRQ, of which the STM32F1 keeps the top
// four bits. A number past the last IRQ that is no system exception
// (0x44..0xEF) writes nothing: an IPR byte there would stop the run.
TEST(NvicApi, SetPriorityWritesTheIrqsByteOnly) {
    for (uint8_t irq : kIrqs) {
        SCOPED_TRACE(int(irq));
        nvic_set_priority(irq, 0x5A);
        EXPECT_EQ(NVIC_IPR(irq), 0x50);
        if (irq + 1 < NVIC_IRQ_COUNT) {
            EXPECT_EQ(NVIC_IPR(irq + 1), 0) << "the next IRQ's byte changed";
        }
        nvic_set_priority(irq, 0);
        EXPECT_EQ(NVIC_IPR(irq), 0);
    }
    nvic_set_priority(NVIC_IRQ_COUNT, 0x80);
    nvic_set_priority(0xEF, 0x80);
}

// System exceptions 4..15 given as NVIC_*_IRQ (exception number - 16) have
// their byte in SCB_SHPR1..3 (PM0056 4.4.8); the NMI and HardFault have fixed
// priorities and nothing is written for them.
TEST(NvicApi, SetPriorityOfSystemExceptionsWritesShpr) {
    struct Case {
        int irq;
        unsigned exception;
    };
    const Case cases[] = {
        {NVIC_MEM_MANAGE_IRQ, 4}, {NVIC_BUS_FAULT_IRQ, 5},      {NVIC_USAGE_FAULT_IRQ, 6}, {NVIC_SV_CALL_IRQ, 11},
        {NVIC_DEBUG_MONITOR_IRQ, 12}, {NVIC_PENDSV_IRQ, 14}, {NVIC_SYSTICK_IRQ, 15},
    };
    Nvic &nvic = machine().nvic;
    auto shpr_byte = [](unsigned exc) {
        const uint32_t word = machine().bus.read(0xE000ED18 + 4 * ((exc - 4) / 4), 4);
        return (word >> (8 * (exc % 4))) & 0xFF;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exception);
        nvic_set_priority(uint8_t(c.irq), 0x9C);
        EXPECT_EQ(nvic.priority(c.exception), 0x90);
        EXPECT_EQ(shpr_byte(c.exception), 0x90u);
        for (const Case &o : cases) {
            if (o.exception != c.exception) {
                EXPECT_EQ(nvic.priority(o.exception), 0) << "exception " << o.exception << " changed too";
            }
        }
        nvic_set_priority(uint8_t(c.irq), 0);
        EXPECT_EQ(nvic.priority(c.exception), 0);
    }
    nvic_set_priority(uint8_t(NVIC_NMI_IRQ), 0x40);
    nvic_set_priority(uint8_t(NVIC_HARD_FAULT_IRQ), 0x40);
    for (const Case &c : cases) EXPECT_EQ(nvic.priority(c.exception), 0);
}

struct Seen {
    int entries = 0;
    uint8_t active = 0, pending = 0;
} seen;

}  // namespace
}  // namespace sim::test

extern "C" void usart3_isr(void) {
    using sim::test::seen;
    ++seen.entries;
    seen.active = nvic_get_active_irq(NVIC_USART3_IRQ);
    seen.pending = nvic_get_pending_irq(NVIC_USART3_IRQ);
}

namespace sim::test {
namespace {

// A software-pended, enabled IRQ is taken at once: active (and no longer
// pending) while its handler runs, inactive after. Disabled, it stays pending
// and is not taken until enabled.
TEST(NvicApi, PendedIrqIsTakenAndActiveInItsHandler) {
    ASSERT_TRUE(run_on_firmware([] {
        nvic_enable_irq(NVIC_USART3_IRQ);
        nvic_set_pending_irq(NVIC_USART3_IRQ);
    }, 1 * kMs));
    EXPECT_EQ(seen.entries, 1);
    EXPECT_EQ(seen.active, 1);
    EXPECT_EQ(seen.pending, 0);
    EXPECT_EQ(nvic_get_active_irq(NVIC_USART3_IRQ), 0);

    ASSERT_TRUE(run_on_firmware([] {
        nvic_disable_irq(NVIC_USART3_IRQ);
        nvic_set_pending_irq(NVIC_USART3_IRQ);
    }, 1 * kMs));
    firmware_idle_for(100 * kUs);
    EXPECT_EQ(seen.entries, 1);
    EXPECT_EQ(nvic_get_pending_irq(NVIC_USART3_IRQ), 1);

    ASSERT_TRUE(run_on_firmware([] { nvic_enable_irq(NVIC_USART3_IRQ); }, 1 * kMs));
    EXPECT_EQ(seen.entries, 2);
    EXPECT_EQ(nvic_get_pending_irq(NVIC_USART3_IRQ), 0);
}

// NVIC_STIR pends the IRQ written to it, which is taken like any other; a
// number past the last IRQ writes nothing (the model would stop the run).
TEST(NvicApi, SoftwareInterruptIsTaken) {
    ASSERT_TRUE(run_on_firmware([] {
        nvic_enable_irq(NVIC_USART3_IRQ);
        nvic_generate_software_interrupt(NVIC_USART3_IRQ);
    }, 1 * kMs));
    EXPECT_EQ(seen.entries, 1);
    EXPECT_EQ(seen.active, 1);
    ASSERT_TRUE(run_on_firmware([] { nvic_generate_software_interrupt(NVIC_IRQ_COUNT); }, 1 * kMs));
    EXPECT_EQ(seen.entries, 1);
}

}  // namespace
}  // namespace sim::test
