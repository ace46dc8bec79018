// The simulated system bus: maps address ranges to peripheral models. An access
// to an address no model implements stops the run with the address.
#pragma once
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace sim {

// A register-level model. Offsets are relative to the model's base address;
// size is 1, 2 or 4 bytes.
class Peripheral {
public:
    explicit Peripheral(std::string name) : name_(std::move(name)) {}
    virtual ~Peripheral() = default;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
    const std::string &name() const { return name_; }

protected:
    // Stops the run: the firmware touched something this model does not have.
    [[noreturn]] void unmodelled(uint32_t offset, bool write) const;

private:
    std::string name_;
};

class Bus {
public:
    void map(uint32_t base, uint32_t size, Peripheral &p);
    uint32_t read(uint32_t addr, unsigned size);
    void write(uint32_t addr, unsigned size, uint32_t value);
    // The model at addr, or null.
    Peripheral *find(uint32_t addr, uint32_t *offset = nullptr) const;

private:
    struct Range {
        uint32_t base, size;
        Peripheral *p;
    };
    std::vector<Range> ranges_;
    // The peripheral region (APB1, APB2, AHB) by 1 KiB page: each model there
    // takes whole pages, so a page names its range (index + 1; 0: none).
    static constexpr uint32_t kPageBase = 0x40000000, kPageShift = 10, kPages = 0x30000 >> kPageShift;
    uint8_t page_[kPages] = {};
    // Elsewhere the range of the last hit: accesses come in runs on one model.
    mutable size_t last_ = 0;
};

}  // namespace sim
