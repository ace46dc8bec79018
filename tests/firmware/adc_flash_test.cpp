// The calibration record in flash and the on-chip ADC sampled by DMA: the
// commands 'A', 'h', 'p', 'F', 'z' over USART1 and USB with the board's analog
// inputs set, the first start of a fresh device, write failures injected into
// the flash controller, and the DMA hand-over the 1-wire engine relies on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libopencm3/stm32/adc.h>
#include <libopencm3/stm32/dma.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridge/flash_file.h"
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

void set_code(Rig &b, In in, uint16_t code) { b.analog().set_voltage(in, Adc::volts_of(code)); }

std::vector<uint8_t> block(Rig &b, uint32_t size = 84) {
    std::vector<uint8_t> v(size);
    b.flash().read(flash_block_address(), v.data(), size);
    return v;
}

void load_record(Rig &b, const std::vector<uint8_t> &rec) {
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
    Rig board;
    set_code(board, In::ShutterSupply, 700);
    std::vector<int> seen;
    board.flash().on_change([&](uint32_t, uint32_t) {
        board.inject_interrupt([&] { seen.push_back(shutter_voltage()); });
    });
    board.run_for(70 * kMs);
    ASSERT_EQ(seen.size(), 43u);
    for (int v : seen) EXPECT_TRUE(v == 0 || v == 728) << v;
    EXPECT_EQ(seen.back(), 728);
    // Slot 8's divisor is half-words 37 and 38 of the write (ten multipliers
    // and eight divisors before it; the magic comes last): complete from then on.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i >= 38 ? 728 : 0) << i;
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
// fails (128) and the flash is locked again. The magic is programmed last, so
// whichever half-word failed, no valid record is left: the next check writes
// the whole record again (an erase and 42 half-words) and reports 0.
TEST_F(AdcCommands, WriteFailureInjectedIntoTheFlashController) {
    const struct {
        const char *what;
        unsigned nth;  // failing half-word of the write
    } cases[] = {
        {"first multiplier", 1},
        {"last divisor", 40},
        {"magic, low half", 41},
        {"magic, high half", 42},
    };
    // The shutter's power-up test and opening read the supply until about
    // 35 ms; a zeroed record before then would make it report undervoltage.
    board.run_for(30 * kMs);
    const std::vector<uint8_t> def = default_record_bytes();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> zero(84, 0);
        load_record(board, zero);
        board.flash().fail_program(c.nth, Flash::PGERR);
        EXPECT_EQ(command("z", "z"), "128\nz");
        EXPECT_TRUE(board.flash().locked());
        // The words after the magic are in place up to the failing
        // half-word, which stayed erased; the magic is not there.
        const std::vector<uint8_t> partial = block(board);
        const unsigned at = c.nth <= 40 ? 4 + (c.nth - 1) * 2 : (c.nth - 41) * 2;  // the failing half-word
        const unsigned done = c.nth <= 40 ? at : 84;  // the words after the magic written so far
        EXPECT_TRUE(std::equal(def.begin() + 4, def.begin() + done, partial.begin() + 4));
        EXPECT_EQ(partial[at], 0xFF);
        EXPECT_EQ(partial[at + 1], 0xFF);
        EXPECT_FALSE(std::equal(def.begin(), def.begin() + 4, partial.begin()));
        const uint64_t ops = board.flash().operations();
        EXPECT_EQ(command("z", "z"), "0\nz");
        EXPECT_EQ(board.flash().operations(), ops + 43) << "the record is written again";
        EXPECT_EQ(block(board), def);
    }
}

