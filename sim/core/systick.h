// SysTick timer (PM0056 4.5): 24-bit down counter clocked from HCLK or HCLK/8
// (CLKSOURCE). Counting from 1 to 0 sets COUNTFLAG and, with TICKINT, pends the
// SysTick exception; the tick after reaching 0 loads RVR, so the period is
// RVR + 1 ticks. With RVR = 0 the counter stays at 0 and never counts 1 -> 0
// again, until RVR is given another value. CALIB is read-only; reserved bits
// read as zero and ignore writes (warnings, systick.cpp's table).
#pragma once
#include <cstdint>

#include "core/bus.h"
#include "core/misuse.h"
#include "core/scheduler.h"

namespace sim {

class SysTick : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000E010, kSize = 0x10;
    SysTick();
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Counter clock in Hz as programmed (0 while disabled).
    uint32_t clock_hz() const;
    uint64_t wraps() const { return wraps_; }

private:
    bool counting() const;
    void schedule();
    void on_zero();
    uint32_t current() const;
    uint64_t ticks_since_load() const;
    Time ticks_to_ns(uint64_t ticks) const;

    uint32_t csr_ = 0, rvr_ = 0;
    uint32_t cvr_ = 0;        // counter value at loaded_at_ (0: reloads on the next tick)
    Time loaded_at_ = 0;
    bool countflag_ = false;
    Scheduler::EventId zero_{};
    uint64_t wraps_ = 0;
    Misuse misuse_;
};

}  // namespace sim
