// The idle skip, and what a model owes it.
//
// The firmware's main loop polls: it reads status registers and flags, and
// calls the wait hint once a pass. Stepping such a loop access by access
// through a millisecond costs thousands of accesses that change nothing, so
// the CPU lets virtual time jump instead (Cpu::after_read, Cpu::hint):
//  - after kPollReads reads in a row of one register returning one value, with
//    no activity in between, to the last access before the next event;
//  - after a whole pass between two wait hints with no activity in it, to the
//    next event, and on from event to event while the events that run there
//    are no activity either.
// A skip is sound only when the firmware, stepped through the skipped time,
// would have seen nothing change: every read returns what it returned in the
// idle pass, no exception is taken, no write changes anything. Everything the
// firmware can see changes only through activity, so the CPU counts activity:
//  - a register write, unless its model says that it left everything the
//    firmware can see as it was (unchanged_write());
//  - an event that runs, unless it says the same (unchanged_event());
//  - an exception taken.
// Reads are never activity. So a model keeps this contract:
//  1. A write or an event that changes anything the firmware can read (a
//     register, a flag, an interrupt line, the firmware's memory through DMA)
//     never says it is unchanged. Saying so wrongly makes the firmware miss
//     the change for as long as the skip lasts, silently.
//  2. What a register reads changes only at an event of the scheduler or at
//     an access (a read's own side effects, a write): a model whose state runs
//     on with time (a conversion, a frame) schedules an event for the first
//     moment the firmware could read something new. A register that is the
//     time itself (a counter) is computed at the access and says so
//     (timed_read()): the firmware sees it move only where it reads, and a
//     decision it takes on it must wait for an event (the counter's reload).
//  3. A model that coasts (simulates its periodic work in bulk while it
//     changes nothing the firmware can see: the ADC's sweeps of settled
//     inputs, the USB host's retries of a NAKed pipe) brings itself up to the
//     present at every access to its registers and whenever the time it skips
//     could end (an input changes, a clock changes), and keeps an event at the
//     moment its coasting ends, so that the CPU never jumps past it.
// Verify mode (Cpu::verify_idle_skip, for tests and benchmarks) checks rule 1
// and 2 at run time: the CPU makes no skip, steps through the time instead,
// and compares what the firmware sees there with the idle pass it repeats; a
// difference stops the run with the register and the times, naming the skip
// that would have hidden it.
#pragma once
#include "core/machine.h"

namespace sim::idle {

// The register write being made leaves its model, and everything the
// firmware can see, exactly as it was (a register rewritten with its own
// value, a clear flag cleared again). Called from the model's write().
inline void unchanged_write() { machine().cpu.unchanged_write(); }

// The register read being made returns the time (a free-running counter
// computed from the clock at the access, as SysTick's CVR): its value may
// differ in every pass, so verify mode compares only that the pass reads it.
// A firmware whose pass branches on it shows up by the reads that follow.
inline void timed_read() { machine().cpu.timed_read(); }

// The event running leaves everything the firmware can see as it was (a
// sweep of conversions that stored what memory already held, a NAKed IN
// token). Called from the event itself.
inline void unchanged_event() { machine().sched.ran_unchanged(); }

}  // namespace sim::idle
