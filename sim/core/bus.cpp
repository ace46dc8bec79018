/*
 * Finds the model behind an address and forwards reads and writes with a base-relative offset.
 * Lookup tries a page table filled by map, then the range last found by scanning, then a full
 * scan. Ranges never overlap, so all three agree.
 */
#include "core/bus.h"

#include "core/log.h"

namespace sim {

void Peripheral::unmodelled(uint32_t offset, bool write) const {
    fatal("%s of unmodelled register %s+0x%03x", write ? "write" : "read", name_.c_str(), offset);
}

void Bus::map(uint32_t base, uint32_t size, Peripheral &p) {
    // Ranges are half-open, so two that merely touch do not clash.
    for (const Range &r : ranges_)
        if (base < r.base + r.size && r.base < base + size)
            fatal("bus: %s at 0x%08x overlaps %s", p.name().c_str(), base, r.p->name().c_str());
    ranges_.push_back({base, size, &p});
    const uint32_t page = uint32_t(1) << kPageShift;
    // ranges_.size() is now this range's index + 1 and must fit a byte. Base 0x40005C00 with size
    // 0x400 marks page 23 alone; ranges failing this test are left to the scan.
    if (base >= kPageBase && base - kPageBase + uint64_t(size) <= uint64_t(kPages) << kPageShift && base % page == 0 &&
        size % page == 0 && ranges_.size() < 256)
        for (uint32_t a = base; a - base < size; a += page)
            page_[(a - kPageBase) >> kPageShift] = uint8_t(ranges_.size());
}

Peripheral *Bus::find(uint32_t addr, uint32_t *offset) const {
    // Addresses below the region wrap to large values, so one comparison checks both ends.
    if (addr - kPageBase < (uint32_t(kPages) << kPageShift))
        if (const unsigned n = page_[(addr - kPageBase) >> kPageShift]) {
            const Range &r = ranges_[n - 1];
            if (offset) *offset = addr - r.base;
            return r.p;
        }
    if (last_ < ranges_.size()) {
        const Range &r = ranges_[last_];
        if (addr - r.base < r.size) {
            if (offset) *offset = addr - r.base;
            return r.p;
        }
    }
    for (size_t i = 0; i < ranges_.size(); ++i) {
        const Range &r = ranges_[i];
        if (addr - r.base < r.size) {
            if (offset) *offset = addr - r.base;
            last_ = i;
            return r.p;
        }
    }
    // The offset stays unset here, so callers must check for null first.
    return nullptr;
}

uint32_t Bus::read(uint32_t addr, unsigned size) {
    uint32_t off;
    Peripheral *p = find(addr, &off);
    if (!p) fatal("read%u of unmodelled address 0x%08x", size * 8, addr);
    return p->read(off, size);
}

void Bus::write(uint32_t addr, unsigned size, uint32_t value) {
    uint32_t off;
    Peripheral *p = find(addr, &off);
    if (!p) fatal("write%u of 0x%x to unmodelled address 0x%08x", size * 8, value, addr);
    p->write(off, size, value);
}

}  // namespace sim
