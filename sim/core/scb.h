// System control block (PM0056 4.4): the CPU's identity, the interrupt control
// and state register, AIRCR's priority grouping and the system handler
// priorities. The exception state itself is the NVIC's; these registers read
// and write it, and the configuration and control register (CCR) keeps its
// bits. What the simulator does not model (system reset requests, the NMI, the
// fault status and control registers, CCR's traps) stops the run with its
// name; misuse follows the table in scb.cpp.
#pragma once
#include <cstdint>

#include "core/bus.h"
#include "core/misuse.h"

namespace sim {

class Scb : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000ED00, kSize = 0x90;
    Scb();
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // CCR as written (STKALIGN decides the alignment of exception frames).
    uint32_t ccr() const { return ccr_; }
    static constexpr uint32_t kStkAlign = 1u << 9;

private:
    uint32_t icsr() const;
    void write_icsr(uint32_t value);
    void write_aircr(uint32_t value);
    void write_ccr(uint32_t offset, unsigned size, uint32_t value);

    uint32_t ccr_ = 0;  // r1p1: STKALIGN clear at reset
    Misuse misuse_;
};

}  // namespace sim
