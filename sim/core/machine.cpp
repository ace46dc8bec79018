#include "core/machine.h"

namespace sim {

Machine::Machine() {
    bus.map(SysTick::kBase, SysTick::kSize, systick);
    bus.map(Nvic::kBase, Nvic::kSize, nvic);
}

void Machine::set_clocks(const Clocks &c) {
    clocks = c;
    // A register access costs about two core cycles.
    cpu.set_access_cost((2000000000ull + c.hclk - 1) / c.hclk);
}

Machine &machine() {
    // Never destroyed: the firmware thread may still be parked when the process exits.
    static Machine *m = new Machine;
    return *m;
}

}  // namespace sim
