// The shipped image (the ARM tree's firmware.elf) on the simulated board
// under the image backend: it boots from its own reset handler, answers on
// USART1 and over USB byte for byte, its ADC and 1-wire DMA land in the
// emulator's RAM, it programs its calibration record through the flash
// controller, and its stack stays within the build's static bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "host/rig.h"
#include "image/image_cpu.h"
#include "image_fixture.h"
#include "probe/uart_recorder.h"

using namespace sim;

namespace {

using In = AnalogFrontEnd::Input;
constexpr uint32_t kFlashBlock = 0x08000800;  // the image's .flash_block (its linker script)

class ImageBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(backend.cpu, nullptr) << backend.error << " (build the ARM tree first: make arm)";
        if (!fresh_device()) {
            const std::vector<uint8_t> rec = test::default_record_bytes();
            board.flash().load(kFlashBlock, rec.data(), uint32_t(rec.size()));
        }
        board.run_for(20 * kMs);
    }
    virtual bool fresh_device() const { return false; }

    // Sends bytes on USART1 and returns what the firmware answered until the
    // line was quiet for `quiet`.
    std::string exchange(std::string_view bytes, Time quiet = 2 * kMs, Time timeout = 2 * kSec) {
        return test::uart1_exchange(board, uart1_rec, bytes, quiet, timeout);
    }
    // Every command family on both links: motors, shutter, the converter's
    // scan, 1-wire, ADC and flash reports, USB enumeration and class requests.
    void busy() {
        UsbHost &host = board.usb_host();
        host.plug();
        board.run_until([&] { return host.bound() || host.failed(); }, 2 * kSec);
        host.open();
        for (const char *cmd : {"T", "M", "h", "p", "z", "A", "F", "S", "i", "o", "t", "c", "r", "u", "P", "D"}) {
            exchange(cmd, 3 * kMs, 300 * kMs);
            host.write(cmd);
        }
        for (int n = 0; n < 5; ++n) {
            exchange(std::to_string(n) + "500", 3 * kMs);
            exchange("+", 3 * kMs);
            exchange("\n", 3 * kMs);
        }
        host.write("s");
        board.run_for(1500 * kMs);
        host.write("sPB");
        board.run_for(100 * kMs);
    }
    // Runs until the USART1 reply ends with `end`.
    std::string command(std::string_view bytes, std::string_view end, Time timeout = 500 * kMs) {
        uart1_rec.clear();
        board.uart1().write(bytes);
        board.run_until([&] { return uart1_rec.received().ends_with(end); }, timeout);
        return uart1_rec.received();
    }

    // Chosen before the board is built, so that the chip's models find the
    // firmware's memory in the emulator.
    test::ImageBackend backend{FIRMWARE_ELF};
    Rig board;
    UartRecorder uart1_rec{board.uart1()};
};

struct Reply {
    const char *name;
    std::string in, out;
};
void PrintTo(const Reply &r, std::ostream *os) { *os << r.name; }

class ImageReplies : public ImageBoardTest, public ::testing::WithParamInterface<Reply> {};

