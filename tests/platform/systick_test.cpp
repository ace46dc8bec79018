// The platform layer's SysTick calls against the SysTick model: the reload a
// frequency needs, and the counter, flag and interrupt switches as the
// firmware sees them.
#include <gtest/gtest.h>

#include <libopencm3/cm3/nvic.h>
#include <libopencm3/cm3/systick.h>

#include "core/machine.h"
#include "firmware_context.h"

namespace {
int ticks = 0;
}

extern "C" void sys_tick_handler(void) { ++ticks; }

namespace sim::test {
namespace {

uint32_t rvr() { return machine().bus.read(0xE000E014, 4); }

// The reload is one less than the period in counter ticks (AHB, or AHB/8 with
// the reset clock source); a period that does not fit 24 bits, or is 0,
// leaves the reload as it was.
TEST(SysTickApi, SetFrequencyComputesTheReloadOrRefuses) {
    struct Case {
        uint32_t freq, ahb;
        uint8_t source;
        bool ok;
        uint32_t reload;
    };
    constexpr uint8_t kDiv8 = 0, kAhb = 4;  // CLKSOURCE, PM0056 4.5.1
    const Case cases[] = {
        {1000, 72000000, kDiv8, true, 8999},
        {1000, 72000000, kAhb, true, 71999},
        {1, 16000000, kAhb, true, 15999999},
        {1, 134217728, kDiv8, true, 0xFFFFFF},  // 2^24 ticks: the longest period
        {1, 134217736, kDiv8, false, 0},        // 2^24 + 1 ticks
        {1, 72000000, kAhb, false, 0},
        {0, 72000000, kAhb, false, 0},
        {2000000, 8000000, kDiv8, false, 0},  // less than one tick
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.freq << " Hz from " << c.ahb << " Hz, source " << int(c.source));
        systick_set_reload(1234);
        systick_set_clocksource(c.source);
        EXPECT_EQ(machine().bus.read(0xE000E010, 4) & 4u, c.source);
        EXPECT_EQ(systick_set_frequency(c.freq, c.ahb), c.ok);
        EXPECT_EQ(rvr(), c.ok ? c.reload : 1234u);
        EXPECT_EQ(systick_get_reload(), rvr());
    }
    systick_set_reload(0x1234567);
    EXPECT_EQ(rvr(), 0x234567u) << "the reload is 24 bits";
}

// At the reset clock (HCLK 8 MHz, /8: 1 MHz) a reload of 99 wraps every
// 100 us. Interrupt and counter switches act on their own; COUNTFLAG reports
// a wrap once; a CVR write zeroes the counter and the flag.
TEST(SysTickApi, CounterFlagAndInterruptSwitches) {
    ASSERT_TRUE(run_on_firmware([] {
        systick_set_clocksource(STK_CSR_CLKSOURCE_AHB_DIV8);
        systick_set_reload(99);
        systick_interrupt_enable();
        systick_counter_enable();
    }, 1 * kMs));
    firmware_idle_for(1000 * kUs);
    EXPECT_GE(ticks, 9);
    EXPECT_LE(ticks, 10);
    EXPECT_EQ(systick_get_countflag(), 1);
    EXPECT_EQ(systick_get_countflag(), 0) << "reading CSR clears COUNTFLAG";
    EXPECT_LE(systick_get_value(), 99u);

    ASSERT_TRUE(run_on_firmware(systick_interrupt_disable, 1 * kMs));
    const int before = ticks;
    firmware_idle_for(500 * kUs);
    EXPECT_EQ(ticks, before) << "no interrupts once TICKINT is off";
    EXPECT_EQ(systick_get_countflag(), 1) << "the counter still runs";

    ASSERT_TRUE(run_on_firmware(systick_counter_disable, 1 * kMs));
    const uint32_t stopped = systick_get_value();
    firmware_idle_for(500 * kUs);
    EXPECT_EQ(systick_get_value(), stopped);

    systick_get_countflag();
    ASSERT_TRUE(run_on_firmware(systick_counter_enable, 1 * kMs));
    firmware_idle_for(150 * kUs);
    ASSERT_TRUE(run_on_firmware(systick_counter_disable, 1 * kMs));
    systick_clear();
    EXPECT_EQ(systick_get_value(), 0u);
    EXPECT_EQ(systick_get_countflag(), 0) << "a CVR write clears COUNTFLAG";
}

}  // namespace
}  // namespace sim::test
