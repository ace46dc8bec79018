// The flash controller (FPEC) against PM0075: unlocking, page erase and
// half-word programming with their durations and flags, the CPU stall, and
// the faults the chip turns into bus errors.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "model_test.h"

// Two flash pages of simulated flash: the test program links this section at
// a chip flash address, as the firmware's image does with its block.
__attribute__((section(".flash_block"), aligned(4096))) uint8_t test_flash[2 * sim::Flash::kPageSize] = {};

namespace sim::test {
namespace {

constexpr uint32_t FLASH = 0x40022000, KEYR = FLASH + 0x04, SR = FLASH + 0x0C, CR = FLASH + 0x10,
                   AR = FLASH + 0x14;
constexpr uint32_t KEY1 = 0x45670123, KEY2 = 0xCDEF89AB;
constexpr uint32_t PG = 1, PER = 2, STRT = 0x40, LOCK = 0x80;
constexpr uint32_t PGERR = 0x04, WRPRTERR = 0x10, EOP = 0x20;

uint32_t page(unsigned n) { return uint32_t(reinterpret_cast<uintptr_t>(test_flash)) + n * Flash::kPageSize; }
uint16_t half_at(uint32_t addr) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const void *>(uintptr_t(addr)), 2);
    return v;
}

class FlashTest : public ChipTest {
protected:
    void unlock() {
        wr(KEYR, KEY1);
        wr(KEYR, KEY2);
    }
    void erase(uint32_t addr) {
        wr(CR, rd(CR) | PER);
        wr(AR, addr);
        wr(CR, rd(CR) | STRT);
        wr(CR, rd(CR) & ~PER);
    }
    void program(uint32_t addr, uint16_t v) {
        wr(CR, rd(CR) | PG);
        wr(addr, v, 2);
        wr(CR, rd(CR) & ~PG);
    }
};

TEST_F(FlashTest, TheImageFlashDataIsSimulatedFlash) {
    ASSERT_TRUE(chip.flash().is_backed(page(0), 2 * Flash::kPageSize));
    EXPECT_FALSE(chip.flash().is_backed(Flash::kArrayBase, 2));  // the image's headers: code on the chip
}

