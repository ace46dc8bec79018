// What the image loader refuses, each with a message that says why, and that
// board-sim --image turns a refusal into exit status 2 before the board runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image/elf_image.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index into it.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Stores v least significant byte first, whatever the host's byte order: 0x20000000 becomes 00 00
// 00 20. Nothing checks the range, so off + 3 must lie inside b.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[off + k] = uint8_t(v >> (8 * k));
}
// The top byte is widened to uint32_t before its shift, since a byte of 0x80 or more shifted by 24
// as an int would not fit.
uint32_t get32(const std::vector<uint8_t> &b, size_t off) {
    return uint32_t(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24);
}

// The file offset of the first program header, and of the vector table.
size_t first_ph(const std::vector<uint8_t> &b) { return get32(b, 28); }
// Takes the first segment's file offset (p_offset, 4 bytes into its program header), so it holds
// only for an image whose first segment begins with the vector table: the initial SP in word 0,
// the reset vector in word 1.
size_t vectors(const std::vector<uint8_t> &b) { return get32(b, first_ph(b) + 4); }

// mkstemp fills in the X's and creates the file; fclose also closes fd, which the stream owns
// after fdopen. The caller removes the file.
std::string temp_file(const std::vector<uint8_t> &bytes) {
    char path[] = "/tmp/elf_refusal_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// spoil edits a copy of a good image in place; message need only occur somewhere in the error.
struct Refusal {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> spoil;
    const char *message;
};

TEST(ElfRefusal, EachIsRefusedWithItsReason) {
    const std::vector<uint8_t> good = read_file(EXCEPTIONS_ELF);
    // An ELF32 header is 52 bytes long, so the header fields patched below exist.
    ASSERT_GT(good.size(), 52u);
    // The segment cases patch the program header's load address (+12) or file offset (+4). Their
    // range messages stop partway through the end address, which depends on the segment's size. At
    // 0x0803FF00 only 256 bytes of flash remain, so a longer segment starts inside flash and ends
    // at 0x0804xxxx.
    const Refusal cases[] = {
        {"not ELF", [](auto &b) { b = std::vector<uint8_t>(100, 'x'); }, "not an ELF file"},
        {"short", [](auto &b) { b.resize(20); }, "not an ELF file"},
        {"64-bit", [](auto &b) { b[4] = 2; }, "not a 32-bit little-endian ELF file"},
        {"big-endian", [](auto &b) { b[5] = 2; }, "not a 32-bit little-endian ELF file"},
        {"x86", [](auto &b) { b[18] = 3; }, "not an ARM image (ELF machine 3)"},
        {"relocatable", [](auto &b) { b[16] = 1; }, "not an executable (ELF type 1)"},
        {"no program headers", [](auto &b) { b[44] = b[45] = 0; }, "no program headers: nothing to program"},
        {"headers beyond the file", [](auto &b) { put32(b, 28, uint32_t(b.size())); }, "program headers out of the file"},
        {"segment in RAM", [](auto &b) { put32(b, first_ph(b) + 12, 0x20000000); },
         "segment 0 loads at 0x20000000..0x2000"},
        {"segment past flash", [](auto &b) { put32(b, first_ph(b) + 12, 0x0803FF00); },
         "segment 0 loads at 0x0803ff00..0x0804"},
        {"segment beyond the file", [](auto &b) { put32(b, first_ph(b) + 4, 0x7FFFFFF0); },
         "segment 0 lies beyond the end of the file"},
        {"reset vector in ARM state", [](auto &b) { b[vectors(b) + 4] &= 0xFE; },
         "the reset vector 0x08000050 is not Thumb code in flash"},
        {"stack pointer outside RAM", [](auto &b) { put32(b, vectors(b), 0x30000000); },
         "the vector table's initial stack pointer 0x30000000 is not a word in RAM"},
        {"larger than 16 MiB", [](auto &b) { b.resize(17u << 20); }, "larger than 16 MiB"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        std::vector<uint8_t> bytes = good;
        c.spoil(bytes);
        const std::string path = temp_file(bytes);
        sim::image::ElfImage img;
        std::string error;
        EXPECT_FALSE(sim::image::load_elf(path, img, error));
        // rfind with position 0 can match only at the start, so this tests for the path as a
        // prefix.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        std::remove(path.c_str());
    }
    sim::image::ElfImage img;
    std::string error;
    EXPECT_FALSE(sim::image::load_elf("/nonexistent/firmware.elf", img, error));
    EXPECT_EQ(error, "/nonexistent/firmware.elf: cannot open: No such file or directory");
    // The unspoilt program loads: its vector table, RAM sections and functions.
    ASSERT_TRUE(sim::image::load_elf(EXCEPTIONS_ELF, img, error)) << error;
    EXPECT_EQ(img.initial_sp, 0x2000C000u);
    // Bit 0 marks Thumb state; clearing it gives the 0x08000050 of the ARM state case above.
    EXPECT_EQ(img.reset_vector, 0x08000051u);
    EXPECT_EQ(img.ram_used_end, 0x20000100u);
    // The address lies two bytes past the entry at 0x08000050, so the lookup must also resolve
    // addresses inside a function.
    EXPECT_EQ(img.function_at(0x08000052), "reset");
    EXPECT_EQ(img.flash[0x1000], 0xFF) << "flash the image does not program stays erased";
}

// board-sim refuses the image before it builds the board: status 2, the
// reason on stderr, no link made.
TEST(ElfRefusal, BoardSimExitsWithTwo) {
    std::vector<uint8_t> bytes = read_file(EXCEPTIONS_ELF);
    ASSERT_GT(bytes.size(), 52u);
    put32(bytes, first_ph(bytes) + 12, 0x20000000);
    const std::string path = temp_file(bytes);
    // popen reads only stdout, so stderr is merged into it.
    const std::string cmd = std::string(BOARD_SIM) + " --usb-link none --duration 1 --image " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose returns a wait status, from which the exit code can be taken only after a normal
    // exit.
    const int status = pclose(p);
    std::remove(path.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    char range[64];
    // The end is inclusive, start plus the file size (+16) less one: 0x100 bytes would end at
    // 0x200000ff.
    std::snprintf(range, sizeof range, "0x20000000..0x%08x", 0x20000000 + get32(bytes, first_ph(bytes) + 16) - 1);
    // Comparing the whole output also fails the test if anything else is printed.
    EXPECT_EQ(out, "board-sim: " + path + ": segment 0 loads at " + range +
                       ", outside the flash (0x08000000..0x0803ffff)\n");
}

}  // namespace
