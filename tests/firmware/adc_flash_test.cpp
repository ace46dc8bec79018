// The calibration record in flash and the on-chip ADC sampled by DMA: the
// commands 'A', 'h', 'p', 'F', 'z' over USART1 and USB with the board's analog
// inputs set, the first start of a fresh device, write failures injected into
// the flash controller, and the DMA hand-over the 1-wire engine relies on.
#include <gtest/gtest.h>

#include <libopencm3/stm32/adc.h>
#include <libopencm3/stm32/dma.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "flash.h"
#include "hardware_ini.h"
#include "usb_fixture.h"

namespace sim::test {
namespace {

using In = AnalogFrontEnd::Input;

// One sweep of the ten inputs: ten 252-cycle conversions at 12 MHz. The
// simulated DMA delivers a sweep's results at its end, so memory holds a
// changed input within two sweeps at worst (slot 0 just missed).
constexpr Time kSweep = 210 * kUs;
constexpr Time kSettle = 2 * kSweep;

void set_code(Board &b, In in, uint16_t code) { b.analog().set_voltage(in, Adc::volts_of(code)); }

std::vector<uint8_t> block(Board &b, uint32_t size = 84) {
    std::vector<uint8_t> v(size);
    b.flash().read(flash_block_address(), v.data(), size);
    return v;
}

void load_record(Board &b, const std::vector<uint8_t> &rec) {
    b.flash().load(flash_block_address(), rec.data(), uint32_t(rec.size()));
}

void set_word(std::vector<uint8_t> &rec, unsigned index, uint32_t w) {
    for (int k = 0; k < 4; ++k) rec[4 * index + k] = uint8_t(w >> (8 * k));
}

class AdcCommands : public BoardTest {
protected:
    // Sends bytes on USART1 and waits until the reply ends with `end`: a
    // check that writes the record is silent for 42 ms first.
    std::string command(std::string_view bytes, std::string_view end, Time timeout = 500 * kMs) {
        uart1_rec.clear();
        board.uart1().write(bytes);
        board.run_until([&] { return uart1_rec.received().ends_with(end); }, timeout);
        return uart1_rec.received();
    }
};

// With the default record: slots holding 2048 / 1000 / 4095 / 0 give these
// resistances, each followed by a tab.
TEST_F(AdcCommands, ThermoresistorValues) {
    const uint16_t codes[8] = {2048, 1000, 4095, 0, 2048, 1000, 4095, 0};
    for (unsigned i = 0; i < 8; ++i) set_code(board, In(i), codes[i]);
    board.run_for(kSettle);
    EXPECT_EQ(exchange("A"),
              "\nTRD resistance: 100000\t32299\t409500000\t0\t100000\t32299\t409500000\t0\t\nA");
}

TEST_F(AdcCommands, SupplyVoltages) {
    const struct {
        uint16_t code;
        const char *h, *p;
    } cases[] = {{700, "728\nh", "200\np"}, {4095, "4258\nh", "1170\np"}, {0, "0\nh", "0\np"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        set_code(board, In::ShutterSupply, c.code);
        set_code(board, In::PowerSupply, c.code);
        board.run_for(kSettle);
        EXPECT_EQ(exchange("h"), c.h);
        EXPECT_EQ(exchange("p"), c.p);
    }
}

// A changed input shows in the next reply within two sweeps, and a sweep of
// the ten slots takes 210 us (the DMA's writes of slot 0, one per sweep).
TEST_F(AdcCommands, ChangedInputShowsWithinTwoSweeps) {
    std::vector<Time> slot0_writes;
    const uint32_t slot0 = uint32_t(reinterpret_cast<uintptr_t>(&ADC_value[0]));
    board.chip().dma().on_transfer([&](unsigned ch, uint32_t, uint32_t dst, uint32_t) {
        if (ch == 1 && dst == slot0) slot0_writes.push_back(board.now());
    });
    set_code(board, In::Trd0, 2048);
    board.run_for(kSettle);
    ASSERT_EQ(exchange("A"), "\nTRD resistance: 100000\t0\t0\t0\t0\t0\t0\t0\t\nA");
    set_code(board, In::Trd0, 1000);
    board.run_for(kSettle);
    EXPECT_EQ(exchange("A"), "\nTRD resistance: 32299\t0\t0\t0\t0\t0\t0\t0\t\nA");
    ASSERT_GE(slot0_writes.size(), 3u);
    for (size_t i = 1; i < slot0_writes.size(); ++i) EXPECT_EQ(slot0_writes[i] - slot0_writes[i - 1], kSweep);
}

// The monitoring line carries the eight on-chip values.
TEST_F(AdcCommands, MonitoringLineCarriesTheEightValues) {
    for (unsigned i = 0; i < 8; ++i) set_code(board, In(i), i % 2 ? 1000 : 2048);
    ASSERT_EQ(exchange("M"), "M");
    uart1_rec.clear();
    board.run_for(10 * kSec - board.now() + 20 * kMs);
    EXPECT_EQ(uart1_rec.received(), "0 10000 100000 32299 100000 32299 100000 32299 100000 32299 no AD7794 found\n");
}

// Slots outside 0..9 have no sample and no coefficients.
TEST_F(AdcCommands, SlotTenOrMoreGivesZero) {
    set_code(board, In::ShutterSupply, 2048);
    board.run_for(kSettle);
    EXPECT_EQ(TRD_value(8), 1);  // 2048 * 26 / (25 * 2048)
    for (uint8_t n : {10, 11, 255}) EXPECT_EQ(TRD_value(n), 0) << int(n);
}

// A valid record is used as it is, even with a divisor of 0 (that slot then
// reads 0), and the check writes nothing.
TEST_F(AdcCommands, StoredRecordWithZeroDivisorIsKeptAndGivesZero) {
    std::vector<uint8_t> rec = default_record_bytes();
    set_word(rec, 11 + 8, 0);  // divisor of slot 8
    set_word(rec, 11 + 0, 0);  // divisor of slot 0
    load_record(board, rec);
    set_code(board, In::ShutterSupply, 700);
    set_code(board, In::Trd0, 2048);
    set_code(board, In::Trd1, 2048);
    board.run_for(kSettle);
    const uint64_t ops = board.flash().operations();
    EXPECT_EQ(exchange("z"), "0\nz");
    EXPECT_EQ(board.flash().operations(), ops);
    EXPECT_EQ(block(board), rec);
    EXPECT_EQ(exchange("h"), "0\nh");
    EXPECT_EQ(exchange("A"), "\nTRD resistance: 0\t100000\t0\t0\t0\t0\t0\t0\t\nA");
}

TEST_F(AdcCommands, DumpOfTheDefaultRecord) {
    EXPECT_EQ(exchange("F"),
              "magick: -1437227686\n"
              "ADC multipliers: 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 26, 2\n"
              "ADC divisors: 1, 1, 1, 1, 1, 1, 1, 1, 25, 7\nF");
}

// Values of 2^31 and more print as negative numbers.
TEST_F(AdcCommands, DumpPrintsLargeValuesSigned) {
    std::vector<uint8_t> rec = default_record_bytes();
    set_word(rec, 1, 0x80000000);
    set_word(rec, 20, 0xFFFFFFFF);
    load_record(board, rec);
    EXPECT_EQ(exchange("F"),
              "magick: -1437227686\n"
              "ADC multipliers: -2147483648, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 26, 2\n"
              "ADC divisors: 1, 1, 1, 1, 1, 1, 1, 1, 25, -1\nF");
}

// The DMA hand-over: taking channel 1 away from the ADC (as a 1-wire slot run
// does) freezes ADC_value; adc_dma_on and, after the power-up time, the start
// write make it live again, from slot 0.
TEST_F(AdcCommands, DmaHandOverFreezesAndRestartsFromSlotZero) {
    set_code(board, In::Trd0, 1111);
    set_code(board, In::ShutterSupply, 700);
    board.run_for(kSettle);
    ASSERT_EQ(ADC_value[0], 1111);
    // Take-over, as the 1-wire engine's run does it.
    adc_disable_dma(ADC1);
    adc_off(ADC1);
    dma_channel_reset(DMA1, DMA_CHANNEL1);
    set_code(board, In::Trd0, 2222);
    set_code(board, In::ShutterSupply, 4095);
    board.run_for(10 * kSweep);
    EXPECT_EQ(ADC_value[0], 1111);
    EXPECT_EQ(exchange("h"), "728\nh");

    // Hand-back.
    std::vector<uint32_t> order;
    board.chip().dma().on_transfer([&](unsigned ch, uint32_t, uint32_t dst, uint32_t) {
        if (ch == 1) order.push_back((dst - uint32_t(reinterpret_cast<uintptr_t>(ADC_value))) / 2);
    });
    adc_dma_on();
    board.run_for(1 * kUs);  // tSTAB
    adc_start_conversion_direct(ADC1);
    board.run_for(kSettle + 1 * kUs);
    ASSERT_GE(order.size(), 11u);
    for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(order[i], i % 10) << i;
    EXPECT_EQ(ADC_value[0], 2222);
    EXPECT_EQ(exchange("h"), "4258\nh");
}

// A fresh device: an all-zero block at power-on.
class FreshDevice : public BoardTest {
protected:
    bool fresh_device() const override { return true; }
    void SetUp() override {
        set_code(board, In::ShutterSupply, 700);
        BoardTest::SetUp();
        board.run_for(50 * kMs);  // the erase and the record's 42 half-words
    }
};

// The first start writes the default record, byte for byte; the check then
// reports 0 and writes nothing more.
TEST_F(FreshDevice, FirstStartWritesTheDefaultRecord) {
    EXPECT_EQ(block(board), default_record_bytes());
    EXPECT_EQ(flash_status, 0u);
    EXPECT_EQ(board.flash().operations(), 1u + 42u);  // one page erase, 42 half-words
    // The CPU stalled 42.2 ms in all, interrupts held off for up to the 40 ms
    // of the erase.
    EXPECT_EQ(board.flash().busy_time(), Flash::kEraseTime + 42 * Flash::kProgramTime);
    std::vector<uint8_t> rest = block(board, 2048);
    EXPECT_TRUE(std::all_of(rest.begin() + 84, rest.end(), [](uint8_t b) { return b == 0xFF; }));  // erased
    EXPECT_TRUE(board.flash().locked());
    EXPECT_EQ(exchange("z"), "0\nz");
    EXPECT_EQ(board.flash().operations(), 43u);
    EXPECT_EQ(exchange("h"), "728\nh");
}

// The record is written with interrupts enabled, but the CPU stalls in each
// flash operation, so an interrupt handler reading the record (the shutter
// test's shutter_voltage) runs only between two operations: it sees either
// no divisor yet (0: the block before the erase is all zero, after it every
// word is erased or half programmed) or the finished pair of its slot.
TEST(FreshDeviceWrite, ReaderInAnInterruptSeesZeroOrTheFinalValue) {
    Board board;
    set_code(board, In::ShutterSupply, 700);
    std::vector<int> seen;
    board.flash().on_change([&](uint32_t, uint32_t) {
        board.inject_interrupt([&] { seen.push_back(shutter_voltage()); });
    });
    board.run_for(70 * kMs);
    ASSERT_EQ(seen.size(), 43u);
    for (int v : seen) EXPECT_TRUE(v == 0 || v == 728) << v;
    EXPECT_EQ(seen.back(), 728);
    // Slot 8's divisor is half-words 39 and 40 of the record (after the
    // magic, ten multipliers and eight divisors): complete from then on.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i >= 40 ? 728 : 0) << i;
}

// "copy data\n" goes to the USB link whatever link asked; the reply to 'z'
// goes back on the asking link.
TEST_F(UsbTest, CheckOfAMissingRecordAnnouncesTheCopyOnUsb) {
    open_port();
    std::vector<uint8_t> rec = default_record_bytes();
    rec[0] = 0;  // magic gone
    load_record(board, rec);
    usb_rec.clear_received();
    EXPECT_EQ(uart_command("z", "z", 300 * kMs), "0\nz");
    until_quiet();
    EXPECT_EQ(usb_rec.received(), "copy data\n");
    EXPECT_EQ(block(board), default_record_bytes());
}

// A programming failure part-way through the write: the word loop's read-back
// fails (128), the flash is locked again, the magic already written stays,
// so the next check reports 0 and the partial record is used. A failure in
// the magic itself leaves no magic: the next check writes again.
TEST_F(AdcCommands, WriteFailureInjectedIntoTheFlashController) {
    const struct {
        const char *what;
        unsigned nth;  // failing half-word
        const char *next;
    } cases[] = {
        {"first multiplier", 3, "0\nz"},
        {"last divisor", 42, "0\nz"},
        {"magic", 2, "0\nz"},  // the retry succeeds
    };
    // The shutter's power-up test and opening read the supply until about
    // 35 ms; a zeroed record before then would make it report undervoltage.
    board.run_for(30 * kMs);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> zero(84, 0);
        load_record(board, zero);
        board.flash().fail_program(c.nth, Flash::PGERR);
        EXPECT_EQ(command("z", "z"), "128\nz");
        EXPECT_TRUE(board.flash().locked());
        const std::vector<uint8_t> partial = block(board);
        const std::vector<uint8_t> def = default_record_bytes();
        const unsigned good = (c.nth - 1) * 2;  // bytes written before the failing half-word
        EXPECT_TRUE(std::equal(def.begin(), def.begin() + good, partial.begin()));
        EXPECT_EQ(partial[good], 0xFF);
        const bool magic = c.nth > 2;
        const uint64_t ops = board.flash().operations();
        EXPECT_EQ(command("z", "z"), c.next);
        EXPECT_EQ(board.flash().operations() == ops, magic);  // with the magic in place nothing is rewritten
    }
}

// flash_write_data itself, for what the check never asks of it: tails of 1 to
// 3 bytes, a failing tail, and data outside or running past the block.
TEST_F(AdcCommands, WriteRoutineResults) {
    uint8_t *const start = reinterpret_cast<uint8_t *>(uintptr_t(flash_block_address()));
    const uint8_t data[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const struct {
        uint16_t len;
        unsigned fail_nth;
        uint32_t result;
        std::vector<uint8_t> written;
    } cases[] = {
        {4, 0, 0, {0x11, 0x22, 0x33, 0x44, 0xFF}},
        {5, 0, 0x20, {0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0xFF}},
        {6, 0, 0x20, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF}},
        {7, 0, 0x20, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00, 0xFF}},
        {7, 4, 0x24, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF, 0xFF}},  // PGERR | EOP on the second tail half-word
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len * 10 + c.fail_nth);
        if (c.fail_nth) board.flash().fail_program(c.fail_nth, Flash::PGERR);
        EXPECT_EQ(flash_write_data(start, data, c.len), c.result);
        EXPECT_EQ(block(board, uint32_t(c.written.size())), c.written);
        EXPECT_TRUE(board.flash().locked());
    }

    // Outside the block, or running past its end: 1, and nothing touched.
    const uint64_t ops = board.flash().operations();
    EXPECT_EQ(flash_write_data(start + 2048, data, 4), 1u);
    EXPECT_EQ(flash_write_data(start - 4, data, 4), 1u);
    EXPECT_EQ(flash_write_data(start + 2046, data, 4), 1u);
    EXPECT_EQ(flash_write_data(start + 2044, data, 4), 0u);  // the last word fits
    EXPECT_EQ(board.flash().operations(), ops + 3);          // erase + 2 half-words, only for the last
    std::vector<uint8_t> after = block(board, 2048);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 2044, after.end()), std::vector<uint8_t>(data, data + 4));
}

}  // namespace
}  // namespace sim::test
