/*
 * Turns a 32-bit ARM executable into the flash contents a chip would be programmed with, plus its
 * start-up vectors, RAM use and function names. load_elf reads the file into memory and hands it
 * to parse_elf, which checks the header, copies the segments, then checks the vectors and scans
 * the sections. Each step relies on the bounds proved before it, so the order matters. The image
 * is built in a local and moved to the caller at the end; a failure returns false with the reason
 * in error and leaves out as it was.
 */
#include "image/elf_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim::image {

namespace {

// ELF32 (System V ABI, ARM ELF supplement), little-endian fields read by offset.
constexpr uint16_t ET_EXEC = 2, EM_ARM = 40;
constexpr uint32_t PT_LOAD = 1, SHT_SYMTAB = 2, SHF_ALLOC = 2;
constexpr unsigned STT_FUNC = 2;

struct Reader {
    const std::vector<uint8_t> &b;
    // Comparing n with the remainder keeps the sum off + n from wrapping. In a 100-byte file,
    // has(96, 8) fails because 8 > 4. u32 and u16 check nothing themselves, so a range must pass
    // here first.
    bool has(uint64_t off, uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
    uint32_t u32(uint64_t off) const { return uint32_t(b[off]) | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24; }
    uint16_t u16(uint64_t off) const { return uint16_t(b[off] | b[off + 1] << 8); }
};

// The sum is 64-bit, so a segment near the top of the address space cannot wrap round into range;
// one that ends exactly at the flash's end fits.
bool in_flash(uint64_t addr, uint64_t size) { return addr >= kFlashBase && addr + size <= uint64_t(kFlashBase) + kFlashSize; }

bool fail(std::string &error, const std::string &path, const std::string &what) {
    error = path + ": " + what;
    return false;
}

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

// The symbol table, if any: functions by address, and the wait hint.
void read_symbols(const Reader &r, uint32_t shoff, unsigned shnum, unsigned shentsize, ElfImage &out) {
    for (unsigned i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + uint64_t(i) * shentsize;
        if (r.u32(sh + 4) != SHT_SYMTAB) continue;
        const uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24), entsize = r.u32(sh + 36);
        // A malformed table ends the search without an error: the image still loads, just without
        // symbols.
        if (link >= shnum || entsize != 16 || !r.has(off, size)) return;
        const uint64_t strsh = shoff + uint64_t(link) * shentsize;
        const uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
        if (!r.has(stroff, strsize)) return;
        const uint32_t count = std::min<uint32_t>(size / 16, kMaxSymbols);
        // Entry 0 is ELF's reserved null symbol.
        for (uint32_t k = 1; k < count; ++k) {
            const uint64_t s = off + uint64_t(k) * 16;
            const uint32_t name = r.u32(s), value = r.u32(s + 4);
            if ((r.b[s + 12] & 0xF) != STT_FUNC || name >= strsize) continue;
            const char *p = reinterpret_cast<const char *>(r.b.data() + stroff + name);
            // The length limit stops a name without a terminator at the end of the string table.
            const std::string n(p, strnlen(p, strsize - name));
            // Bit 0 marks Thumb code and is not part of the address: 0x101 is stored as 0x100.
            out.functions.emplace(value & ~1u, n);
            if (n == "wait_hint") out.wait_hint = value & ~1u;
        }
        return;
    }
}

}  // namespace

std::string ElfImage::function_at(uint32_t addr) const {
    // Takes the last function starting at or below addr. With functions at 0x100 and 0x140, 0x13e
    // gives the first, 0x140 the second and 0xfe "?". Sizes are not kept, so an address past a
    // function's end still gets its name.
    auto it = functions.upper_bound(addr & ~1u);
    if (it == functions.begin()) return "?";
    --it;
    return it->second;
}

bool load_elf(const std::string &path, ElfImage &out, std::string &error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail(error, path, std::string("cannot open: ") + std::strerror(errno));
    std::vector<uint8_t> bytes;
    char buf[65536];
    // The last, short read sets the fail state but still delivers bytes, hence the gcount test:
    // 70000 bytes arrive as 65536 and then 4464.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        bytes.insert(bytes.end(), buf, buf + f.gcount());
        if (bytes.size() > kMaxFile) return fail(error, path, "larger than 16 MiB: no firmware image for this chip");
    }
    if (f.bad()) return fail(error, path, "read error");
    return parse_elf(bytes, path, out, error);
}

