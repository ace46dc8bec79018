// Base of the chip's register models: turns byte, half-word and word bus
// accesses into accesses of whole 32-bit registers. A narrow write reaches the
// register with only its byte lanes in `mask`; each model decides what the
// other lanes mean (kept for plain registers, "no effect" for write-to-act
// registers such as GPIO_BSRR). A narrow read returns the lanes of the word.
//
// Each model keeps its misuse rules in one table (core/misuse.h): a model
// declares `static std::span<const MisuseRule> misuse_rules();` and a member
// `Misuse misuse_{name(), misuse_rules()};`, and defines the table beside its
// registers.
#pragma once
#include <cstdint>
#include <string>

#include "core/bus.h"
#include "core/log.h"
#include "core/misuse.h"

namespace sim {

class RegisterModel : public Peripheral {
public:
    using Peripheral::Peripheral;

    uint32_t read(uint32_t offset, unsigned size) final {
        check(offset, size, false);
        const unsigned shift = 8 * (offset & 3);
        const uint32_t word = read_word(offset & ~3u);
        return size == 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1);
    }

    void write(uint32_t offset, unsigned size, uint32_t value) final {
        check(offset, size, true);
        const unsigned shift = 8 * (offset & 3);
        const uint32_t lanes = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
        write_word(offset & ~3u, (value << shift) & lanes, lanes);
    }

protected:
    // offset is word aligned; for writes, value holds the written lanes in place
    // and is 0 outside `mask`.
    virtual uint32_t read_word(uint32_t offset) = 0;
    virtual void write_word(uint32_t offset, uint32_t value, uint32_t mask) = 0;

    // A plain read/write register: the written lanes replace the old ones.
    static uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }
    // "write to +0x0c", for messages about a register write.
    static std::string reg_write(uint32_t off) { return strprintf("write to +0x%02x", off); }

    // A peripheral whose clock is off in RCC ignores writes to its registers
    // (RM0008 7.3: its bus interface is not clocked): a model calls this for
    // such a write, and ignores it. Counts the write and reports it through
    // the model's Warn rule `rule`; `what` says which write ("write to
    // +0x0c"), `gate` the enable bit that is off ("ADC1EN is off in
    // RCC_APB2ENR").
    void ignore_unclocked(const Misuse &misuse, unsigned rule, const std::string &what, uint32_t value,
                          const std::string &gate) {
        ++ignored_writes_;
        misuse(rule, "%s: %s of 0x%08x ignored: %s", name().c_str(), what.c_str(), value, gate.c_str());
    }

public:
    // Writes ignored because the peripheral's clock was off.
    uint64_t ignored_writes() const { return ignored_writes_; }

private:
    uint64_t ignored_writes_ = 0;

private:
    void check(uint32_t offset, unsigned size, bool write) const {
        if ((size != 1 && size != 2 && size != 4) || offset % size) unmodelled(offset, write);
    }
};

}  // namespace sim
