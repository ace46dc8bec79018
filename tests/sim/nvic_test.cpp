// The NVIC and the exception entry of the CPU: level-sensitive lines, the
// set/clear-pending registers, and the order in which pending exceptions are
// taken. Handlers run on the firmware context of a small entry function.
#include "core_fixture.h"

namespace sim::test {
namespace {

using NvicTest = FirmwareTest;

// PM0056 4.3.9: a level interrupt whose line is still asserted when its
// handler returns becomes pending again and is taken again.
TEST_F(NvicTest, LevelStillHighWhenItsHandlerReturnsIsTakenAgain) {
    enable_irq(kTim2);
    handlers().on_entry = [](unsigned exc) {
        if (exc == exc_of(kTim2) && handlers().entries(exc) == 3) machine().nvic.set_line(kTim2, false);
    };
    machine().nvic.set_line(kTim2, true);
    start([] {});
    run_for(20 * kUs);
    EXPECT_EQ(handlers().entries(exc_of(kTim2)), 3u);
    EXPECT_FALSE(irq_pending(kTim2));
}

// A pulse too short for the handler to see still pends the interrupt once; a
// line that falls while its handler runs is not taken again.
TEST_F(NvicTest, ARisingLinePendsOnceEvenIfItFallsBeforeTheHandler) {
    enable_irq(kTim2);
    enable_irq(kTim3);
    machine().nvic.set_line(kTim2, true);
    machine().nvic.set_line(kTim2, false);
    machine().nvic.set_line(kTim3, true);
    handlers().on_entry = [](unsigned exc) {
        if (exc == exc_of(kTim3)) machine().nvic.set_line(kTim3, false);
    };
    start([] {});
    run_for(20 * kUs);
    EXPECT_EQ(handlers().joined(), "+44 -44 +45 -45");
}

// The line pends the interrupt whether or not it is enabled; ICPR clears
// that, and enabling it while the line is still high pends it again.
TEST(Nvic, EnablingAnIrqWhoseLineIsHighPendsIt) {
    Nvic &nvic = machine().nvic;
    nvic.set_line(kUsart1, true);
    EXPECT_TRUE(irq_pending(kUsart1)) << "pending while disabled";
    wr(irq_word(NVIC_ICPR, kUsart1), irq_bit(kUsart1));
    EXPECT_FALSE(irq_pending(kUsart1));
    enable_irq(kUsart1);
    EXPECT_TRUE(irq_pending(kUsart1));
    EXPECT_EQ(nvic.next(), exc_of(kUsart1));

    // With the line low, enabling pends nothing.
    nvic.set_line(kSpi1, false);
    enable_irq(kSpi1);
    EXPECT_FALSE(irq_pending(kSpi1));
}

// ISPR and ICPR read the same pending bits; ISER and ICER the same enables.
TEST(Nvic, SetAndClearRegistersShareTheirBits) {
    for (unsigned irq : {kTim2, kUsart1, 50u, 67u}) {
        SCOPED_TRACE(irq);
        const uint32_t bit = irq_bit(irq);
        pend_irq(irq);
        EXPECT_EQ(rd(irq_word(NVIC_ISPR, irq)) & bit, bit);
        EXPECT_EQ(rd(irq_word(NVIC_ICPR, irq)) & bit, bit);
        wr(irq_word(NVIC_ICPR, irq), bit);
        EXPECT_EQ(rd(irq_word(NVIC_ISPR, irq)) & bit, 0u);
        enable_irq(irq);
        EXPECT_EQ(rd(irq_word(NVIC_ICER, irq)) & bit, bit);
        wr(irq_word(NVIC_ICER, irq), bit);
        EXPECT_EQ(rd(irq_word(NVIC_ISER, irq)) & bit, 0u);
    }
    // Writing zeros changes nothing; IRQs past the 68th do not exist.
    pend_irq(kTim2);
    wr(irq_word(NVIC_ICPR, kTim2), 0);
    EXPECT_TRUE(irq_pending(kTim2));
    wr(NVIC_ISPR + 8, 0xFFFFFFFF);
    EXPECT_EQ(rd(NVIC_ISPR + 8), 0xFu);
}

// A pending IRQ waits until it is enabled, and is taken once.
TEST_F(NvicTest, PendingIrqIsTakenOnceItIsEnabled) {
    pend_irq(kUsart1);
    start([] {
        for (int i = 0; i < 3; ++i) (void)fw_read(ScratchRegister::kPoll);
        scratch().other = handlers().entries(exc_of(kUsart1));  // none while disabled
        fw_write(irq_word(NVIC_ISER, kUsart1), irq_bit(kUsart1));
    });
    run_for(20 * kUs);
    EXPECT_EQ(scratch().other, 0u);
    EXPECT_EQ(handlers().joined(), "+53 -53");
    EXPECT_FALSE(irq_pending(kUsart1));
}

// IABR shows the active handler while it runs.
TEST_F(NvicTest, ActiveBitIsSetWhileTheHandlerRuns) {
    static uint32_t iabr_inside = 0;
    enable_irq(kTim4);
    pend_irq(kTim4);
    handlers().on_entry = [](unsigned) { iabr_inside = rd(irq_word(NVIC_IABR, kTim4)); };
    start([] {});
    run_for(10 * kUs);
    EXPECT_EQ(iabr_inside, irq_bit(kTim4));
    EXPECT_EQ(rd(irq_word(NVIC_IABR, kTim4)), 0u);
}

// At equal priority pending exceptions are taken one after the other, never
// nested, lowest exception number first: SysTick before every IRQ.
TEST_F(NvicTest, AtEqualPriorityPendingExceptionsRunInExceptionNumberOrder) {
    for (unsigned irq : {kUsart1, kTim4, kTim2}) {
        enable_irq(irq);
        pend_irq(irq);
    }
    machine().nvic.pend_exception(kSysTick);
    // A handler that pends a lower-numbered IRQ does not get preempted by it.
    handlers().on_entry = [](unsigned exc) {
        if (exc == exc_of(kTim2)) pend_irq(kTim3);
    };
    enable_irq(kTim3);
    start([] {});
    run_for(20 * kUs);
    EXPECT_EQ(handlers().joined(), "+15 -15 +44 -44 +45 -45 +46 -46 +53 -53");
}

}  // namespace
}  // namespace sim::test
