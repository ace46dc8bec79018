#include "chip/device_signature.h"

#include <iterator>

namespace sim {

namespace {
constexpr uint32_t kIdOffset = DeviceSignature::kUniqueIdAddr - DeviceSignature::kBase;

// Misuse of the signature: the chip tolerates both.
enum : unsigned { kWrite, kReserved, kRuleCount };
constexpr MisuseRule kRules[] = {
    {MisuseRule::Warn, "the signature is read-only: a write is ignored"},
    {MisuseRule::Warn, "the bytes between the flash size and the unique ID are reserved"},
};
static_assert(std::size(kRules) == kRuleCount);
}  // namespace

DeviceSignature::DeviceSignature() : Peripheral("signature"), misuse_("signature", kRules) {}

uint8_t DeviceSignature::byte(uint32_t off) const {
    if (off < 2) return uint8_t(kFlashKib >> (8 * off));
    if (off < kIdOffset) return 0xFF;
    return id_[off - kIdOffset];
}

uint32_t DeviceSignature::read(uint32_t off, unsigned size) {
    if ((size != 1 && size != 2 && size != 4) || off % size || off + size > kSize) unmodelled(off, false);
    // A word read of the flash size takes the reserved half along: that is
    // how the register is commonly read, and no misuse.
    if (off != 0 && off + size > 2 && off < kIdOffset)
        misuse_(kReserved, "signature: %u-bit read at 0x%08x, reserved bytes between the flash size and the unique ID",
                size * 8, kBase + off);
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(byte(off + i)) << (8 * i);
    return v;
}

void DeviceSignature::write(uint32_t off, unsigned size, uint32_t value) {
    misuse_(kWrite, "signature: %u-bit write of 0x%x to 0x%08x, factory-programmed read-only memory: ignored", size * 8,
            value, kBase + off);
}

}  // namespace sim
