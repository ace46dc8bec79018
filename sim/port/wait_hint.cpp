// The wait hint in the simulator; mirrors platform/target/wait_hint.cpp.
// Where the chip spends a nop, the simulated CPU lets virtual time run on to
// the next event when a whole pass of the loop did nothing.

#include <wait_hint.h>

#include "core/machine.h"

void wait_hint(void) { sim::machine().cpu.hint(); }
