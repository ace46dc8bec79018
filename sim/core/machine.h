// The simulated chip's core: clock, event queue, bus, interrupt controller and
// system control block, SysTick, the firmware's execution context and its
// exclusive monitor. One per process, as the firmware's state is plain globals.
#pragma once
#include <cstdint>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/exclusive_monitor.h"
#include "core/nvic.h"
#include "core/scb.h"
#include "core/scheduler.h"
#include "core/systick.h"

namespace sim {

// Bus clocks as the RCC has them programmed (RM0008 7.2); the RCC model keeps
// them up to date and the other models read them.
struct Clocks {
    uint32_t sysclk = 8000000, hclk = 8000000, pclk1 = 8000000, pclk2 = 8000000;
    uint32_t tim_apb1 = 8000000;  // TIM2..5: PCLK1, doubled when APB1 is divided
};

struct Machine {
    Scheduler sched;
    Bus bus;
    Nvic nvic;
    Scb scb;
    SysTick systick;
    Cpu cpu;
    ExclusiveMonitor monitor;
    Clocks clocks;

    Machine();
    // Called by the RCC model whenever the clock tree changes.
    void set_clocks(const Clocks &c);
};

// Created on first use; never destroyed, as the firmware thread may still be
// parked when the process exits. Inline: called at every register access.
extern Machine *g_machine;
Machine &create_machine();
inline Machine &machine() { return __builtin_expect(g_machine != nullptr, 1) ? *g_machine : create_machine(); }

}  // namespace sim
