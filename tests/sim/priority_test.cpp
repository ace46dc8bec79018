// Exception priorities as the Cortex-M3 has them (PM0056 4.3.7, 4.4.5, 4.4.8):
// NVIC_IPR and SCB_SHPR1..3 with the F1's 4 implemented bits, AIRCR's
// PRIGROUP splitting group priority from sub-priority, NVIC_STIR and the
// pending bits of ICSR; the order in which pending exceptions are taken, and
// preemption of a running handler by a higher group priority.
#include <libopencm3/cm3/cortex.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core_fixture.h"

namespace sim::test {
namespace {

constexpr uint32_t kVectKey = 0x05FAu << 16;

void set_priority(unsigned exc, uint8_t prio) {
    if (exc >= 16) wr(NVIC_IPR + exc - 16, prio, 1);
    else wr(SCB_SHPR1 + exc - 4, prio, 1);
}
void set_prigroup(unsigned g) { wr(SCB_AIRCR, kVectKey | g << 8); }

// Pends an exception the way firmware would: STIR for an IRQ, ICSR for
// SysTick and PendSV.
void fw_pend(unsigned exc) {
    if (exc >= 16) fw_write(NVIC_STIR, exc - 16);
    else fw_write(SCB_ICSR, exc == kSysTick ? ICSR_PENDSTSET : ICSR_PENDSVSET);
}

struct OrderCase {
    const char *name;
    unsigned prigroup;
    std::vector<std::pair<unsigned, uint8_t>> priorities;  // exception, priority byte; all get pended
    const char *order;                                      // exception numbers in the order taken
};
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

const OrderCase kOrderCases[] = {
    {"AllAtResetPriorityByNumber", 0, {{53, 0}, {46, 0}, {44, 0}, {15, 0}, {14, 0}}, "14 15 44 46 53"},
    {"LowerValueFirst", 0, {{53, 0x10}, {44, 0x30}, {46, 0x20}, {15, 0x40}}, "53 46 44 15"},
    {"SysTickAboveTheIrqs", 0, {{44, 0x20}, {53, 0x20}, {15, 0x10}}, "15 44 53"},
    {"SubPriorityOrdersWithinAGroup", 5, {{53, 0x30}, {44, 0x10}, {46, 0x20}}, "44 46 53"},
    {"NoGroupBitsAtPrigroup7", 7, {{53, 0x10}, {44, 0xF0}}, "53 44"},
    {"UnimplementedLowBitsAreIgnored", 0, {{44, 0x1F}, {46, 0x10}}, "44 46"},
};

class PriorityOrder : public FirmwareTest, public ::testing::WithParamInterface<OrderCase> {};

// Everything pends at thread level before the first preemption point: the
// highest priority goes first, and none of the others preempts it.
TEST_P(PriorityOrder, PendingExceptionsAreTakenByPriorityThenNumber) {
    const OrderCase &c = GetParam();
    set_prigroup(c.prigroup);
    for (auto [exc, prio] : c.priorities) {
        set_priority(exc, prio);
        if (exc >= 16) {
            enable_irq(exc - 16);
            pend_irq(exc - 16);
        } else {
            wr(SCB_ICSR, exc == kSysTick ? ICSR_PENDSTSET : ICSR_PENDSVSET);
        }
    }
    handlers().on_entry = [](unsigned) { (void)fw_read(ScratchRegister::kPoll); };
    start([] {});
    run_for(20 * kUs);
    std::string entries;
    for (const std::string &e : handlers().events)
        if (e[0] == '+') entries += (entries.empty() ? "" : " ") + e.substr(1);
    EXPECT_EQ(entries, c.order);
    EXPECT_EQ(handlers().events.size(), 2 * c.priorities.size()) << handlers().joined();
}

INSTANTIATE_TEST_SUITE_P(Nvic, PriorityOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct PreemptCase {
    const char *name;
    unsigned prigroup;
    std::vector<std::pair<unsigned, uint8_t>> priorities;
    std::vector<std::pair<unsigned, unsigned>> pends;  // entering the first pends the second
    const char *log;
};
void PrintTo(const PreemptCase &c, std::ostream *os) { *os << c.name; }

// TIM2 (44) runs first in each case, pended from the test side.
const PreemptCase kPreemptCases[] = {
    {"HigherGroupNests", 0, {{44, 0x40}, {53, 0x10}}, {{44, 53}}, "+44 +53 -53 -44"},
    {"EqualPriorityWaits", 0, {{44, 0x20}, {53, 0x20}}, {{44, 53}}, "+44 -44 +53 -53"},
    {"LowerPriorityWaits", 0, {{44, 0x10}, {53, 0x40}}, {{44, 53}}, "+44 -44 +53 -53"},
    {"SubPriorityAloneDoesNotPreempt", 5, {{44, 0x30}, {53, 0x10}}, {{44, 53}}, "+44 -44 +53 -53"},
    {"HigherGroupNestsWhateverTheSubPriority", 5, {{44, 0x40}, {53, 0x30}}, {{44, 53}}, "+44 +53 -53 -44"},
    {"SysTickPreemptsAnIrq", 0, {{44, 0x80}, {15, 0x40}}, {{44, 15}}, "+44 +15 -15 -44"},
    {"ThreeLevels", 0, {{44, 0x80}, {45, 0x40}, {53, 0x00}}, {{44, 45}, {45, 53}}, "+44 +45 +53 -53 -45 -44"},
    {"AMiddlePriorityWaitsForTheInnerHandler", 0, {{44, 0x80}, {45, 0x20}, {46, 0x40}}, {{44, 45}, {45, 46}},
     "+44 +45 -45 +46 -46 -44"},
    {"LowerOneWaitsForThePreemptedHandler", 0, {{44, 0x40}, {53, 0x10}, {46, 0x80}}, {{44, 46}, {44, 53}},
     "+44 +53 -53 -44 +46 -46"},
    {"PendSvAtLowestPriorityRunsLast", 0, {{44, 0x10}, {14, 0xF0}, {53, 0x20}}, {{44, 14}, {44, 53}},
     "+44 -44 +53 -53 +14 -14"},
};

class Preemption : public FirmwareTest, public ::testing::WithParamInterface<PreemptCase> {};

TEST_P(Preemption, OnlyAHigherGroupPriorityPreemptsARunningHandler) {
    static const PreemptCase *c;
    c = &GetParam();
    set_prigroup(c->prigroup);
    for (auto [exc, prio] : c->priorities) {
        set_priority(exc, prio);
        if (exc >= 16) enable_irq(exc - 16);
    }
    pend_irq(kTim2);
    // Each handler pends what its case says, then makes one more access: a
    // preemption point inside the handler.
    handlers().on_entry = [](unsigned exc) {
        for (auto [from, to] : c->pends)
            if (from == exc) fw_pend(to);
        (void)fw_read(ScratchRegister::kPoll);
    };
    start([] {});
    run_for(20 * kUs);
    EXPECT_EQ(handlers().joined(), c->log);
}

INSTANTIATE_TEST_SUITE_P(Nvic, Preemption, ::testing::ValuesIn(kPreemptCases),
                         [](const auto &info) { return std::string(info.param.name); });

using PriorityTest = FirmwareTest;

// PRIMASK holds off even a higher priority; unmasking takes it at once.
TEST_F(PriorityTest, PrimaskInAHandlerHoldsOffPreemptionUntilItIsCleared) {
    set_priority(44, 0x80);
    set_priority(53, 0x10);
    enable_irq(kTim2);
    enable_irq(kUsart1);
    pend_irq(kTim2);
    handlers().on_entry = [](unsigned exc) {
        if (exc != 44) return;
        cm_disable_interrupts();
        fw_pend(53);
        (void)fw_read(ScratchRegister::kPoll);
        handlers().events.push_back("unmask");
        cm_enable_interrupts();
        handlers().events.push_back("unmasked");
    };
    start([] {});
    run_for(20 * kUs);
    EXPECT_EQ(handlers().joined(), "+44 unmask +53 -53 unmasked -44");
}

// PM0056 4.3.7, 4.4.8: a priority byte keeps its top 4 bits; SHPR1..3 hold
// the bytes of exceptions 4..15 (SysTick in SHPR3[31:24], PendSV in
// SHPR3[23:16]), and the bytes of exceptions without a priority read as 0.
TEST(Priority, PriorityRegistersKeepTheImplementedBits) {
    wr(NVIC_IPR + 37, 0xFF, 1);
    EXPECT_EQ(rd(NVIC_IPR + 37, 1), 0xF0u);
    wr(NVIC_IPR + 28, 0x12345678);  // IRQs 28..31 in one word
    EXPECT_EQ(rd(NVIC_IPR + 28), 0x10305070u);
    EXPECT_EQ(machine().nvic.priority(16 + 29), 0x50u);

    wr(SCB_SHPR3, 0xA5B6C7D8);
    EXPECT_EQ(rd(SCB_SHPR3), 0xA0B000D0u) << "exception 13 has no priority byte";
    EXPECT_EQ(machine().nvic.priority(kSysTick), 0xA0u);
    EXPECT_EQ(machine().nvic.priority(kPendSv), 0xB0u);
    wr(SCB_SHPR3 + 3, 0x30, 1);  // byte access, as nvic_set_priority makes it
    EXPECT_EQ(machine().nvic.priority(kSysTick), 0x30u);
    wr(SCB_SHPR2, 0xFFFFFFFF);
    EXPECT_EQ(rd(SCB_SHPR2), 0xF0000000u) << "only SVCall (11) in SHPR2";
    wr(SCB_SHPR1, 0xFFFFFFFF);
    EXPECT_EQ(rd(SCB_SHPR1), 0x00F0F0F0u) << "MemManage, BusFault, UsageFault";
}

// PM0056 4.4.5: AIRCR ignores writes without VECTKEY 0x05FA and reads back
// VECTKEYSTAT 0xFA05 with PRIGROUP.
TEST(Priority, AircrNeedsItsKeyAndReadsBackPrigroup) {
    EXPECT_EQ(rd(SCB_AIRCR), 0xFA050000u);
    wr(SCB_AIRCR, 5u << 8);
    EXPECT_EQ(rd(SCB_AIRCR), 0xFA050000u) << "no key: ignored";
    wr(SCB_AIRCR, kVectKey | 5u << 8);
    EXPECT_EQ(rd(SCB_AIRCR), 0xFA050500u);
    EXPECT_EQ(machine().nvic.prigroup(), 5u);
    EXPECT_EQ(rd(SCB_CPUID), 0x411FC231u);
}

// STIR and ICSR pend exceptions; ICSR shows and clears SysTick's and
// PendSV's pending bits.
TEST(Priority, StirAndIcsrPendExceptions) {
    wr(NVIC_STIR, kUsart1);
    EXPECT_TRUE(irq_pending(kUsart1));
    EXPECT_TRUE(rd(SCB_ICSR) & (1u << 22)) << "ISRPENDING";
    wr(SCB_ICSR, ICSR_PENDSTSET | ICSR_PENDSVSET);
    EXPECT_EQ(rd(SCB_ICSR) & (ICSR_PENDSTSET | ICSR_PENDSVSET), ICSR_PENDSTSET | ICSR_PENDSVSET);
    // VECTPENDING: the highest-priority pending enabled exception.
    EXPECT_EQ(rd(SCB_ICSR) >> 12 & 0x3FF, kPendSv);
    set_priority(kPendSv, 0x40);
    EXPECT_EQ(rd(SCB_ICSR) >> 12 & 0x3FF, kSysTick);
    wr(SCB_ICSR, ICSR_PENDSTCLR);
    EXPECT_EQ(rd(SCB_ICSR) & (ICSR_PENDSTSET | ICSR_PENDSVSET), ICSR_PENDSVSET);
    EXPECT_EQ(rd(SCB_ICSR) >> 12 & 0x3FF, kPendSv) << "USART1 is pending but disabled";
    wr(SCB_ICSR, ICSR_PENDSVCLR);
    EXPECT_EQ(rd(SCB_ICSR) >> 12 & 0x3FF, 0u);
}

// Inside nested handlers ICSR names the innermost one and clears RETTOBASE.
TEST_F(PriorityTest, IcsrShowsTheActiveExceptionInNestedHandlers) {
    static uint32_t outer = 0, inner = 0;
    set_priority(44, 0x40);
    enable_irq(kTim2);
    enable_irq(kUsart1);
    pend_irq(kTim2);
    handlers().on_entry = [](unsigned exc) {
        if (exc == 44) {
            outer = fw_read(SCB_ICSR);
            fw_pend(53);
            (void)fw_read(ScratchRegister::kPoll);
        } else {
            inner = fw_read(SCB_ICSR);
        }
    };
    start([] {});
    run_for(20 * kUs);
    EXPECT_EQ(outer & 0x1FF, 44u);
    EXPECT_TRUE(outer & (1u << 11)) << "RETTOBASE: the only active exception";
    EXPECT_EQ(inner & 0x1FF, 53u);
    EXPECT_FALSE(inner & (1u << 11)) << "a preempted handler is active below it";
}

// What the model does not have stops the run and says what it was.
struct UnmodelledCase {
    const char *name;
    uint32_t addr, value;
    bool write;
    const char *message;
};
void PrintTo(const UnmodelledCase &c, std::ostream *os) { *os << c.name; }

const UnmodelledCase kUnmodelled[] = {
    {"SystemResetRequest", SCB_AIRCR, kVectKey | 1u << 2, true, "SYSRESETREQ"},
    {"NmiPend", SCB_ICSR, 1u << 31, true, "NMI is not modelled"},
    {"Shcsr", 0xE000ED24, 1u << 16, true, "SCB\\+0x024"},
    {"Vtor", 0xE000ED08, 0x08000000, true, "SCB\\+0x008"},
    {"Cfsr", 0xE000ED28, 0, false, "SCB\\+0x028"},
};

class Unmodelled : public ::testing::TestWithParam<UnmodelledCase> {};

TEST_P(Unmodelled, StopsTheRunWithAClearMessage) {
    const UnmodelledCase &c = GetParam();
    EXPECT_DEATH(c.write ? wr(c.addr, c.value) : (void)rd(c.addr), c.message);
}

INSTANTIATE_TEST_SUITE_P(Scb, Unmodelled, ::testing::ValuesIn(kUnmodelled),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::test
