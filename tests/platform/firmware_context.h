// Runs platform calls on the firmware's context instead of the test thread.
// There every register access takes virtual time and lets due events run and
// pending interrupts be taken, so a call that spins on a hardware flag (an
// oscillator's ready bit, a USART's TXE) finishes, and handlers the test
// defines (extern "C" usart3_isr and friends) are entered as on the chip.
// The Cpu starts once per process; each test case runs in its own.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <wait_hint.h>

#include "core/machine.h"

namespace sim::test {

namespace detail {
// Handed over under the Cpu's strict hand-over: only one side runs at a time.
inline std::function<void()> job;
inline bool job_done = false;

inline int job_entry() {
    for (;;) {
        if (job) {
            job();
            job = nullptr;
            job_done = true;
        }
        wait_hint();
    }
}
}  // namespace detail

// Runs fn on the firmware's context and lets virtual time run until it has
// returned, at most `limit`; returns whether it did.
inline bool run_on_firmware(std::function<void()> fn, Time limit) {
    Machine &m = machine();
    if (!m.cpu.started()) m.cpu.start(detail::job_entry);
    detail::job = std::move(fn);
    detail::job_done = false;
    const Time end = m.sched.now() + limit;
    while (!detail::job_done && m.sched.now() < end) m.cpu.run_until(std::min(end, m.sched.now() + 10 * kUs));
    return detail::job_done;
}

// Lets virtual time run with the firmware idle (after run_on_firmware).
inline void firmware_idle_for(Time d) { machine().cpu.run_until(machine().sched.now() + d); }

}  // namespace sim::test
