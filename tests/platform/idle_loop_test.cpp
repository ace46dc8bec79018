// An idle loop that writes registers on every pass, as drivers do, against the
// chip's models: a write that leaves the model as it was (a pin set that is
// set, a mode rewritten, CNTR's SOFM set where it is set as usbd_poll does, a
// clear ISTR flag cleared) keeps the loop idle, so the clock skips to the next
// event; a write that changes the model makes every pass count.
#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/st_usbfs.h>

#include <ostream>

#include "chip/chip.h"
#include "firmware_context.h"

namespace sim::test {
namespace {

struct LoopCase {
    const char *name;
    void (*pass)();  // the loop's writes, before its wait hint
    bool idle;
};
void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

const LoopCase kLoops[] = {
    {"SetOfAPinThatIsSet", [] { gpio_set(GPIOC, GPIO13); }, true},
    {"PinModeRewritten", [] { gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO13); }, true},
    {"SofmSetWhereItIsSet", [] { USB_CNTR_REG |= USB_CNTR_SOFM; }, true},
    {"ClearSofFlagCleared", [] { USB_ISTR_REG = uint16_t(~USB_ISTR_SOF); }, true},
    {"PinToggled", [] { gpio_toggle(GPIOC, GPIO13); }, false},
    {"SofmToggled", [] { USB_CNTR_REG ^= USB_CNTR_SOFM; }, false},
};

class IdleLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(IdleLoop, SkipsOnlyWhenTheWritesChangeNothing) {
    const LoopCase &c = GetParam();
    Chip chip;
    rcc_periph_clock_enable(RCC_GPIOC);
    rcc_periph_clock_enable(RCC_USB);
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO13);
    gpio_set(GPIOC, GPIO13);
    static void (*pass)() = nullptr;
    pass = c.pass;
    pass();  // the first write may change something (SOFM was clear)

    // 2 ms of the loop, handed back every 10 us: an idle loop jumps to each
    // hand-over, a busy one spends 8000 accesses of 250 ns.
    static constexpr Time kRun = 2 * kMs;
    static Cpu::Stats s0, s1;  // at the loop's start and end
    ASSERT_TRUE(run_on_firmware(
        [] {
            s0 = machine().cpu.stats();  // from the loop's start
            const Time end = machine().sched.now() + kRun;
            while (machine().sched.now() < end) {
                pass();
                wait_hint();
            }
            s1 = machine().cpu.stats();
        },
        2 * kRun));
    const uint64_t accesses = s1.accesses - s0.accesses, jumps = s1.jumps - s0.jumps;
    if (c.idle) {
        EXPECT_GE(jumps, kRun / (10 * kUs) - 2);
        EXPECT_LT(accesses, kRun / (10 * kUs) * 12) << "a few passes per hand-over";
        EXPECT_GT(s1.unchanged_writes, s0.unchanged_writes);
    } else {
        EXPECT_EQ(jumps, 0u);
        EXPECT_GE(accesses, kRun / 250 / 2) << "two accesses and a hint per pass";
        EXPECT_EQ(s1.unchanged_writes, s0.unchanged_writes);
    }
}

INSTANTIATE_TEST_SUITE_P(Platform, IdleLoop, ::testing::ValuesIn(kLoops),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::test
