// SysTick (PM0056 4.5) on its own, driven from the test side. At the 8 MHz
// reset clock the counter ticks every 1 us from HCLK/8 (CLKSOURCE = 0) and
// every 125 ns from HCLK (CLKSOURCE = 1).
#include <ostream>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace sim::test {
namespace {

constexpr uint32_t CSR = 0xE000E010, RVR = 0xE000E014, CVR = 0xE000E018;
constexpr uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2, COUNTFLAG = 1u << 16;

// Reads CSR once per tick for `ticks` ticks and returns the ticks (counted
// from the start) at which COUNTFLAG read as set.
std::vector<uint64_t> flags_over(Time tick, uint64_t ticks) {
    std::vector<uint64_t> at;
    const Time t0 = now();
    for (uint64_t k = 1; k <= ticks; ++k) {
        run_until(t0 + k * tick);
        if (rd(CSR) & COUNTFLAG) at.push_back(k);
    }
    return at;
}

struct PeriodCase {
    uint32_t clksource, reload;
    Time tick;
};
void PrintTo(const PeriodCase &c, std::ostream *os) { *os << (c.clksource ? "HCLK" : "HCLK/8") << ", RVR " << c.reload; }

class SysTickPeriod : public ::testing::TestWithParam<PeriodCase> {};

// From a cleared counter the first tick loads RVR, and each count from 1 to 0
// sets COUNTFLAG, RVR + 1 ticks apart; reading CSR clears it again.
TEST_P(SysTickPeriod, CountflagEveryReloadPlusOneTicksFromTheChosenClock) {
    const PeriodCase c = GetParam();
    wr(RVR, c.reload);
    wr(CVR, 0);
    wr(CSR, ENABLE | c.clksource);
    const uint64_t period = c.reload + 1ull;
    EXPECT_EQ(flags_over(c.tick, 3 * period + 1), (std::vector<uint64_t>{period, 2 * period, 3 * period}));
}

INSTANTIATE_TEST_SUITE_P(SysTick, SysTickPeriod,
                         ::testing::Values(PeriodCase{0, 99, 1000}, PeriodCase{CLKSOURCE, 99, 125},
                                           PeriodCase{0, 1, 1000}, PeriodCase{CLKSOURCE, 999, 125}),
                         [](const auto &info) {
                             return std::string(info.param.clksource ? "Hclk" : "HclkDiv8") + "Reload" +
                                    std::to_string(info.param.reload);
                         });

TEST(SysTick, CounterLoadsReloadCountsDownToZeroThenReloads) {
    wr(RVR, 4);
    wr(CVR, 0);
    wr(CSR, ENABLE);
    const Time t0 = now();
    std::vector<uint32_t> values;
    for (int k = 0; k <= 11; ++k) {
        run_until(t0 + k * kUs);
        values.push_back(rd(CVR));
    }
    EXPECT_EQ(values, (std::vector<uint32_t>{0, 4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 4}));
}

TEST(SysTick, WritingCvrClearsTheCounterAndCountflag) {
    wr(RVR, 99);
    wr(CVR, 0);
    wr(CSR, ENABLE);
    run_for(100 * kUs);  // the first count to 0
    run_for(30 * kUs);
    ASSERT_EQ(rd(CVR), 70u);
    wr(CVR, 12345);  // any value clears
    EXPECT_EQ(rd(CVR), 0u);
    EXPECT_FALSE(rd(CSR) & COUNTFLAG) << "the write cleared the flag of the earlier wrap";
    // Counting starts over: RVR on the next tick, 0 after RVR + 1 ticks.
    EXPECT_EQ(flags_over(kUs, 101), (std::vector<uint64_t>{100}));
}

TEST(SysTick, ReloadZeroStopsTheCounterAtZeroUntilReloadIsSetAgain) {
    wr(RVR, 9);
    wr(CVR, 0);
    wr(CSR, ENABLE | TICKINT);
    run_for(5 * kUs);
    wr(RVR, 0);  // the count in progress still ends at 0: one last flag
    EXPECT_EQ(flags_over(kUs, 100), (std::vector<uint64_t>{5}));
    EXPECT_EQ(rd(CVR), 0u);
    EXPECT_EQ(machine().systick.wraps(), 1u);
    wr(RVR, 9);  // the counter at 0 loads it on its next tick
    EXPECT_EQ(flags_over(kUs, 21), (std::vector<uint64_t>{10, 20}));
}

TEST(SysTick, AReloadOfZeroFromTheStartNeverSetsCountflag) {
    wr(RVR, 0);
    wr(CVR, 0);
    wr(CSR, ENABLE | TICKINT | CLKSOURCE);
    EXPECT_TRUE(flags_over(125, 100).empty());
    EXPECT_EQ(machine().systick.wraps(), 0u);
}

// Each count to 0 with TICKINT pends the SysTick exception (ICSR.PENDSTSET).
TEST(SysTick, TickintPendsTheExceptionAtEachCountToZero) {
    wr(RVR, 9);
    wr(CVR, 0);
    wr(CSR, ENABLE);
    run_for(15 * kUs);
    EXPECT_EQ(machine().nvic.next(), 0u) << "no TICKINT, no exception";
    wr(CSR, ENABLE | TICKINT);
    EXPECT_EQ(rd(CVR), 5u) << "changing TICKINT alone leaves the count alone";
    run_for(5 * kUs);
    EXPECT_EQ(machine().nvic.next(), kSysTick);
}

}  // namespace
}  // namespace sim::test
