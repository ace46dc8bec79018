// Register access in the simulator; mirrors platform/target/include/reg_access.h.
// MMIOn(addr) yields a proxy whose reads and writes go to the peripheral models
// on the simulated bus. Every access costs virtual time and is a preemption
// point (due events run, interrupts are taken).
#pragma once
#include <stdint.h>

namespace sim {

// The bus as the firmware's context sees it (sim/core/cpu.cpp).
uint32_t bus_read(uint32_t addr, unsigned size);
void bus_write(uint32_t addr, unsigned size, uint32_t value);

template <typename T>
class Reg {
public:
    explicit constexpr Reg(uint32_t addr) : addr_(addr) {}
    constexpr Reg(const Reg &) = default;
    operator T() const { return static_cast<T>(bus_read(addr_, sizeof(T))); }
    const Reg &operator=(T v) const { bus_write(addr_, sizeof(T), v); return *this; }
    // Assigning one register to another copies the value, not the address.
    const Reg &operator=(const Reg &o) const { return *this = static_cast<T>(o); }
    const Reg &operator|=(T v) const { return *this = static_cast<T>(T(*this) | v); }
    const Reg &operator&=(T v) const { return *this = static_cast<T>(T(*this) & v); }
    const Reg &operator^=(T v) const { return *this = static_cast<T>(T(*this) ^ v); }
    // &MMIO32(x) gives the register's bus address as a pointer, as on the chip;
    // the platform layer turns such pointers back into MMIO32 accesses.
    volatile T *operator&() const { return reinterpret_cast<volatile T *>(static_cast<uintptr_t>(addr_)); }

private:
    uint32_t addr_;
};

}  // namespace sim

#define MMIO8(addr)  (::sim::Reg<uint8_t>(static_cast<uint32_t>(addr)))
#define MMIO16(addr) (::sim::Reg<uint16_t>(static_cast<uint32_t>(addr)))
#define MMIO32(addr) (::sim::Reg<uint32_t>(static_cast<uint32_t>(addr)))
