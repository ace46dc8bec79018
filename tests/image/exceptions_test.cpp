// The image backend's exception model, time and faults, against a small
// hand-written Thumb program (exceptions.S) on the core alone: NVIC, SCB and
// SysTick, no chip models, the core clock at its reset 8 MHz.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstring>
#include <string>

#include "core/machine.h"
#include "image/engine_store_path.h"
#include "image/image_cpu.h"

using namespace sim;

namespace {

enum Scenario : uint32_t {
    kNest = 1, kTail, kPrimask, kLoop, kFault, kOverflow, kUnmapped, kUnhandled, kAlign, kExclusive, kWfi, kRamCode, kSvc, kSvcMasked, kFlashCode, kSvcPriority
};
constexpr uint32_t kScenario = 0x20000000, kLogPtr = 0x20000004, kSp0 = 0x2000000C, kLr0 = 0x20000010,
                   kSp1 = 0x20000014, kLr1 = 0x20000018, kResult = 0x2000001C, kResult2 = 0x20000020,
                   kLog = 0x20000040;

class ProgramTest : public ::testing::Test {
protected:
    void start(uint32_t scenario) {
        std::string error;
        cpu = image::use_image(EXCEPTIONS_ELF, error);
        ASSERT_NE(cpu, nullptr) << error;
        std::memcpy(cpu->ram(kScenario, 4), &scenario, 4);
        machine().cpu.start(nullptr);
    }
    void run_for(Time t) { machine().cpu.run_until(machine().sched.now() + t); }
    uint32_t word(uint32_t addr) const {
        uint32_t v;
        std::memcpy(&v, cpu->ram(addr, 4), 4);
        return v;
    }
    std::string log() const {
        const uint32_t end = word(kLogPtr);
        if (end < kLog || end > kLog + 256) return "<log pointer " + std::to_string(end) + ">";
        return std::string(reinterpret_cast<const char *>(cpu->ram(kLog, end - kLog + 1)), end - kLog);
    }

