// Alternate-function I/O (RM0008 9.4): event output, the remap register, the
// EXTI line selectors and the second remap register. Like a GPIO port, its
// registers need their clock (AFIOEN in RCC_APB2ENR): without it reads return
// 0 and writes are ignored, each ignored write counted, the first a warning.
#pragma once
#include <cstdint>

#include "chip/register_model.h"

namespace sim {

class Rcc;

class Afio : public RegisterModel {
public:
    static constexpr uint32_t kBase = 0x40010000, kSize = 0x400;

    explicit Afio(Rcc &rcc);

    // MAPR as last written, SWJ_CFG included (the register itself reads it as 0).
    uint32_t mapr() const { return mapr_; }
    uint32_t mapr2() const { return mapr2_; }
    uint32_t evcr() const { return evcr_; }
    // EXTICR1..4 for n = 1..4: the port (0 = A) of each EXTI line, 4 bits per line.
    uint32_t exticr(unsigned n) const;

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

private:
    void reset();

    Rcc &rcc_;
    uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
    uint32_t exticr_[4] = {};
        static std::span<const MisuseRule> misuse_rules();  // the model's misuse table
    Misuse misuse_{name(), misuse_rules()};
};

}  // namespace sim
