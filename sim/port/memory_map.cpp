#include "port/memory_map.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Linker-defined bounds of the executable's writable data (GNU ld, i386).
extern "C" char __data_start[], _end[];
extern "C" char __ehdr_start[] __attribute__((weak));  // the ELF header, where the image maps it

namespace sim {

namespace {

constexpr uint32_t kPage = 4096;

struct Range {
    uint32_t base, size;
    const char *what;
};

// RM0008 3.3 memory map: everything the bus routes to a model. The chip's
// SRAM (0x20000000) is not routed: firmware RAM is the host's static data;
// nor is system memory (the sanitizers' shadow may lie there).
constexpr Range kChipRanges[] = {
    {0x08000000, 0x00040000, "main flash"},
    {0x40000000, 0x00030000, "peripherals"},
    {0xE0000000, 0x00100000, "core private peripherals"},
};

bool reserved = false;
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 0x00040000;
bool image_page[kFlashSize / kPage];

// Before the C++ constructors of the program (priority 101 runs first), so
// before anything of ours allocates.
__attribute__((constructor(101))) void reserve_at_start() { reserve_chip_address_ranges(); }

}  // namespace

void reserve_chip_address_ranges() {
    if (reserved) return;
    reserved = true;
    for (const Range &r : kChipRanges) {
        for (uint32_t a = r.base; a - r.base < r.size; a += kPage) {
            void *p = mmap(reinterpret_cast<void *>(uintptr_t(a)), kPage, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == MAP_FAILED) {
                // The program image itself may sit in the flash range (the
                // calibration block is linked at its chip address); anything
                // else there would be a host allocation at a chip address.
                const bool image = a - kFlashBase < kFlashSize && uintptr_t(a) < uintptr_t(_end) && errno == EEXIST;
                if (image) {
                    // The page with the ELF headers is the loader's, not flash data.
                    const uintptr_t ehdr = reinterpret_cast<uintptr_t>(__ehdr_start);
                    const bool data = !(ehdr >= a && ehdr - a < kPage);
                    // Flash data is programmed by the flash controller model,
                    // which writes these pages (the firmware only reads them).
                    if (data && mprotect(reinterpret_cast<void *>(uintptr_t(a)), kPage, PROT_READ | PROT_WRITE) != 0) {
                        std::fprintf(stderr, "sim: cannot make the image's flash page at 0x%08x writable\n", a);
                        std::abort();
                    }
                    image_page[(a - kFlashBase) / kPage] = data;
                    continue;
                }
                std::fprintf(stderr, "sim: cannot reserve the chip's %s at 0x%08x: %s\n", r.what, a,
                             errno == EEXIST ? "already taken by the host process" : "mmap failed");
                std::abort();
            }
            if (uintptr_t(p) != a) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
                std::fprintf(stderr, "sim: cannot reserve the chip's %s at 0x%08x\n", r.what, a);
                std::abort();
            }
        }
    }
}

bool is_image_flash_page(uint32_t addr) {
    reserve_chip_address_ranges();
    return addr - kFlashBase < kFlashSize && image_page[(addr - kFlashBase) / kPage];
}

bool is_image_flash(uint32_t addr, uint32_t size) {
    if (size == 0 || addr - kFlashBase >= kFlashSize || size > kFlashSize - (addr - kFlashBase)) return false;
    for (uint32_t a = addr / kPage * kPage; a < addr + size; a += kPage)
        if (!is_image_flash_page(a)) return false;
    return true;
}

bool is_firmware_ram(uint32_t addr, uint32_t size) {
    const uintptr_t lo = reinterpret_cast<uintptr_t>(__data_start), hi = reinterpret_cast<uintptr_t>(_end);
    return addr >= lo && size <= hi - lo && addr - lo <= hi - lo - size;
}

}  // namespace sim
