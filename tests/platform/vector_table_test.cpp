// Reads the linked chip image and checks that its vector table sends every
// exception to the handler the firmware means: a handler defined with C++
// linkage, or with a misspelt name, silently leaves the weak default (an
// endless loop) in its slot, and only the image shows it. (The mangled
// definition itself is gone: --gc-sections drops it as unreferenced.)

#include "elf32.h"

#include <gtest/gtest.h>

#include <libopencm3/stm32/f1/irqs.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#ifndef FIRMWARE_ELF
#error "FIRMWARE_ELF must name the chip image"
#endif

namespace {

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashSize = 256 * 1024;
constexpr uint32_t kRamEnd = 0x20000000 + 48 * 1024;
constexpr unsigned kSlots = 16 + 68;

struct Handler {
    std::string name;
    unsigned slot;
};

// Every handler name with its slot, from the lists the table is built from.
std::vector<Handler> all_handlers()
{
    std::vector<Handler> h;
#define CORE_HANDLER(exception, name) h.push_back({#name, exception});
    CM3_CORE_HANDLER_LIST(CORE_HANDLER)
#undef CORE_HANDLER
#define IRQ_HANDLER(irqn, name) h.push_back({#name "_isr", 16 + (irqn)});
    STM32F1_IRQ_LIST(IRQ_HANDLER)
#undef IRQ_HANDLER
    return h;
}

class VectorTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        auto loaded = elf32::Image::load(FIRMWARE_ELF, &error);
        if (!loaded) {
            FAIL() << "no chip image at " << FIRMWARE_ELF << " (" << error << ")"
                   << "\nBuild the ARM tree first (make arm; make test does both), or configure this tree"
                   << " with -DARM_BINARY_DIR=<the ARM build's folder>.";
        }
        image_ = std::move(*loaded);
        ASSERT_EQ(image_->machine(), 40) << "not an ARM image";

        table_ = image_->find_symbol("vector_table");
        ASSERT_NE(table_, nullptr) << "no vector_table symbol";
        ASSERT_TRUE(table_->defined());
        ASSERT_LT(table_->shndx, image_->sections().size());
    }

    // Word n of the table, read from the section that holds vector_table.
    uint32_t word(unsigned n) const
    {
        const elf32::Section &section = image_->sections()[table_->shndx];
        const uint32_t addr = table_->value + 4 * n;
        EXPECT_LE(uint64_t{addr} + 4, uint64_t{section.addr} + section.size)
            << "word " << n << " lies outside " << section.name;
        auto w = image_->read_word(addr);
        EXPECT_TRUE(w.has_value()) << "cannot read word " << n;
        return w.value_or(0);
    }

    const elf32::Symbol &defined(const std::string &name) const
    {
        static const elf32::Symbol missing{};
        const elf32::Symbol *s = image_->find_symbol(name);
        EXPECT_TRUE(s && s->defined()) << name << " is not defined in the image";
        return s && s->defined() ? *s : missing;
    }

    std::optional<elf32::Image> image_;
    const elf32::Symbol *table_ = nullptr;
};

TEST_F(VectorTable, SitsAtTheStartOfFlashWithAllSlots)
{
    // The core fetches SP and the reset vector from address 0, aliased to
    // the start of flash when booting from it.
    EXPECT_EQ(table_->value, kFlashBase);
    EXPECT_EQ(table_->size, kSlots * 4);
    EXPECT_EQ(image_->sections()[table_->shndx].addr, kFlashBase);
}

TEST_F(VectorTable, StartsWithStackTopAndResetHandler)
{
    const elf32::Symbol &stack = defined("_stack");
    const elf32::Symbol &reset = defined("reset_handler");

    EXPECT_EQ(word(0), stack.value);
    EXPECT_EQ(stack.value, kRamEnd) << "initial SP is not the top of the 48 KiB RAM";
    EXPECT_EQ(word(1), reset.value | 1) << "reset vector is not reset_handler in Thumb state";
}