bool parse_elf(const std::vector<uint8_t> &bytes, const std::string &path, ElfImage &out, std::string &error) {
    if (bytes.size() > kMaxFile) return fail(error, path, "larger than 16 MiB: no firmware image for this chip");
    const Reader r{bytes};
    // 52 bytes is the whole ELF32 header, which covers the fixed offsets read below.
    if (!r.has(0, 52) || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) return fail(error, path, "not an ELF file");
    if (bytes[4] != 1 || bytes[5] != 1) return fail(error, path, "not a 32-bit little-endian ELF file");
    if (r.u16(18) != EM_ARM) return fail(error, path, "not an ARM image (ELF machine " + std::to_string(r.u16(18)) + ")");
    if (r.u16(16) != ET_EXEC) return fail(error, path, "not an executable (ELF type " + std::to_string(r.u16(16)) + ")");
    const uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const unsigned phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);
    if (phnum == 0) return fail(error, path, "no program headers: nothing to program");
    if (phnum > kMaxSegments) return fail(error, path, "more than 64 program headers");
    if (phentsize != 32 || !r.has(phoff, uint64_t(phnum) * 32)) return fail(error, path, "program headers out of the file");

    ElfImage img;
    img.path = path;
    bool programmed = false;
    for (unsigned i = 0; i < phnum; ++i) {
        const uint64_t ph = phoff + uint64_t(i) * 32;
        if (r.u32(ph) != PT_LOAD) continue;
        // The physical address is where the bytes are stored; initialised data has its load copy
        // in flash though it runs from RAM.
        const uint32_t off = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        if (filesz == 0) continue;  // .bss and the like: RAM the start-up code clears
        if (!r.has(off, filesz)) return fail(error, path, "segment " + std::to_string(i) + " lies beyond the end of the file");
        if (!in_flash(paddr, filesz))
            return fail(error, path,
                        "segment " + std::to_string(i) + " loads at " + hex(paddr) + ".." + hex(uint32_t(paddr + filesz - 1)) +
                            ", outside the flash (" + hex(kFlashBase) + ".." + hex(kFlashBase + kFlashSize - 1) + ")");
        // Where segments overlap, the later one overwrites the earlier.
        std::memcpy(img.flash.data() + (paddr - kFlashBase), bytes.data() + off, filesz);
        programmed = true;
    }
    if (!programmed) return fail(error, path, "no loadable segment with contents: nothing to program");

    // A Cortex-M vector table starts with the initial stack pointer and the reset vector, taken
    // here from the start of flash.
    img.initial_sp = uint32_t(img.flash[0] | img.flash[1] << 8 | img.flash[2] << 16 | uint32_t(img.flash[3]) << 24);
    img.reset_vector = uint32_t(img.flash[4] | img.flash[5] << 8 | img.flash[6] << 16 | uint32_t(img.flash[7]) << 24);
    // The end of RAM itself is allowed, since a push decrements the pointer before it stores.
    if (img.initial_sp < kRamBase || img.initial_sp > kRamBase + kRamSize || img.initial_sp % 4)
        return fail(error, path, "the vector table's initial stack pointer " + hex(img.initial_sp) +
                                     " is not a word in RAM (" + hex(kRamBase) + ".." + hex(kRamBase + kRamSize) + ")");
    if (!(img.reset_vector & 1) || !in_flash(img.reset_vector & ~1u, 2))
        return fail(error, path, "the reset vector " + hex(img.reset_vector) + " is not Thumb code in flash");

    if (shnum > kMaxSections) return fail(error, path, "more than 1024 sections");
    if (shnum && (shentsize != 40 || !r.has(shoff, uint64_t(shnum) * 40))) return fail(error, path, "section headers out of the file");
    // The section type is not looked at, so sections without file contents, such as .bss, count as
    // used RAM too.
    for (unsigned i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + uint64_t(i) * 40;
        const uint32_t flags = r.u32(sh + 8), addr = r.u32(sh + 12), size = r.u32(sh + 20);
        if ((flags & SHF_ALLOC) && addr >= kRamBase && addr < kRamBase + kRamSize)
            img.ram_used_end = std::max(img.ram_used_end, std::min(addr + size, kRamBase + kRamSize));
    }
    read_symbols(r, shoff, shnum, shentsize, img);
    out = std::move(img);
    return true;
}

}  // namespace sim::image
