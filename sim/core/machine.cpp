#include "core/machine.h"

#include <cstdlib>
#include <new>

namespace sim {

Machine::Machine() {
    bus.map(SysTick::kBase, SysTick::kSize, systick);
    bus.map(Nvic::kBase, Nvic::kSize, nvic);
    bus.map(Nvic::kStirAddr, 4, nvic.stir());
    bus.map(Scb::kBase, Scb::kSize, scb);
    // SIM_VERIFY_IDLE=1 runs any test or benchmark with the idle skip's
    // verify mode on (core/idle.h).
    if (const char *v = std::getenv("SIM_VERIFY_IDLE"); v && v[0] == '1' && !v[1]) cpu.verify_idle_skip(true);
}

void Machine::set_clocks(const Clocks &c) {
    clocks = c;
    // A register access costs about two core cycles.
    cpu.set_access_cost((2000000000ull + c.hclk - 1) / c.hclk);
}

Machine *g_machine = nullptr;

Machine &create_machine() {
    // The Machine's constructor maps models on the bus and may call machine()
    // itself, so the pointer is set before it runs.
    g_machine = static_cast<Machine *>(::operator new(sizeof(Machine)));
    new (g_machine) Machine;
    return *g_machine;
}

}  // namespace sim
