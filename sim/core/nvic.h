// Nested vectored interrupt controller (PM0056 4.3) at one priority level:
// enable, pending and active bits for the 68 IRQs, plus the SysTick exception.
// Peripheral interrupt lines are levels: a rising line sets the pending bit, and
// a line still high when its handler returns pends it again.
#pragma once
#include <bitset>
#include <cstdint>

#include "core/bus.h"

namespace sim {

class Nvic : public Peripheral {
public:
    static constexpr unsigned kIrqs = 68;
    static constexpr unsigned kSysTick = 15;  // exception number
    static constexpr uint32_t kBase = 0xE000E100, kSize = 0x3F0;

    Nvic() : Peripheral("NVIC") {}
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Peripheral side.
    void set_line(unsigned irq, bool level);
    void pend_exception(unsigned exc);  // 15 for SysTick, 16 + n for IRQ n

    // CPU side: the lowest-numbered pending and enabled exception, or 0.
    unsigned next() const;
    void activate(unsigned exc);
    void deactivate(unsigned exc);

    bool enabled(unsigned irq) const { return enabled_[irq]; }
    bool pending_irq(unsigned irq) const { return pending_[irq]; }
    uint64_t pend_count() const { return pend_count_; }

private:
    std::bitset<kIrqs> enabled_, pending_, active_, line_;
    bool systick_pending_ = false, systick_active_ = false;
    uint8_t priority_[kIrqs] = {};
    uint64_t pend_count_ = 0;
};

}  // namespace sim
