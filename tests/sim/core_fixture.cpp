/*
 * Runs a test's function on the simulated CPU and logs the exceptions taken. `start` stores the
 * function for `entry`, which the CPU calls without arguments. The vector handlers pass their
 * exception number to `handle`, which appends to the one shared log.
 */
#include "core_fixture.h"

#include <libopencm3/cm3/common.h>

namespace sim::test {

ScratchRegister &scratch() {
    // Created and mapped once, then never deleted, so the reference given to the bus stays valid.
    static ScratchRegister *r = [] {
        auto *p = new ScratchRegister;
        machine().bus.map(ScratchRegister::kAddr, 8, *p);
        return p;
    }();
    return *r;
}

HandlerLog &handlers() {
    static HandlerLog log;
    return log;
}

unsigned HandlerLog::entries(unsigned exc) const {
    const std::string tag = "+" + std::to_string(exc);
    unsigned n = 0;
    // Whole tags are compared, so exception 4 does not count "+45".
    for (const std::string &e : events) n += e == tag;
    return n;
}

std::string HandlerLog::joined() const {
    std::string out;
    for (const std::string &e : events) out += (out.empty() ? "" : " ") + e;
    return out;
}

uint32_t fw_read(uint32_t addr) { return MMIO32(addr); }
void fw_write(uint32_t addr, uint32_t value) { MMIO32(addr) = value; }
Time fw_now() { return machine().sched.now(); }

namespace {

void (*g_body)() = nullptr;

int entry() {
    g_body();
    // Keeps `entry` from returning once the body has.
    for (;;) (void)fw_read(ScratchRegister::kPoll);
}

void handle(unsigned exc) {
    HandlerLog &log = handlers();
    log.events.push_back("+" + std::to_string(exc));
    // Runs between the two log entries, so events it adds for IRQ 29 land between "+45" and "-45".
    if (log.on_entry) log.on_entry(exc);
    log.events.push_back("-" + std::to_string(exc));
}

}  // namespace

void FirmwareTest::start(void (*body)()) {
    // Maps the register before `entry` can poll it.
    scratch();
    g_body = body;
    machine().cpu.start(entry);
}

}  // namespace sim::test

// The handlers the CPU finds by their vector names.
extern "C" {
void pend_sv_handler(void) { sim::test::handle(sim::test::kPendSv); }
void sys_tick_handler(void) { sim::test::handle(sim::test::kSysTick); }
void tim2_isr(void) { sim::test::handle(sim::test::exc_of(sim::test::kTim2)); }
void tim3_isr(void) { sim::test::handle(sim::test::exc_of(sim::test::kTim3)); }
void tim4_isr(void) { sim::test::handle(sim::test::exc_of(sim::test::kTim4)); }
void spi1_isr(void) { sim::test::handle(sim::test::exc_of(sim::test::kSpi1)); }
void usart1_isr(void) { sim::test::handle(sim::test::exc_of(sim::test::kUsart1)); }
}
