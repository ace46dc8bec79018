#include "chip/flash.h"

#include "core/log.h"
#include "core/machine.h"

namespace sim {

namespace {
constexpr uint32_t ACR = 0x00;
constexpr uint32_t LATENCY = 0x7, HLFCYA = 1u << 3, PRFTBE = 1u << 4, PRFTBS = 1u << 5;
}  // namespace

unsigned Flash::wait_states_for(uint32_t hz) {
    if (hz <= 24000000) return 0;
    if (hz <= 48000000) return 1;
    return 2;
}

uint32_t Flash::read_word(uint32_t off) {
    if (off != ACR) unmodelled(off, false);
    return acr_;
}

void Flash::write_word(uint32_t off, uint32_t value, uint32_t mask) {
    if (off != ACR) unmodelled(off, true);
    const uint32_t v = merge(acr_, value, mask);
    const unsigned ws = v & LATENCY;
    if (ws > 2) fatal("FLASH_ACR: LATENCY=%u is reserved (RM0008 3.3.3 allows 0, 1 or 2)", ws);
    const uint32_t sysclk = machine().clocks.sysclk;
    if (ws < wait_states_for(sysclk))
        fatal("FLASH_ACR: LATENCY=%u is too few wait states for SYSCLK %u Hz, which needs %u (RM0008 3.3.3)", ws,
              sysclk, wait_states_for(sysclk));
    // PRFTBS reports the prefetch buffer's state, which follows PRFTBE.
    acr_ = (v & (LATENCY | HLFCYA | PRFTBE)) | ((v & PRFTBE) ? PRFTBS : 0);
}

}  // namespace sim
