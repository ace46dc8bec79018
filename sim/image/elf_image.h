// A firmware image for the STM32F103xC, read from an ELF file as a flash
// programmer reads it: the PT_LOAD segments' file contents go into flash at
// their load (physical) addresses; nothing goes into RAM, so that the image's
// own start-up code copies .data and clears .bss. The file is checked before
// anything is used: an ELF32 little-endian ARM executable, at most kMaxFile
// bytes, with every segment it programs inside the 256 KiB of flash and a
// vector table whose reset vector is Thumb code in flash.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::image {

constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 256 * 1024;
constexpr uint32_t kRamBase = 0x20000000, kRamSize = 48 * 1024;

struct ElfImage {
    std::string path;
    std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);  // erased where nothing is programmed
    uint32_t initial_sp = 0, reset_vector = 0;
    // The end of the image's RAM sections (.data, .bss): the stack paint and
    // the measured depth start there. kRamBase when the file has no sections.
    uint32_t ram_used_end = kRamBase;
    // Functions by address (bit 0 clear), for handler names and fault reports.
    std::map<uint32_t, std::string> functions;
    // The firmware's wait hint (the function the host build's simulator
    // turns into an idle point), 0 when the image has none.
    uint32_t wait_hint = 0;

    // The function that holds addr, or "?".
    std::string function_at(uint32_t addr) const;
};

// Largest file read, and the most program headers, sections and symbols.
constexpr uint32_t kMaxFile = 16u << 20, kMaxSegments = 64, kMaxSections = 1024, kMaxSymbols = 1u << 16;

// Reads path into out. False, with a message that names the file and what is
// wrong, when the file cannot be read or is no image for this chip.
bool load_elf(const std::string &path, ElfImage &out, std::string &error);
// The same for the file's bytes, read already; path names them in messages.
bool parse_elf(const std::vector<uint8_t> &bytes, const std::string &path, ElfImage &out, std::string &error);

}  // namespace sim::image