// KEY1 then KEY2 unlocks; any other sequence locks the FPEC until reset, so
// that even the right keys afterwards leave it locked.
TEST_F(FlashTest, UnlockSequence) {
    struct Case {
        const char *what;
        std::vector<uint32_t> keys;
        bool unlocked;
    };
    const Case cases[] = {
        {"KEY1, KEY2", {KEY1, KEY2}, true},
        {"KEY2 first", {KEY2, KEY1, KEY2}, false},
        {"wrong second key", {KEY1, 0x12345678, KEY1, KEY2}, false},
        {"KEY1 alone", {KEY1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                for (uint32_t k : c.keys) wr(KEYR, k);
                const bool unlocked = !(rd(CR) & LOCK);
                // CR takes writes only when unlocked.
                wr(CR, PER);
                std::_Exit(unlocked == c.unlocked && ((rd(CR) & PER) != 0) == c.unlocked ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(FlashTest, LockBitRelocks) {
    unlock();
    ASSERT_FALSE(rd(CR) & LOCK);
    wr(CR, rd(CR) | LOCK);
    EXPECT_TRUE(rd(CR) & LOCK);
    wr(CR, PG);
    EXPECT_EQ(rd(CR) & PG, 0u);
}

// A page erase sets every byte to 0xFF, only in its own page, stalls the CPU
// for 40 ms while the other models keep their times, and sets EOP, which
// stays until written with 1.
TEST_F(FlashTest, PageEraseStallsAndSetsEop) {
    std::memset(test_flash, 0x11, sizeof test_flash);
    unlock();
    Time fired = 0;
    machine().sched.after(1 * kMs, [&] { fired = now(); });
    const Time t0 = now();
    wr(CR, PER);
    wr(AR, page(0) + 100);  // any address in the page
    wr(CR, PER | STRT);
    EXPECT_EQ(now() - t0, Flash::kEraseTime);
    EXPECT_EQ(fired, t0 + 1 * kMs);  // an event during the stall ran at its own time
    EXPECT_EQ(rd(SR), EOP);
    EXPECT_EQ(rd(CR) & STRT, 0u);
    for (unsigned i = 0; i < Flash::kPageSize; ++i) ASSERT_EQ(test_flash[i], 0xFF) << i;
    EXPECT_EQ(test_flash[Flash::kPageSize], 0x11);  // the next page is untouched
    wr(SR, EOP);
    EXPECT_EQ(rd(SR), 0u);
}

// PM0075 2.3.3: an erased half-word takes any value, a programmed one only
// 0x0000; otherwise PGERR and no change. Each programming takes 52.5 us.
TEST_F(FlashTest, HalfWordProgramming) {
    unlock();
    erase(page(0));
    wr(SR, EOP);
    struct Case {
        const char *what;
        uint16_t before, value, after;
        uint32_t sr;
        Time takes;
    };
    const Case cases[] = {
        {"erased half-word", 0xFFFF, 0x1234, 0x1234, EOP, Flash::kProgramTime},
        {"programmed half-word", 0x1234, 0x5678, 0x1234, PGERR, 0},
        {"0x0000 over programmed", 0x1234, 0x0000, 0x0000, EOP, Flash::kProgramTime},
    };
    uint32_t addr = page(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        chip.flash().load(addr, reinterpret_cast<const uint8_t *>(&c.before), 2);
        const Time t0 = now();
        program(addr, c.value);
        EXPECT_EQ(now() - t0, c.takes);
        EXPECT_EQ(half_at(addr), c.after);
        EXPECT_EQ(rd(SR), c.sr);
        wr(SR, PGERR | EOP);
        addr += 2;
    }
}

TEST_F(FlashTest, WriteProtectedPageAndInjectedFailure) {
    unlock();
    erase(page(0));
    wr(SR, EOP);
    chip.flash().fail_program(2, PGERR);
    program(page(0), 0xAAAA);
    program(page(0) + 2, 0xBBBB);  // the injected failure: nothing written
    EXPECT_EQ(half_at(page(0)), 0xAAAA);
    EXPECT_EQ(half_at(page(0) + 2), 0xFFFF);
    EXPECT_EQ(rd(SR), PGERR | EOP);
    wr(SR, PGERR | EOP);

    // WRPR bit k protects pages 2k and 2k + 1.
    const unsigned n = (page(0) - Flash::kArrayBase) / Flash::kPageSize;
    chip.flash().set_wrpr(~(1u << (n / 2)));
    program(page(0) + 4, 0x1111);
    erase(page(0));
    EXPECT_EQ(rd(SR), WRPRTERR);
    EXPECT_EQ(half_at(page(0)), 0xAAAA);
    EXPECT_EQ(half_at(page(0) + 4), 0xFFFF);
}

// An injected power cut ends the run once the given number of operations has
// completed, with the last one in place and its change heard first; an
// off() that returns stops the run all the same.
TEST_F(FlashTest, InjectedPowerCutEndsTheRunAfterTheNthOperation) {
    unlock();
    EXPECT_EXIT(
        {
            unsigned heard = 0;
            chip.flash().on_change([&](uint32_t, uint32_t) { ++heard; });
            chip.flash().power_off_after(3, [&] {
                // Erase, then two half-words: the second is in, the third never comes.
                const bool in_place = half_at(page(0)) == 0x1111 && half_at(page(0) + 2) == 0x2222 &&
                                      half_at(page(0) + 4) == 0xFFFF;
                std::_Exit(heard == 3 && in_place ? 7 : 1);
            });
            erase(page(0));
            program(page(0), 0x1111);
            program(page(0) + 2, 0x2222);
            program(page(0) + 4, 0x3333);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(7), "");
    chip.flash().power_off_after(1, [] {});
    EXPECT_DEATH(erase(page(0)), "power cut injected after operation 1 did not end the run");
}

TEST_F(FlashTest, StoresTheChipRefusesStopTheRun) {
    unlock();
    erase(page(0));
    EXPECT_DEATH(wr(page(0), 0x1234, 2), "without PG");
    wr(CR, PG);
    EXPECT_DEATH(wr(page(0), 0x12345678, 4), "32-bit store");
    EXPECT_DEATH(wr(page(0), 0x12, 1), "8-bit store");
    wr(CR, 0);
    wr(CR, rd(CR) | LOCK);
    EXPECT_DEATH(wr(page(0), 0x1234, 2), "locked");
}

TEST_F(FlashTest, EraseOfFlashTheSimulatorDoesNotHoldStopsTheRun) {
    unlock();
    EXPECT_DEATH(erase(Flash::kArrayBase + 0x20000), "firmware's code");
}

// No host allocation can sit where the bus routes to a model.
TEST(ChipAddressSpace, ChipRangesAreReservedInTheHostProcess) {
    for (uint32_t a : {0x40000000u, 0x40012000u, 0x40020000u, 0x4002F000u, 0xE000E000u, 0x08020000u}) {
        void *p = mmap(reinterpret_cast<void *>(uintptr_t(a)), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(p, MAP_FAILED) << std::hex << a;
        EXPECT_EQ(errno, EEXIST) << std::hex << a;
    }
}

}  // namespace
}  // namespace sim::test
