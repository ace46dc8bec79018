// The exclusive monitor on its own (PM0056 3.4.8): which store-exclusives
// succeed after which loads, exceptions and clears.
#include <gtest/gtest.h>

#include <vector>

#include "core/exclusive_monitor.h"

namespace sim::test {
namespace {

// Plays short scripts of operations on a fresh monitor, one script per named case. The loop passes
// each load and store its address and an exception count, and compares the store's result with the
// script. In these cases a store succeeds only while the monitor is open and both values match the
// latest load: a load at count 7 followed by a store at count 8 fails. The loop also checks the
// open state after each load and store, so a failed store must close the monitor as well.
struct Op {
    enum Kind { Load, Store, Clear } kind;
    uintptr_t addr = 0;
    uint64_t exceptions = 0;
    bool succeeds = false;  // for a Store
};

struct Case {
    const char *name;
    std::vector<Op> ops;
};

const Case kCases[] = {
    {"store_after_load", {{Op::Load, 0x100, 3}, {Op::Store, 0x100, 3, true}}},
    {"store_without_load", {{Op::Store, 0x100, 0, false}}},
    {"second_store_needs_a_new_load",
     {{Op::Load, 0x100, 0}, {Op::Store, 0x100, 0, true}, {Op::Store, 0x100, 0, false}}},
    {"failed_store_closes_too",
     {{Op::Load, 0x100, 0}, {Op::Store, 0x104, 0, false}, {Op::Store, 0x100, 0, false}}},
    {"exception_since_the_load", {{Op::Load, 0x100, 7}, {Op::Store, 0x100, 8, false}}},
    {"later_load_moves_the_monitor",
     {{Op::Load, 0x100, 0}, {Op::Load, 0x200, 0}, {Op::Store, 0x100, 0, false}}},
    {"load_after_an_exception_opens_it_again",
     {{Op::Load, 0x100, 1}, {Op::Store, 0x100, 2, false}, {Op::Load, 0x100, 2}, {Op::Store, 0x100, 2, true}}},
    {"clear_closes_it", {{Op::Load, 0x100, 0}, {Op::Clear}, {Op::Store, 0x100, 0, false}}},
};

class ExclusiveMonitorCases : public ::testing::TestWithParam<Case> {};

TEST_P(ExclusiveMonitorCases, StoresSucceedOnlyOnAnOpenMonitor) {
    ExclusiveMonitor m;
    size_t i = 0;
    for (const Op &op : GetParam().ops) {
        switch (op.kind) {
        case Op::Load:
            m.load(op.addr, op.exceptions);
            EXPECT_TRUE(m.open()) << "op " << i;
            break;
        case Op::Store:
            EXPECT_EQ(m.store(op.addr, op.exceptions), op.succeeds) << "op " << i;
            // Checked whatever the store returned, which covers the mismatched-address case too.
            EXPECT_FALSE(m.open()) << "op " << i << ": a store-exclusive closes the monitor";
            break;
        case Op::Clear: m.clear(); break;
        }
        ++i;
    }
}

// GoogleTest accepts only unique names made of letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(ExclusiveMonitor, ExclusiveMonitorCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::test