    image::ImageCpu *cpu = nullptr;
};

// IRQ1 at a higher priority preempts IRQ0's handler at its next register
// access and returns into it with EXC_RETURN "handler"; its frame lies below
// IRQ0's, under the r4 and lr that IRQ0 pushed.
TEST_F(ProgramTest, HigherPriorityNests) {
    start(kNest);
    run_for(1 * kMs);
    EXPECT_EQ(log(), "ABaTE");
    EXPECT_EQ(word(kLr0), 0xFFFFFFF9u);
    EXPECT_EQ(word(kLr1), 0xFFFFFFF1u);
    EXPECT_EQ(word(kSp1), word(kSp0) - 8 - 32);
    EXPECT_EQ(machine().nvic.active_count(), 0u);
    EXPECT_EQ(cpu->stats().tail_chains, 0u);
}

// At equal priority IRQ1 waits for IRQ0's return and is tail-chained: the
// frame stays where it is and IRQ1 returns straight to the thread.
TEST_F(ProgramTest, TailChainKeepsTheFrame) {
    start(kTail);
    run_for(1 * kMs);
    EXPECT_EQ(log(), "AaBTE");
    EXPECT_EQ(word(kLr0), 0xFFFFFFF9u);
    EXPECT_EQ(word(kLr1), 0xFFFFFFF9u);
    EXPECT_EQ(word(kSp1), word(kSp0));
    EXPECT_EQ(cpu->stats().handlers[17].count, 1u);
    EXPECT_EQ(cpu->stats().tail_chains, 1u);
}

// CPSID holds the pending IRQ0 back through register accesses; CPSIE takes it
// before the next instruction; the Cpu's PRIMASK follows the core's.
TEST_F(ProgramTest, PrimaskHoldsPendingInterruptsBack) {
    start(kPrimask);
    run_for(1 * kMs);
    EXPECT_EQ(log(), "mAauE");
    EXPECT_EQ(word(kResult), 1u);  // MRS PRIMASK inside the section
    EXPECT_EQ(machine().cpu.primask(), 0u);
}

// subs + bne: 1 + 1 cycles a turn, and the taken branch's refill of 3 (no
// flash wait states at 8 MHz): 5 cycles a turn, 2 for the last (not taken).
// Between the two counter reads also lie movw (1) and the second ldr (2),
// and the bus time of the second read (2 cycles): 5 * 1000 - 3 + 1 + 2 + 2.
TEST_F(ProgramTest, CyclesOfAKnownLoop) {
    start(kLoop);
    run_for(2 * kMs);
    EXPECT_EQ(log(), "E");
    EXPECT_EQ(word(kResult), 5000u - 3 + 1 + 2 + 2);
}

// An interrupt taken with SP realigned under STKALIGN: the handler sees an
// 8-byte aligned SP, the stacked xPSR says so, and the return undoes it.
TEST_F(ProgramTest, StackAlignmentFollowsCcr) {
    start(kAlign);
    run_for(1 * kMs);
    EXPECT_EQ(log(), "AaE");
    const uint32_t thread_sp = word(kResult);  // SP after the return, 4 mod 8
    EXPECT_EQ(thread_sp % 8, 4u);
    EXPECT_EQ(word(kSp0) % 8, 0u);
    EXPECT_EQ(word(kSp0), thread_sp - 4 - 32);
    uint32_t stacked_xpsr;
    std::memcpy(&stacked_xpsr, cpu->ram(word(kSp0) + 28, 4), 4);
    EXPECT_TRUE(stacked_xpsr & (1u << 9));
}

// The exception entry between LDREX and STREX clears the monitor: the store
// fails; without an interrupt it succeeds.
TEST_F(ProgramTest, ExceptionEntryClearsTheExclusiveMonitor) {
    start(kExclusive);
    run_for(1 * kMs);
    EXPECT_EQ(log(), "AaE");
    EXPECT_EQ(word(kResult), 1u);
    EXPECT_EQ(word(kResult2), 0u);
}

// Code in SRAM: a store into a function that has run makes the next call run
// the new instruction (the engine's translation does not outlive the store),
// and a WFI there sleeps as one in flash does.
TEST_F(ProgramTest, CodeInRamRunsAsRewrittenAndSleeps) {
    start(kRamCode);
    run_for(5 * kMs + 500 * kUs);
    EXPECT_EQ(word(kResult), 1u);
    EXPECT_EQ(word(kResult2), 2u);
    EXPECT_EQ(log(), "SwSwSwSwSw");
    EXPECT_LT(cpu->stats().instructions, 300u);
    // Where this build replaces the engine's per-store page collection, the
    // stores above went through the replacement (the library calls it).
    if (image::store_path_replaced()) {
        EXPECT_GT(cpu->stats().stores_checked, 0u);
    }
}

// WFI sleeps until SysTick's interrupt: one pass of the loop per millisecond,
// and the clock jumps over the sleep (a handful of instructions per tick).
TEST_F(ProgramTest, WfiSleepsUntilAnInterrupt) {
    start(kWfi);
    run_for(10 * kMs + 500 * kUs);
    EXPECT_EQ(log(), "SwSwSwSwSwSwSwSwSwSw");
    EXPECT_LT(cpu->stats().instructions, 400u);
}

// Code in flash that the flash controller rewrites (here the test, in its
// place) runs as rewritten from the next call on: the engine's translation
// and the decoded costs of the old instruction are dropped.
TEST_F(ProgramTest, FlashCodeRewrittenRunsAsNew) {
    start(kFlashCode);
    run_for(1 * kMs + 500 * kUs);
    ASSERT_EQ(log(), "1S1");
    uint32_t fn = 0;
    for (const auto &[addr, name] : cpu->image().functions)
        if (name == "flash_fn") fn = addr;
    ASSERT_NE(fn, 0u);
    const uint8_t movs_r0_2[2] = {0x02, 0x20};
    std::memcpy(cpu->flash(fn, 2), movs_r0_2, 2);
    machine().cpu.flash_changed(fn, 2);
    run_for(1 * kMs);
    EXPECT_EQ(log(), "1S1S2");
}

// SVC enters SVCall before the next instruction, with the return address
// after the SVC stacked (the handler reads the immediate through it).
TEST_F(ProgramTest, SvcIsTakenBeforeTheNextInstruction) {
    start(kSvc);
    run_for(1 * kMs);
    EXPECT_EQ(log(), "sVtE");
    EXPECT_EQ(word(kResult), 42u);
    EXPECT_EQ(machine().nvic.active_count(), 0u);
}

// Faults stop the run with the reason, the PC and where it is.
using ProgramDeathTest = ProgramTest;

TEST_F(ProgramDeathTest, FaultsStopTheRunWithTheirPc) {
    struct Case {
        Scenario s;
        const char *message;
    };
    const Case cases[] = {
        {kFault, "undefined instruction at pc 0x080[0-9a-f]+ \\(fault_here\\); registers: r0=0x00000055"},
        {kUnmapped, "read of 0x60000000 \\(4 bytes\\), where nothing answers at pc 0x080[0-9a-f]+ \\(unmapped_here\\)"},
        {kOverflow, "the stack leaves RAM on entry to irq0_handler: SP 0x20000010, frame at 0x1ffffff0"},
        {kUnhandled, "the handler default_handler loops on itself"},
        {kSvcMasked, "SVC that cannot be taken \\(PRIMASK set\\) escalates to HardFault"},
        {kSvcPriority, "SVC that cannot be taken \\(SVCall's priority 0x80, running at 0x40\\) escalates to HardFault"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_DEATH(
            {
                start(c.s);
                run_for(1 * kMs);
            },
            c.message);
    }
}

}  // namespace
