// A small reader for 32-bit little-endian ELF files: section headers, the
// symbol table and words of loaded sections. Enough to examine a linked
// firmware image; no relocation or program-header support.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elf32 {

constexpr uint8_t STB_LOCAL = 0;
constexpr uint8_t STB_GLOBAL = 1;
constexpr uint8_t STB_WEAK = 2;
constexpr uint8_t STT_OBJECT = 1;
constexpr uint8_t STT_FUNC = 2;
constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_LORESERVE = 0xFF00;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHF_ALLOC = 0x2;

struct Section {
    std::string name;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t addr = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t link = 0;
};

struct Symbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    uint8_t bind = 0;
    uint8_t type = 0;
    uint16_t shndx = 0;

    bool defined() const { return shndx != SHN_UNDEF; }
};

class Image {
public:
    // Reads and parses the whole file. On failure returns nullopt and says
    // why in *error.
    static std::optional<Image> load(const std::string &path, std::string *error);
    static std::optional<Image> parse(std::vector<uint8_t> bytes, std::string *error);

    uint16_t machine() const { return machine_; }
    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<Symbol> &symbols() const { return symbols_; }

    // The global or weak symbol of that name if there is one, else a local
    // one, else nullptr.
    const Symbol *find_symbol(std::string_view name) const;

    // The 32-bit word at a virtual address, from the section with file
    // contents that covers it; nullopt if none does.
    std::optional<uint32_t> read_word(uint32_t addr) const;

private:
    std::vector<uint8_t> bytes_;
    uint16_t machine_ = 0;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

}  // namespace elf32
