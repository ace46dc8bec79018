// The device electronic signature (RM0008 30): values the factory programs
// into system memory, which the firmware reads and cannot change.
//  - Flash size register, 0x1FFFF7E0, 16 bits: the main flash in KiB, 256
//    for this board's STM32F103xC. Libraries read it at every flash unlock,
//    erase and program, some as a word: bits 31:16 of that word are reserved
//    and read 0xFFFF here.
//  - Unique device ID, 0x1FFFF7E8..0x1FFFF7F3, 96 bits: readable by bytes,
//    half-words and words.
// The six bytes between the two (0x1FFFF7E2..0x1FFFF7E7) are reserved.
// Misuse, all tolerated (device_signature.cpp's table): a write is ignored
// (the signature is read-only memory); an access of the reserved bytes alone
// reads 0xFF each.
#pragma once
#include <array>
#include <cstdint>

#include "core/bus.h"
#include "core/misuse.h"

namespace sim {

class DeviceSignature : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x1FFFF7E0, kSize = 0x14;
    static constexpr uint32_t kUniqueIdAddr = 0x1FFFF7E8;
    static constexpr uint16_t kFlashKib = 256;
    // The ID's bytes in address order, byte 0 at 0x1FFFF7E8.
    using UniqueId = std::array<uint8_t, 12>;
    // Wafer position, wafer and lot number, as a part of this board might carry.
    static constexpr UniqueId kBuiltId = {0x37, 0x06, 0x8B, 0x05, 0x31, 0x35, 0x4E, 0x36, 0x43, 0x36, 0x21, 0x57};

    DeviceSignature();
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    const UniqueId &unique_id() const { return id_; }
    void set_unique_id(const UniqueId &id) { id_ = id; }

private:
    uint8_t byte(uint32_t offset) const;

    UniqueId id_ = kBuiltId;
    Misuse misuse_;
};

}  // namespace sim