// Runs fn in a process of its own (one board per process) and returns its exit
// status and what fn wrote to the file descriptor it is given.
struct ChildRun {
    int status = -1;
    std::string out;
};
ChildRun in_child(const std::function<void(int)> &fn) {
    ChildRun r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        fn(fds[1]);
        std::_Exit(0);
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

void put(int fd, const std::string &field) {
    const std::string s = field + '\0';
    for (size_t at = 0; at < s.size();) {
        const ssize_t n = write(fd, s.data() + at, s.size() - at);
        if (n <= 0) std::_Exit(9);
        at += size_t(n);
    }
}

std::vector<std::string> fields(const std::string &out) {
    std::vector<std::string> f;
    for (size_t p = 0, q; (q = out.find('\0', p)) != std::string::npos; p = q + 1) f.push_back(out.substr(p, q - p));
    return f;
}

std::string hex(const std::vector<uint8_t> &v) {
    std::string s;
    char b[3];
    for (uint8_t x : v) std::snprintf(b, sizeof b, "%02X", x), s += b;
    return s;
}

// Sends bytes on USART1 and runs until the reply ends with `end`.
std::string uart_reply(Rig &board, UartRecorder &rec, std::string_view bytes, std::string_view end) {
    rec.clear();
    board.uart1().write(bytes);
    board.run_until([&] { return rec.received().ends_with(end); }, 500 * kMs);
    return rec.received();
}

constexpr int kPoweredOff = 3;

// A fresh device's first start, its flash kept in `file` as board-sim's
// --flash keeps it, with the power cut once `ops` flash operations have
// completed (the erase is the first, then the record's 42 half-words).
void first_start_cut(const std::string &file, unsigned ops) {
    Rig board;
    FlashFile kept(board.flash(), file);
    board.flash().power_off_after(ops, [] { std::_Exit(kPoweredOff); });
    board.run_for(100 * kMs);
}

// The next start from that file: the block as it was found, the flash
// operations the start made, the replies to 'F' and 'h', the block after.
void next_start(const std::string &file, int fd) {
    Rig board;
    FlashFile kept(board.flash(), file);
    set_code(board, In::ShutterSupply, 700);
    UartRecorder rec{board.uart1()};
    put(fd, hex(block(board)));
    board.run_for(100 * kMs);
    put(fd, std::to_string(board.flash().operations()));
    put(fd, uart_reply(board, rec, "F", "\nF"));
    put(fd, uart_reply(board, rec, "h", "\nh"));
    put(fd, hex(block(board)));
}

// A power cut during the first start's write, after each of its flash
// operations in turn, then a start from the flash as the cut left it. The
// magic goes in last, so a cut before the very last half-word leaves no valid
// record: the next start writes the whole record again (the erase and 42
// half-words). Whatever the moment, the device ends with the default record:
// 'F' dumps it and 'h' reads the supply through it.
TEST(PowerCut, FirstStartWriteCutAfterEachFlashOperation) {
    const std::string dump = "magick: -1437227686\n"
                             "ADC multipliers: 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 26, 2\n"
                             "ADC divisors: 1, 1, 1, 1, 1, 1, 1, 1, 25, 7\nF";
    const std::string def = hex(default_record_bytes());
    const std::string magic = def.substr(0, 8);
    unsigned complete = 0, rewritten = 0, other = 0;
    for (unsigned ops = 1; ops <= 43; ++ops) {
        SCOPED_TRACE("power cut after flash operation " + std::to_string(ops));
        const std::string file = ::testing::TempDir() + "power-cut-" + std::to_string(getpid()) + ".bin";
        std::remove(file.c_str());
        const ChildRun cut = in_child([&](int) { first_start_cut(file, ops); });
        ASSERT_EQ(cut.status, kPoweredOff) << "the write made fewer operations";
        const ChildRun next = in_child([&](int fd) { next_start(file, fd); });
        std::remove(file.c_str());
        ASSERT_EQ(next.status, 0);
        const std::vector<std::string> f = fields(next.out);
        ASSERT_EQ(f.size(), 5u);
        const std::string &found = f[0], &written = f[1], &after = f[4];
        EXPECT_EQ(f[2], dump);
        EXPECT_EQ(f[3], "728\nh");
        EXPECT_EQ(after, def);
        if (found == def && written == "0") ++complete;
        else if (found.substr(0, 8) != magic && written == "43") ++rewritten;
        else ++other;
        // Only a cut after the magic's second half-word leaves a record.
        EXPECT_EQ(found.substr(0, 8) == magic, ops == 43) << found;
    }
    EXPECT_EQ("complete " + std::to_string(complete) + ", rewritten " + std::to_string(rewritten) + ", other " +
                  std::to_string(other),
              "complete 1, rewritten 42, other 0");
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
        // PGERR | EOP on the second tail half-word: at the block start the
        // first word waits until the rest is written, so it is not there.
        {7, 2, 0x24, {0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0x66, 0xFF, 0xFF}},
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
