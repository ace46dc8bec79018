// The idle skip's verify mode against models that break its contract
// (core/idle.h): each planted model changes what the firmware reads without
// saying so. Without verify mode the skip hides the change (the firmware sees
// it late); with it the run stops and names the skip. A model that keeps the
// contract runs through verify mode and is seen at the same time as with
// the skip.
#include <wait_hint.h>

#include <ostream>
#include <string>

#include "core/idle.h"
#include "core_fixture.h"

namespace sim::test {
namespace {

// A status register at an address the F103 leaves empty, and a command
// register next to it. What the status reads depends on the planted fault.
enum class Fault {
    None,                 // a flag set by an event that says it changed something
    WriteSaidUnchanged,   // each command write counts the status up, and says it changed nothing
    ChangeWithoutEvent,   // the status rises at kChange, computed at the read, with no event
    EventSaidUnchanged,   // an event sets the status and says it left everything as it was
};

constexpr uint32_t kStatus = 0x50001000, kCommand = kStatus + 4;
// The firmware waits for the status to reach kReady; the event rows and the
// rising status make it so at kChange, the counting writes by the third pass.
constexpr uint32_t kReady = 3;
constexpr Time kChange = 20 * kUs;

class Planted : public Peripheral {
public:
    Planted() : Peripheral("planted") {}
    uint32_t read(uint32_t off, unsigned) override {
        if (off) return 0;
        if (fault == Fault::ChangeWithoutEvent) return machine().sched.now() >= kChange ? kReady : 0;
        return status;
    }
    // The command changes nothing, and says so, but in the counting row,
    // where it does change the status and says the same.
    void write(uint32_t off, unsigned, uint32_t) override {
        if (off == 4 && fault == Fault::WriteSaidUnchanged) ++status;
        idle::unchanged_write();
    }
    Fault fault = Fault::None;
    uint32_t status = 0;
};

Planted &planted() {
    static Planted *p = [] {
        auto *m = new Planted;
        machine().bus.map(kStatus, 8, *m);
        return m;
    }();
    return *p;
}

Time seen_at = 0;

// The firmware's side: a main loop that polls the status with a wait hint
// per pass (writing the command each pass), or a bare poll of it.
void hinted_loop() {
    for (;;) {
        fw_write(kCommand, 1);
        if (fw_read(kStatus) >= kReady) break;
        wait_hint();
    }
    seen_at = fw_now();
}
void bare_poll() {
    while (fw_read(kStatus) < kReady) {
    }
    seen_at = fw_now();
}

struct Row {
    const char *name;
    Fault fault;
    void (*body)();
};

std::ostream &operator<<(std::ostream &os, const Row &r) { return os << r.name; }

class IdleVerify : public FirmwareTest, public ::testing::WithParamInterface<Row> {
protected:
    // The board of the row: its model, the change at kChange where an event
    // makes it, and an unrelated event much later, which the skip would jump to.
    void plant() {
        Planted &p = planted();
        p.fault = GetParam().fault;
        if (p.fault == Fault::None || p.fault == Fault::EventSaidUnchanged)
            machine().sched.at(kChange, [&p] {
                p.status = kReady;
                if (p.fault == Fault::EventSaidUnchanged) idle::unchanged_event();
            });
        machine().sched.at(1 * kMs, [] {});
    }
};

TEST_P(IdleVerify, CatchesAModelThatUnderReportsAChange) {
    const Row &row = GetParam();
    if (row.fault == Fault::None) {
        // Verify mode steps through the time and finds nothing: the change is
        // seen at the first access after it, as the skip sees it.
        machine().cpu.verify_idle_skip(true);
        plant();
        start(row.body);
        run_for(2 * kMs);
        EXPECT_GE(seen_at, kChange);
        EXPECT_LT(seen_at, kChange + 2 * kUs);
        return;
    }
    EXPECT_DEATH(
        {
            machine().cpu.verify_idle_skip(true);
            plant();
            start(row.body);
            run_for(2 * kMs);
        },
        "idle skip: .*without saying so");
    // The same run with the skip: nothing stops it, and the firmware sees the
    // change only when the clock has jumped far past it.
    plant();
    start(row.body);
    run_for(2 * kMs);
    EXPECT_GT(seen_at, kChange + 100 * kUs) << "the planted fault did not mislead the skip";
}

INSTANTIATE_TEST_SUITE_P(Models, IdleVerify,
                         ::testing::Values(Row{"CorrectModel", Fault::None, hinted_loop},
                                           Row{"CorrectModelPolled", Fault::None, bare_poll},
                                           Row{"WriteSaidUnchanged", Fault::WriteSaidUnchanged, hinted_loop},
                                           Row{"ChangeWithoutEvent", Fault::ChangeWithoutEvent, bare_poll},
                                           Row{"ChangeWithoutEventHinted", Fault::ChangeWithoutEvent, hinted_loop},
                                           Row{"EventSaidUnchanged", Fault::EventSaidUnchanged, hinted_loop}),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sim::test
