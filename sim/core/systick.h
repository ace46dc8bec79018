// SysTick timer (PM0056 4.5): 24-bit down counter clocked from HCLK or HCLK/8
// (CLKSOURCE), reloading from RVR; each wrap to the reload value sets
// COUNTFLAG and, with TICKINT, pends the SysTick exception.
#pragma once
#include <cstdint>

#include "core/bus.h"
#include "core/scheduler.h"

namespace sim {

class SysTick : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000E010, kSize = 0x10;
    SysTick() : Peripheral("SysTick") {}
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Counter clock in Hz as programmed (0 while disabled).
    uint32_t clock_hz() const;
    uint64_t wraps() const { return wraps_; }

private:
    void schedule();
    void on_wrap();
    uint32_t current() const;
    Time ticks_to_ns(uint64_t ticks) const;

    uint32_t csr_ = 0, rvr_ = 0, cvr_ = 0;
    bool countflag_ = false;
    Time loaded_at_ = 0;      // time at which the counter last held cvr_
    Scheduler::EventId wrap_{};
    uint64_t wraps_ = 0;
};

}  // namespace sim