// The interpreter's replies on USART1, as the host build gives them.
TEST_P(ImageReplies, ByteForByte) { EXPECT_EQ(exchange(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Interpreter, ImageReplies,
    ::testing::Values(Reply{"unknown", std::string("Zq#\x01\xff", 5), "?????"},
                      Reply{"nul_and_plain", std::string("\0\n\0\rdm", 6), "\n\rdm"},
                      Reply{"plus_twice_one_chunk", "++", "+?"}, Reply{"plus_then_minus", "+-", "+?"},
                      Reply{"monitoring_toggle", "M", "M"}, Reply{"zero_then_h", "z", "0\nz"}),
    [](const auto &info) { return std::string(info.param.name); });

// 'T' gives the firmware's millisecond timer, which SysTick's handler counts
// on the image: 100 ms of virtual time later it has counted 100 more.
TEST_F(ImageBoardTest, TimerCountsMilliseconds) {
    auto ms = [](const std::string &r) {
        EXPECT_TRUE(r.starts_with("0 ") && r.ends_with("\nT")) << r;
        return r.size() > 4 ? std::stol(r.substr(2)) : -1;
    };
    const long first = ms(exchange("T"));
    board.run_for(100 * kMs);
    const long second = ms(exchange("T"));
    EXPECT_GE(second - first, 100 + 2);  // the exchange's own quiet time on top
    EXPECT_LE(second - first, 100 + 4);
}

// The ADC's regular sweep reaches ADC_value through DMA channel 1 into the
// emulator's RAM: 'h' reports the shutter supply's code as it changes.
TEST_F(ImageBoardTest, AdcDmaLandsInTheImagesRam) {
    board.analog().set_voltage(In::ShutterSupply, Adc::volts_of(700));
    board.run_for(1 * kMs);
    EXPECT_EQ(exchange("h"), "728\nh");
    board.analog().set_voltage(In::ShutterSupply, Adc::volts_of(4095));
    board.run_for(1 * kMs);
    EXPECT_EQ(exchange("h"), "4258\nh");
}

// 'P' runs the 1-wire engine (timer capture into RAM by DMA, the ADC's
// channel lent and handed back) and reads the probe's ROM code.
TEST_F(ImageBoardTest, OneWireIdThroughDma) {
    static const char digits[] = "0123456789abcdef";
    std::string id = "0x";
    for (uint8_t b : Board::kProbeRom) id += std::string{digits[b >> 4], digits[b & 15]};
    id += "\n";
    const std::string r = command("P", id);
    EXPECT_TRUE(r.starts_with("71 bytes in send buffer\nP")) << r;
    EXPECT_TRUE(r.ends_with(id)) << r;
    EXPECT_EQ(exchange("h").back(), 'h') << "the ADC has its channel back";
}

// Over USB: the Linux-like host enumerates the image's device, opens the
// port, and the interpreter answers there as on USART1.
TEST_F(ImageBoardTest, AnswersOverUsb) {
    UsbHost &host = board.usb_host();
    std::string got;
    host.on_receive([&](std::string_view b) { got += b; });
    host.plug();
    ASSERT_TRUE(board.run_until([&] { return host.bound() || host.failed(); }, 2 * kSec));
    ASSERT_TRUE(host.bound());
    ASSERT_TRUE(host.open());
    board.run_until([&] { return host.idle(); }, 1 * kSec);
    board.run_for(20 * kMs);
    got.clear();
    host.write(std::string("Zq\0dm+", 6));
    board.run_until([&] { return got.size() >= 5; }, 1 * kSec);
    board.run_for(10 * kMs);
    EXPECT_EQ(got, "??dm+");
}

// A freshly programmed device: the firmware finds no record and writes the
// default one through the flash controller (unlock, erase, half-word
// programming), which lands in the emulator's flash.
class FreshImage : public ImageBoardTest {
protected:
    bool fresh_device() const override { return true; }
};

TEST_F(FreshImage, WritesItsCalibrationRecordIntoFlash) {
    board.run_for(200 * kMs);
    const std::vector<uint8_t> want = test::default_record_bytes();
    const uint8_t *flash = backend.cpu->flash(kFlashBlock, uint32_t(want.size()));
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(flash, flash + want.size()), want);
    EXPECT_EQ(exchange("M"), "M") << "the firmware runs on after programming";
}

// RAM holds the power-up pattern where the image put nothing: the stack
// paint between .bss and the initial SP is intact below the deepest stack,
// and that depth stays within the build's static bound on a busy board.
TEST_F(ImageBoardTest, StackStaysWithinTheStaticBound) {
    const uint32_t bound = image::reported_stack_bound(FIRMWARE_ELF);
    ASSERT_GT(bound, 0u) << "firmware.report beside the image has no stack bound";
    const image::ImageStats idle = backend.cpu->stats();
    EXPECT_GT(idle.stack_bytes, 0u);
    const uint32_t sp = backend.cpu->image().initial_sp;
    for (uint32_t a = (backend.cpu->image().ram_used_end + 3) & ~3u; a < sp - idle.stack_bytes; a += 4) {
        uint32_t w;
        std::memcpy(&w, backend.cpu->ram(a, 4), 4);
        ASSERT_EQ(w, image::ImageCpu::kPowerUpWord) << std::hex << a;
    }
    busy();
    const image::ImageStats busy = backend.cpu->stats();
    EXPECT_GE(busy.stack_bytes, idle.stack_bytes);
    EXPECT_LE(busy.stack_bytes, bound);
    std::printf("%s", image::stats_report(*backend.cpu).c_str());
}

// The step clocks' handlers, measured with the motors running, take no more
// cycles than the build's worst-case estimate of them (firmware.report's
// step-clock line: the handler's cycles plus entry and exit), which uses the
// same cycle table at its worst.
TEST_F(ImageBoardTest, StepClockHandlersWithinTheEstimate) {
    std::ifstream f(std::string(FIRMWARE_ELF).substr(0, std::string(FIRMWARE_ELF).rfind('/')) + "/firmware.report");
    std::string line;
    unsigned tim3 = 0, tim4 = 0, entry = 0, exit = 0;
    while (std::getline(f, line))
        if (line.starts_with("step clocks:")) {
            const size_t p = line.find("(tim3_isr ");
            ASSERT_NE(p, std::string::npos) << line;
            ASSERT_EQ(std::sscanf(line.c_str() + p, "(tim3_isr %u, tim4_isr %u, entry %u and exit %u", &tim3, &tim4,
                                  &entry, &exit),
                      4)
                << line;
        }
    ASSERT_GT(tim3, 0u) << "no step-clock line in firmware.report";
    for (int n = 0; n < 5; ++n) {
        exchange(std::to_string(n) + "-2000", 3 * kMs);
        exchange("+", 3 * kMs);
        exchange("\n", 3 * kMs);
    }
    board.run_for(300 * kMs);
    const image::ImageStats s = backend.cpu->stats();
    const image::ImageStats::Handler &h3 = s.handlers[16 + 29], &h4 = s.handlers[16 + 30];
    EXPECT_GT(h3.count, 100u);
    EXPECT_GT(h4.count, 100u);
    EXPECT_GT(h3.max_cycles, uint64_t(entry + exit));
    EXPECT_LE(h3.max_cycles, uint64_t(tim3 + entry + exit));
    EXPECT_LE(h4.max_cycles, uint64_t(tim4 + entry + exit));
    std::printf("%s", image::stats_report(*backend.cpu).c_str());
}

}  // namespace
