// The virtual clock and event queue on their own.
#include <gtest/gtest.h>

#include <string>

#include "core/scheduler.h"

namespace sim::test {
namespace {

// Runs every event at its own time, as the CPU's preemption points do.
void run_all(Scheduler &s) {
    Time t;
    while (s.next_time(t)) {
        s.advance_to(t);
        s.run_due();
    }
}

TEST(Scheduler, EventsAtTheSameTimeRunInTheOrderTheyWereScheduled) {
    Scheduler s;
    std::string order;
    s.at(20, [&] { order += "c"; });
    s.at(10, [&] { order += "a"; });
    s.at(20, [&] { order += "d"; });
    s.at(10, [&] { order += "b"; });
    s.at(20, [&] { order += "e"; });
    run_all(s);
    EXPECT_EQ(order, "abcde");
}

TEST(Scheduler, EventsAddedByEventsRunAtTheirTimeAfterThoseAlreadyDue) {
    Scheduler s;
    std::string order;
    Time at_now = 0, at_later = 0;
    s.at(100, [&] {
        order += "a";
        // Due at once: runs in this same pass, but after "b", which was queued first.
        s.at(s.now(), [&] { order += "c"; at_now = s.now(); });
        s.after(50, [&] { order += "d"; at_later = s.now(); });
    });
    s.at(100, [&] { order += "b"; });
    s.advance_to(100);
    EXPECT_EQ(s.run_due(), 3u);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(at_now, 100u);
    run_all(s);
    EXPECT_EQ(order, "abcd");
    EXPECT_EQ(at_later, 150u);
}

TEST(Scheduler, CancelledEventsNeverRunAndCancellingTwiceOrLateIsHarmless) {
    Scheduler s;
    std::string order;
    auto a = s.at(10, [&] { order += "a"; });
    auto b = s.at(10, [&] { order += "b"; });
    Scheduler::EventId c;
    c = s.at(30, [&] { order += "c"; });
    // An event that cancels a later one of the same time.
    s.at(20, [&] { s.cancel(c); order += "x"; });
    s.cancel(a);
    EXPECT_FALSE(a);
    s.cancel(a);  // already cancelled
    run_all(s);
    s.cancel(b);  // already ran
    EXPECT_EQ(order, "bx");
    Time t;
    EXPECT_FALSE(s.next_time(t));
}

TEST(Scheduler, TheClockNeverRunsBackwards) {
    Scheduler s;
    s.advance_to(1000);
    s.advance_to(400);
    EXPECT_EQ(s.now(), 1000u);
    // An event asked for in the past runs now, not before.
    Time ran_at = 0;
    auto id = s.at(300, [&] { ran_at = s.now(); });
    EXPECT_EQ(id.at, 1000u);
    Time t;
    ASSERT_TRUE(s.next_time(t));
    EXPECT_EQ(t, 1000u);
    EXPECT_EQ(s.run_due(), 1u);
    EXPECT_EQ(ran_at, 1000u);
    // Nothing runs before its time.
    s.at(1001, [] {});
    EXPECT_EQ(s.run_due(), 0u);
}

}  // namespace
}  // namespace sim::test
