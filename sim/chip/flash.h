// Embedded flash interface (RM0008 3.3.3): for now only FLASH_ACR, the access
// control register with the wait states, half-cycle access and prefetch buffer.
// The programming registers (KEYR, SR, CR, AR, ...) stop the run as
// unmodelled until flash programming is modelled.
#pragma once
#include <cstdint>

#include "chip/register_model.h"

namespace sim {

class Flash : public RegisterModel {
public:
    static constexpr uint32_t kBase = 0x40022000, kSize = 0x400;

    Flash() : RegisterModel("FLASH") {}

    // LATENCY as programmed: wait states of each flash read.
    unsigned latency() const { return acr_ & 0x7; }
    uint32_t acr() const { return acr_; }

    // Wait states a SYSCLK needs (RM0008 3.3.3: 0 up to 24 MHz, 1 up to
    // 48 MHz, 2 up to 72 MHz).
    static unsigned wait_states_for(uint32_t sysclk_hz);

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    uint32_t acr_ = 0x30;  // reset: PRFTBE and PRFTBS set, zero wait states
};

}  // namespace sim
