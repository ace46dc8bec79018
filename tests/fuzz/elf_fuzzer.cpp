// The image backend's ELF loader on any bytes: an input is either refused
// with a message that names the file, or loaded as an image whose vector
// table, RAM sections and symbols lie where the backend relies on them.
// The input is the file's content.
#include <cstdint>
#include <string>
#include <vector>

#include "image/elf_image.h"

using namespace sim::image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    ElfImage img;
    std::string error;
    if (!parse_elf(bytes, "input.elf", img, error)) {
        if (error.rfind("input.elf: ", 0) != 0 || error.size() <= 11) __builtin_trap();
        return 0;
    }
    if (img.flash.size() != kFlashSize) __builtin_trap();
    if (img.initial_sp < kRamBase || img.initial_sp > kRamBase + kRamSize || img.initial_sp % 4) __builtin_trap();
    const uint32_t reset = img.reset_vector & ~1u;
    if (!(img.reset_vector & 1) || reset < kFlashBase || reset + 2 > kFlashBase + kFlashSize) __builtin_trap();
    if (img.ram_used_end < kRamBase || img.ram_used_end > kRamBase + kRamSize) __builtin_trap();
    if (img.functions.size() > kMaxSymbols) __builtin_trap();
    if (img.wait_hint && !img.functions.count(img.wait_hint)) __builtin_trap();
    (void)img.function_at(img.reset_vector);
    return 0;
}
