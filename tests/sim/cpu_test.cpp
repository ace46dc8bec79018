// The firmware's context: preemption points, the idle skip over polling and
// wait hints, and the exclusive monitor. Each test starts a small entry
// function on the CPU instead of the firmware.
#include <libopencm3/cm3/sync.h>
#include <wait_hint.h>

#include <ostream>
#include <vector>

#include "core_fixture.h"

namespace sim::test {
namespace {

Time seen_at = 0;

using CpuTest = FirmwareTest;

// A poll that sees its register change at an event: the clock skips the
// 4000 reads to it, and the read that sees the change comes at the same time
// as without the skip, the first access at or after the event.
TEST_F(CpuTest, PollingJumpsToTheNextEventButNotPastIt) {
    Time event_ran_at = 0;
    machine().sched.at(1 * kMs + 100, [&] {
        scratch().value = 1;
        event_ran_at = now();
    });
    machine().sched.at(3 * kMs, [] {});
    start([] {
        while (fw_read(ScratchRegister::kPoll) != 1) {
        }
        seen_at = fw_now();
    });
    run_for(2 * kMs);
    // Accesses fall every 250 ns from 0: the first at or after the event is at 1 ms + 250.
    EXPECT_EQ(event_ran_at, 1 * kMs + kAccess);
    EXPECT_EQ(seen_at, 1 * kMs + kAccess);
    EXPECT_LT(scratch().reads, 100u);
    EXPECT_GE(stats().jumps, 1u);
}

// Where the test side hands back control must not change what the firmware
// sees when: with deadlines scattered around the events, each change is still
// seen at the first access at or after it.
TEST_F(CpuTest, DeadlinesDoNotMoveWhenTheFirmwareSeesAnEvent) {
    static std::vector<Time> seen;
    constexpr Time kEvents[] = {10 * kUs + 1, 23 * kUs + 400, 23 * kUs + 600, 40 * kUs + 250, 61 * kUs + 999};
    for (Time e : kEvents) machine().sched.at(e, [] { ++scratch().value; });
    start([] {
        for (uint32_t last = 0;;) {
            const uint32_t v = fw_read(ScratchRegister::kPoll);
            if (v != last) seen.push_back(fw_now());
            last = v;
        }
    });
    // Deadlines 333 ns apart near the first events, then 7 us apart, then one long run.
    while (now() < 24 * kUs) run_for(333);
    while (now() < 45 * kUs) run_for(7 * kUs);
    run_for(1 * kMs);
    std::vector<Time> expected;
    for (Time e : kEvents) expected.push_back((e + kAccess - 1) / kAccess * kAccess);
    EXPECT_EQ(seen, expected);
}

TEST_F(CpuTest, PollingJumpsNoFurtherThanTheDeadline) {
    bool ran = false;
    machine().sched.at(10 * kMs, [&] { ran = true; });
    start([] {});
    run_for(1 * kMs);
    EXPECT_FALSE(ran);
    // The firmware hands back at the first access at or after the deadline.
    EXPECT_GE(now(), 1 * kMs);
    EXPECT_LE(now(), 1 * kMs + kAccess);
    run_for(20 * kMs);
    EXPECT_TRUE(ran);
}

// Two wait hints with nothing in between let the clock run to the next event.
TEST_F(CpuTest, TwoIdleWaitHintsJumpToTheNextEvent) {
    static volatile bool flag = false;
    static unsigned hints = 0;
    machine().sched.at(1 * kMs, [] { flag = true; });
    start([] {
        while (!flag) {
            ++hints;
            wait_hint();
        }
        seen_at = fw_now();
    });
    run_for(2 * kMs);
    EXPECT_TRUE(flag);
    EXPECT_EQ(seen_at, 1 * kMs);
    EXPECT_LT(hints, 10u) << "a hint without a jump costs an access; 1 ms is 4000 of them";
}

// What breaks an idle run. With no event queued a jump goes to the deadline,
// so a loop that must not jump spends the whole slice in accesses.
struct IdleCase {
    const char *name;
    void (*body)();
    bool pend_irq_between_slices;
    bool jumps;
    unsigned accesses_per_us;  // without a jump (a wait hint costs an access but is none)
};
void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

void poll_reads() {
    for (;;) (void)fw_read(ScratchRegister::kPoll);
}
// A write that changes the register breaks an idle run; one that writes the
// value the register holds (as usbd_poll rewrites CNTR) does not.
void reads_and_a_write() {
    for (uint32_t n = 1;; ++n) {
        for (int i = 0; i < 5; ++i) (void)fw_read(ScratchRegister::kPoll);
        fw_write(ScratchRegister::kOther, n);
    }
}
void reads_and_a_rewrite() {
    for (;;) {
        for (int i = 0; i < 5; ++i) (void)fw_read(ScratchRegister::kPoll);
        fw_write(ScratchRegister::kOther, 0);
    }
}
void wait_hints() {
    for (;;) wait_hint();
}
void wait_hints_and_a_write() {
    for (uint32_t n = 1;; ++n) {
        wait_hint();
        fw_write(ScratchRegister::kOther, n);
    }
}
void wait_hints_and_a_rewrite() {
    for (;;) {
        wait_hint();
        fw_write(ScratchRegister::kOther, fw_read(ScratchRegister::kOther));
    }
}

const IdleCase kIdleCases[] = {
    {"ReadsOfOneUnchangedRegister", poll_reads, false, true, 4},
    {"ReadsBrokenByAWrite", reads_and_a_write, false, false, 4},
    {"ReadsNotBrokenByARewrite", reads_and_a_rewrite, false, true, 4},
    {"ReadsBrokenByAnInterrupt", poll_reads, true, false, 4},
    {"WaitHints", wait_hints, false, true, 0},
    {"WaitHintsBrokenByAWrite", wait_hints_and_a_write, false, false, 2},
    {"WaitHintsNotBrokenByARewrite", wait_hints_and_a_rewrite, false, true, 0},
};

class IdleRun : public FirmwareTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleRun, JumpsOnlyWhenNothingHappens) {
    const IdleCase &c = GetParam();
    enable_irq(kTim2);
    start(c.body);
    const Time t0 = now();
    // 50 slices of 1 us: four accesses each, fewer than a run of polling needs.
    for (int i = 0; i < 50; ++i) {
        if (c.pend_irq_between_slices) pend_irq(kTim2);
        run_for(1 * kUs);
    }
    EXPECT_EQ(handlers().entries(exc_of(kTim2)), c.pend_irq_between_slices ? 50u : 0u);
    if (c.jumps) {
        EXPECT_GT(stats().jumps, 0u);
    } else {
        EXPECT_EQ(stats().jumps, 0u);
        EXPECT_GE(stats().accesses, (now() - t0) / kUs * c.accesses_per_us);
    }
}

INSTANTIATE_TEST_SUITE_P(Cpu, IdleRun, ::testing::ValuesIn(kIdleCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An idle loop that rewrites a register with its own value on every pass is
// skipped as fast as one without the write: one jump per event, a few
// accesses per jump. Once the same write changes the register, every pass
// counts and the loop runs access by access. Events every 100 us; the loop
// switches between the three bodies at 10 ms and 20 ms.
TEST_F(CpuTest, ARewriteKeepsAnIdleLoopIdleAndAChangeDoesNot) {
    static constexpr Time kPhase = 10 * kMs, kEvery = 100 * kUs;
    for (Time t = kEvery; t <= 3 * kPhase; t += kEvery) machine().sched.at(t, [] {});
    start([] {
        for (uint32_t n = 1;; ++n) {
            const Time t = fw_now();
            if (t >= 2 * kPhase) fw_write(ScratchRegister::kOther, n);  // a new value every pass
            else if (t >= kPhase) fw_write(ScratchRegister::kOther, 0);  // the value it holds
            wait_hint();
        }
    });
    struct Phase {
        uint64_t accesses, jumps, unchanged;
    };
    auto phase = [&] {
        const Cpu::Stats s0 = stats();
        run_for(kPhase);
        return Phase{stats().accesses - s0.accesses, stats().jumps - s0.jumps,
                     stats().unchanged_writes - s0.unchanged_writes};
    };
    const Phase hints = phase(), rewrites = phase(), changes = phase();
    constexpr uint64_t kEvents = kPhase / kEvery;
    EXPECT_GE(hints.jumps, kEvents - 1);
    EXPECT_EQ(hints.unchanged, 0u);
    EXPECT_GE(rewrites.jumps, kEvents - 1);
    EXPECT_LE(rewrites.accesses, 3 * hints.accesses + 3 * kEvents) << "hints alone: " << hints.accesses;
    EXPECT_GE(rewrites.unchanged, kEvents);
    EXPECT_EQ(changes.jumps, 0u);
    EXPECT_EQ(changes.unchanged, 0u);
    EXPECT_GE(changes.accesses, kPhase / kAccess / 2) << "a write and a hint per pass, each an access";
}

// LDREX/STREX: the store succeeds only if no exception was taken in between.
uint32_t word = 0;
uint32_t status_clean = 9, status_interrupted = 9;
std::string log_at_store;

TEST_F(CpuTest, InterruptBetweenLdrexAndStrexFailsTheStore) {
    enable_irq(kTim3);
    start([] {
        uint32_t v = __ldrex(&word);
        (void)fw_read(ScratchRegister::kPoll);  // a preemption point with nothing pending
        status_clean = __strex(v + 1, &word);

        v = __ldrex(&word);
        fw_write(irq_word(NVIC_ISPR, kTim3), irq_bit(kTim3));  // taken at the next preemption point
        status_interrupted = __strex(v + 1, &word);
        log_at_store = handlers().joined();

        // The retry a lock loop makes then succeeds.
        v = __ldrex(&word);
        if (__strex(v + 1, &word) == 0) seen_at = fw_now();
    });
    run_for(10 * kUs);
    EXPECT_EQ(status_clean, 0u);
    EXPECT_EQ(status_interrupted, 1u);
    EXPECT_EQ(log_at_store, "+45 -45");
    EXPECT_NE(seen_at, 0u);
    EXPECT_EQ(word, 2u) << "one store failed, two succeeded";
}

}  // namespace
}  // namespace sim::test