TEST_F(VectorTable, EverySlotIsReservedOrAThumbAddressInFlash)
{
    const std::vector<unsigned> reserved = {7, 8, 9, 10, 13};
    for (unsigned n = 1; n < kSlots; ++n) {
        const uint32_t w = word(n);
        if (std::find(reserved.begin(), reserved.end(), n) != reserved.end()) {
            EXPECT_EQ(w, 0u) << "reserved slot " << n;
            continue;
        }
        // An even address would fault on exception entry (no ARM state on M3).
        EXPECT_EQ(w & 1, 1u) << "slot " << n << " = 0x" << std::hex << w;
        EXPECT_GE(w, kFlashBase) << "slot " << n;
        EXPECT_LT(w, kFlashBase + kFlashSize) << "slot " << n;
    }
}

// The handlers the firmware must define itself. The slots are written out
// here rather than taken from the lists, so a wrong number there shows too.
TEST_F(VectorTable, FirmwareHandlersAreStrongAndInTheirSlots)
{
    const std::vector<Handler> required = {
        {"sys_tick_handler", 15},
        {"usart1_isr", 16 + 37},
        {"usart2_isr", 16 + 38},
        {"usart3_isr", 16 + 39},
    };
    for (const Handler &h : required) {
        SCOPED_TRACE(h.name);
        const elf32::Symbol &s = defined(h.name);
        EXPECT_EQ(s.bind, elf32::STB_GLOBAL)
            << h.name << " is still the weak default: the firmware's definition is missing or has C++ linkage";
        EXPECT_EQ(s.type, elf32::STT_FUNC);
        EXPECT_EQ(word(h.slot), s.value | 1) << "slot " << h.slot;
    }
}

TEST_F(VectorTable, EveryHandlerSitsInItsOwnSlot)
{
    // Strong (firmware) and weak (default) definitions alike.
    for (const Handler &h : all_handlers()) {
        SCOPED_TRACE(h.name);
        const elf32::Symbol &s = defined(h.name);
        EXPECT_EQ(word(h.slot), s.value | 1) << h.name << " is not in slot " << h.slot;
    }
}

// Exceptions that may return fall back to null_handler; faults and every IRQ
// nobody handles stop in blocking_handler, so they are not re-entered forever
// with the cause still pending.
TEST_F(VectorTable, UnhandledExceptionsUseTheirDefault)
{
    const elf32::Symbol &null_handler = defined("null_handler");
    const elf32::Symbol &blocking_handler = defined("blocking_handler");
    ASSERT_NE(null_handler.value, blocking_handler.value);

    const std::vector<std::string> returning = {
        "nmi_handler", "sv_call_handler", "debug_monitor_handler", "pend_sv_handler", "sys_tick_handler",
    };
    for (const Handler &h : all_handlers()) {
        const elf32::Symbol &s = defined(h.name);
        if (s.bind != elf32::STB_WEAK) {
            continue;
        }
        const bool returns = std::find(returning.begin(), returning.end(), h.name) != returning.end();
        EXPECT_EQ(s.value, returns ? null_handler.value : blocking_handler.value)
            << h.name << " should default to " << (returns ? "null_handler" : "blocking_handler");
    }
}

// The reader itself must reject what it cannot read, with a reason, rather
// than report an empty table.
TEST(Elf32Reader, RejectsWhatIsNotALinkedElf32Image)
{
    std::vector<uint8_t> header(52, 0);
    header[0] = 0x7F;
    header[1] = 'E';
    header[2] = 'L';
    header[3] = 'F';
    header[4] = 1;  // 32-bit
    header[5] = 1;  // little-endian

    auto with = [&](auto change) {
        std::vector<uint8_t> b = header;
        change(b);
        return b;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"empty file", {}, "not an ELF"},
        {"text file", std::vector<uint8_t>(60, 'x'), "not an ELF"},
        {"64-bit", with([](auto &b) { b[4] = 2; }), "32-bit"},
        {"big-endian", with([](auto &b) { b[5] = 2; }), "little-endian"},
        {"no sections", header, "no section headers"},
        {"section table past the end",
         with([](auto &b) {
             b[32] = 0x00, b[33] = 0x10;  // e_shoff = 0x1000
             b[46] = 40;                  // e_shentsize
             b[48] = 3;                   // e_shnum
         }),
         "outside the file"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(elf32::Image::parse(c.bytes, &error).has_value()) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": got \"" << error << "\"";
    }
}

}  // namespace
