/*
 * Turns the bytes of an ELF file into section and symbol lists that can be searched, and reads
 * words back by address. Loading reads the file and hands the bytes to the parser, which checks
 * the header, then the section table, then section names, then symbols, and gives up at the first
 * fault. Lookups use the same byte buffer, which the image keeps, and rely on the ranges checked
 * while parsing.
 */
#include "elf32.h"

#include <fstream>
#include <iterator>

namespace elf32 {
namespace {

// Bounds-checked little-endian field access into the file image.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}

    bool has(uint64_t offset, uint64_t length) const
    {
        // Comparing with the space left after offset, rather than adding offset and length, means
        // the sum cannot wrap.
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    uint8_t u8(uint64_t offset) const { return bytes_[offset]; }
    uint16_t u16(uint64_t offset) const
    {
        return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
    }
    uint32_t u32(uint64_t offset) const
    {
        // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more would
        // be shifted into the sign bit.
        return static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
               static_cast<uint32_t>(bytes_[offset + 2]) << 16 |
               static_cast<uint32_t>(bytes_[offset + 3]) << 24;
    }
    // A NUL-terminated string inside [table, table + size).
    std::optional<std::string> str(uint32_t table, uint32_t size, uint32_t index) const
    {
        // An empty table fails here too, since no index is below 0.
        if (index >= size || !has(table, size)) {
            return std::nullopt;
        }
        std::string s;
        for (uint64_t at = uint64_t{table} + index; at < uint64_t{table} + size; ++at) {
            if (bytes_[at] == 0) {
                return s;
            }
            s.push_back(static_cast<char>(bytes_[at]));
        }
        // The table ended before a NUL, so the string is refused rather than cut short.
        return std::nullopt;
    }

private:
    const std::vector<uint8_t> &bytes_;
};

constexpr uint32_t kHeaderSize = 52;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSymbolSize = 16;

// The nullopt_t result converts to whichever optional the caller returns; error may be null.
std::nullopt_t fail(std::string *error, std::string message)
{
    if (error) {
        *error = std::move(message);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Image> Image::load(const std::string &path, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(error, "cannot open " + path);
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string why;
    auto image = parse(std::move(bytes), &why);
    if (!image) {
        return fail(error, path + ": " + why);
    }
    return image;
}

std::optional<Image> Image::parse(std::vector<uint8_t> bytes, std::string *error)
{
    Image image;
    image.bytes_ = std::move(bytes);
    // Bound after the move, because the parameter no longer holds the bytes.
    const Reader r(image.bytes_);

    // The size test comes first, so these reads and the header fields below, up to byte 51, stay
    // in bounds.
    if (!r.has(0, kHeaderSize) || r.u8(0) != 0x7F || r.u8(1) != 'E' || r.u8(2) != 'L' || r.u8(3) != 'F') {
        return fail(error, "not an ELF file");
    }
    if (r.u8(4) != 1) {
        return fail(error, "not a 32-bit ELF file");
    }
    if (r.u8(5) != 1) {
        return fail(error, "not a little-endian ELF file");
    }
    image.machine_ = r.u16(18);
    const uint32_t shoff = r.u32(32);
    const uint16_t shentsize = r.u16(46);
    const uint16_t shnum = r.u16(48);
    const uint16_t shstrndx = r.u16(50);
    if (shnum == 0) {
        return fail(error, "no section headers");
    }
    // Entries may be larger than the 40 bytes read here, so the file's own entry size is the
    // stride.
    if (shentsize < kSectionHeaderSize || !r.has(shoff, uint64_t{shentsize} * shnum)) {
        return fail(error, "section header table outside the file");
    }
    if (shstrndx >= shnum) {
        return fail(error, "section name table index out of range");
    }

    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t at = shoff + uint64_t{i} * shentsize;
        Section s;
        s.name = std::to_string(r.u32(at));  // replaced by the name below
        s.type = r.u32(at + 4);
        s.flags = r.u32(at + 8);
        s.addr = r.u32(at + 12);
        s.offset = r.u32(at + 16);
        s.size = r.u32(at + 20);
        s.link = r.u32(at + 24);
        // A NOBITS section takes no space in the file, so its offset and size are not held to the
        // file's length.
        if (s.type != SHT_NOBITS && !r.has(s.offset, s.size)) {
            return fail(error, "section " + std::to_string(i) + " lies outside the file");
        }
        image.sections_.push_back(s);
    }
    const Section &names = image.sections_[shstrndx];
    // Names need a second pass because the name table may come after sections that use it. Nothing
    // is appended now, so the reference stays valid.
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t at = shoff + uint64_t{i} * shentsize;
        auto name = r.str(names.offset, names.size, r.u32(at));
        if (!name) {
            return fail(error, "section " + std::to_string(i) + " has a bad name offset");
        }
        image.sections_[i].name = *name;
    }

    for (const Section &symtab : image.sections_) {
        if (symtab.type != SHT_SYMTAB) {
            continue;
        }
        if (symtab.link >= image.sections_.size() || image.sections_[symtab.link].type != SHT_STRTAB) {
            return fail(error, "symbol table without a string table");
        }
        const Section &strtab = image.sections_[symtab.link];
        // A trailing partial entry is ignored: a size of 40 gives entries at 0 and 16 and leaves 8
        // bytes unread.
        for (uint32_t at = symtab.offset; at + kSymbolSize <= symtab.offset + symtab.size; at += kSymbolSize) {
            Symbol sym;
            auto name = r.str(strtab.offset, strtab.size, r.u32(at));
            if (!name) {
                return fail(error, "symbol with a bad name offset");
            }
            sym.name = *name;
            sym.value = r.u32(at + 4);
            sym.size = r.u32(at + 8);
            // Binding and type share one byte: 0x12 gives bind 1 (global) and type 2 (function).
            sym.bind = static_cast<uint8_t>(r.u8(at + 12) >> 4);
            sym.type = static_cast<uint8_t>(r.u8(at + 12) & 0x0F);
            sym.shndx = r.u16(at + 14);
            image.symbols_.push_back(std::move(sym));
        }
    }
    if (image.symbols_.empty()) {
        return fail(error, "no symbol table (stripped image?)");
    }
    return image;
}

const Symbol *Image::find_symbol(std::string_view name) const
{
    // Remembers the first local match while the search goes on for a global or weak one. The
    // result points into symbols_, so it lasts no longer than the image's list.
    const Symbol *local = nullptr;
    for (const Symbol &s : symbols_) {
        if (s.name != name) {
            continue;
        }
        if (s.bind == STB_GLOBAL || s.bind == STB_WEAK) {
            return &s;
        }
        if (!local) {
            local = &s;
        }
    }
    return local;
}

std::optional<uint32_t> Image::read_word(uint32_t addr) const
{
    const Reader r(bytes_);
    for (const Section &s : sections_) {
        // All four bytes must fit: with addr 0x1000 and size 8, 0x1004 is accepted and 0x1005 is
        // not. The 64-bit sums keep addresses near the top of the range from wrapping.
        if (s.type == SHT_NOBITS || (s.flags & SHF_ALLOC) == 0 || addr < s.addr || uint64_t{addr} + 4 > uint64_t{s.addr} + s.size) {
            continue;
        }
        return r.u32(uint64_t{s.offset} + (addr - s.addr));
    }
    return std::nullopt;
}

}  // namespace elf32
