// The 1-wire bit engine and the ID transaction on the simulated board: the
// slot timings from the pin's edges, the engine's table and decoding rules,
// the presence threshold, the ADC's DMA channel lent for a run and handed
// back, and 'P' over both links with one device, none, a held line and a
// second 'P' in the middle of a run.
#include <gtest/gtest.h>

#include <libopencm3/stm32/dma.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hardware_ini.h"
#include "onewire.h"
#include "probe/edge_recorder.h"
#include "usb_fixture.h"

namespace sim::test {
namespace {

// What read_from_OWbuf prints for one ROM code answered by a device: a read 1
// is captured when the master's 1 us pulse ends (CNT 1, the rise takes 381
// ns), a read 0 when the device lets go 30 us after the fall.
std::string capture_lines(const OneWireDevice::Rom &rom) {
    std::string s;
    for (uint8_t b : rom) {
        for (int k = 0; k < 8; ++k) s += (b >> k & 1) ? "1 " : "30 ";
        s += "readed \n";
    }
    return s;
}

std::string hex_id(const OneWireDevice::Rom &rom) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (uint8_t b : rom) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s + "\n";
}

const std::string kTableReport = "71 bytes in send buffer\n";

class OneWireTest : public BoardTest {
protected:
    // Sends bytes on USART1 and runs until the reply ends with `end`.
    std::string command(std::string_view bytes, std::string_view end, Time timeout = 200 * kMs) {
        uart1_rec.clear();
        board.uart1().write(bytes);
        board.run_until([&] { return uart1_rec.received().ends_with(end); }, timeout);
        return uart1_rec.received();
    }
    // Runs fn on the firmware's context, as an interrupt handler would.
    void on_firmware(std::function<void()> fn) {
        board.inject_interrupt(std::move(fn));
        board.run_for(10 * kUs);
    }
};

// 'P' with the probe on the bus: the table report and the echo at once, then
// the 64 captures of the answer, 8 a line, and the ROM code as the device
// holds it, family code first.
TEST_F(OneWireTest, IdOfTheProbeWithItsCaptures) {
    const std::string want = kTableReport + "P" + capture_lines(Board::kProbeRom) + hex_id(Board::kProbeRom);
    EXPECT_EQ(command("P", hex_id(Board::kProbeRom)), want);
    EXPECT_EQ(board.onewire_device(0).last_command(), 0x33) << "the pulse and seven bits of 0x19 make Read ROM";

    // Another code, set in the model, and a wrong CRC reported on its own line.
    OneWireDevice::Rom other = OneWireDevice::rom_with_crc(0x01, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    board.onewire_device(0).set_rom(other);
    EXPECT_EQ(command("P", hex_id(other)), kTableReport + "P" + capture_lines(other) + hex_id(other));
    other[7] ^= 0x01;
    board.onewire_device(0).set_rom(other);
    EXPECT_EQ(command("P", "CRC\n"),
              kTableReport + "P" + capture_lines(other) + hex_id(other) + "Error! bad ID CRC\n");
}

// In the host build the low that ends the reset window is 532 ns as the
// devices see it (151 ns of pin low: five register accesses of tim2_isr at
// 28 ns each, then the line's 381 ns rise to the input threshold), below the
// 1 us minimum of a write-1 low. The device takes it as a slot, as the
// firmware counts on, and the simulator says so once however many
// transactions follow.
TEST_F(OneWireTest, ShortPulseEndingTheResetWindowIsOneWarning) {
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(command("P", hex_id(Board::kProbeRom)),
                  kTableReport + "P" + capture_lines(Board::kProbeRom) + hex_id(Board::kProbeRom));
    EXPECT_EQ(warnings_logged("1-wire device", "a low of 532 ns on the bus, shorter than the 1000 ns minimum"), 1u);
    EXPECT_EQ(warnings().size(), 1u);
}

// No device: the error line about 1 ms after the echo, every read slot a 1,
// and an all-ones ID that fails its CRC.
TEST_F(OneWireTest, NoDeviceGivesTheErrorAndAllOnes) {
    board.remove_onewire_devices();
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += "1 1 1 1 1 1 1 1 readed \n";
    EXPECT_EQ(command("P", "CRC\n"), kTableReport + "P" + "error: no 1-wire devices found\n" + lines +
                                         "0xffffffffffffffff\n" + "Error! bad ID CRC\n");
}

// A second 'P' during the slot run of the first abandons it: one set of
// captures and one ID follow the two table reports.
TEST_F(OneWireTest, SecondPDuringARunAbandonsTheFirst) {
    uart1_rec.clear();
    board.uart1().write("P");
    ASSERT_TRUE(board.run_until([&] { return OW_State == OW_READ_STATE; }, 10 * kMs, 10 * kUs));
    board.run_for(2 * kMs);  // well into the 71 slots
    board.uart1().write("P");
    board.run_until([&] { return uart1_rec.received().ends_with(hex_id(Board::kProbeRom)); }, 200 * kMs);
    board.run_for(20 * kMs);
    EXPECT_EQ(uart1_rec.received(), kTableReport + "P" + kTableReport + "P" + capture_lines(Board::kProbeRom) +
                                        hex_id(Board::kProbeRom));
}

// OW_fill_ID(7) fills entry 7 while the line shows entry 0, never filled:
// sixteen zeros. 8 is refused and starts nothing.
TEST_F(OneWireTest, FillIdEntrySevenAndEight) {
    command("T", "T");  // USART1 becomes the channel of the latest command
    uart1_rec.clear();
    on_firmware([] { OW_fill_ID(8); });
    board.run_for(20 * kMs);
    EXPECT_EQ(uart1_rec.received(), "number too big\n");
    EXPECT_EQ(OW_State, OW_OFF_STATE);
    uart1_rec.clear();
    on_firmware([] { OW_fill_ID(7); });
    ASSERT_TRUE(board.run_until([&] { return uart1_rec.received().ends_with("0x0000000000000000\n"); }, 200 * kMs));
    EXPECT_EQ(uart1_rec.received(), kTableReport + capture_lines(Board::kProbeRom) + "0x0000000000000000\n");
    EXPECT_EQ(std::vector<uint8_t>(id_array[7].bytes, id_array[7].bytes + 8),
              std::vector<uint8_t>(Board::kProbeRom.begin(), Board::kProbeRom.end()));
}

// The slot table: 127 slots are the most a successful call leaves, the call
// that stores the 128th returns 0, and nothing goes past it.
TEST_F(OneWireTest, SlotTableRules) {
    struct Case {
        const char *what;
        int before;
        uint8_t (*call)();
        uint8_t result;
        int after;
    };
    const Case cases[] = {
        {"Nbits 0 queues nothing", 120, [] { return OW_add_byte(0xFF, 0, 0); }, 0, 120},
        {"Nbits 0 with ini still empties", 120, [] { return OW_add_byte(0xFF, 0, 1); }, 0, 0},
        {"Nbits 12 queues 8", 100, [] { return OW_add_byte(0x0F, 12, 0); }, 1, 108},
        {"up to 127 succeeds", 120, [] { return OW_add_byte(0x00, 7, 0); }, 1, 127},
        {"the 128th slot returns 0, even as the last asked for", 127, [] { return OW_add_byte(0x01, 1, 0); }, 0, 128},
        {"the call stops at 128", 124, [] { return OW_add_byte(0xFF, 8, 0); }, 0, 128},
        {"a full table takes nothing", 128, [] { return OW_add_byte(0x01, 1, 0); }, 0, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tum2buff_ctr = c.before;
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(tum2buff_ctr, c.after);
    }
    OW_add_byte(0xA5, 8, 1);
    EXPECT_EQ(std::vector<uint16_t>(tim2_buff, tim2_buff + 8),
              (std::vector<uint16_t>{9, 69, 9, 69, 69, 9, 69, 9}))
        << "LSB first";

    command("T", "T");
    uart1_rec.clear();
    uint8_t r0 = 9, r9 = 9;
    on_firmware([&] {
        OW_add_byte(0x19, 8, 1);
        r0 = OW_add_read_seq(0);
        r9 = OW_add_read_seq(9);
    });
    board.run_for(5 * kMs);
    EXPECT_EQ(r0, 0);
    EXPECT_EQ(r9, 1);
    EXPECT_EQ(uart1_rec.received(), "80 bytes in send buffer\n") << "read sequence 0 prints nothing";
    on_firmware([&] { r9 = OW_add_read_seq(6); });  // 80 + 48 reaches 128
    EXPECT_EQ(r9, 0);
    EXPECT_EQ(tum2buff_ctr, 128);
}

// Decoding: a capture of 13 is a 1, 14 a 0, LSB first; each byte's captures
// are printed on a line of their own.
TEST_F(OneWireTest, CapturesThirteenAndFourteenDecodeAsOneAndZero) {
    command("T", "T");
    uart1_rec.clear();
    const uint16_t caps[16] = {13, 14, 13, 14, 13, 14, 13, 14, 14, 14, 14, 14, 14, 14, 14, 0};
    for (int i = 0; i < 16; ++i) tim2_inbuff[i] = caps[i];
    uint8_t out[2] = {};
    on_firmware([&] { read_from_OWbuf(0, 2, out); });
    board.run_for(10 * kMs);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(uart1_rec.received(), "13 14 13 14 13 14 13 14 readed \n14 14 14 14 14 14 14 0 readed \n");
}

// n slots: n low pulses, one per 80 us period after an idle first period, the
// low times of their codes, n captures, and ow_done right after the n-th.
TEST_F(OneWireTest, SlotRunTimingFromThePinsEdges) {
    board.remove_onewire_devices();
    EdgeRecorder pin(board.gpio('A'), 3);
    std::vector<Time> updates;
    board.chip().tim(2).on_update([&] { updates.push_back(board.now()); });
    static const uint8_t cmd[2] = {0xA5, 0x3C};
    on_firmware([] {
        read_buf = nullptr;
        OW_Send(1, cmd, 2);
        OW_add_read_seq(1);
    });
    Tim &tim2 = board.chip().tim(2);
    ASSERT_TRUE(board.run_until([&] { return OW_State == OW_READ_STATE && tim2.counting(); }, 5 * kMs, 1 * kUs));
    const Time start = updates.back();  // the run's UG, just before the counter starts
    ASSERT_TRUE(board.run_until([] { return ow_done != 0; }, 5 * kMs, 1 * kUs));

    std::vector<uint16_t> codes;
    for (uint8_t b : cmd)
        for (int k = 0; k < 8; ++k) codes.push_back((b >> k & 1) ? 9 : 69);
    for (int k = 0; k < 8; ++k) codes.push_back(1);
    std::vector<EdgeRecorder::Edge> e = pin.since(start);
    ASSERT_EQ(e.size(), 2 * codes.size());
    for (size_t k = 0; k < codes.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(e[2 * k].level);
        const Time fall = e[2 * k].t - start;
        EXPECT_GE(fall, (k + 1) * 80 * kUs);
        EXPECT_LT(fall, (k + 1) * 80 * kUs + 1 * kUs);
        // Low for the code's microseconds and the rise, to a timer clock (14 ns)
        // and a register access (28 ns, where the models' events run).
        EXPECT_NEAR(double(e[2 * k + 1].t - e[2 * k].t), double(codes[k] * kUs + board.onewire().rise_time()), 42);
        EXPECT_EQ(tim2_inbuff[k], codes[k]);
    }
    // ow_done rose at the last capture: the rising edge was its last event.
    board.run_for(0);
    EXPECT_LT(board.now() - e.back().t, 5 * kUs);
}

// Presence is decided from the window's last rising edge: 548 is none, 549 a
// device. The device's presence pulse is shortened so that its end falls there.
TEST_F(OneWireTest, PresenceThresholdAt548And549) {
    struct Case {
        Time low;  // the presence pulse: ends 529.76 us + low after the window starts
        uint16_t edge;
        bool error;
    };
    const Case cases[] = {{18500, 548, true}, {19500, 549, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.edge);
        OneWireDevice::Timing t = board.onewire_device(0).timing();
        t.presence_low = c.low;
        board.onewire_device(0).set_timing(t);
        const std::string reply = command("P", "\n0x", 200 * kMs);
        board.run_for(50 * kMs);
        EXPECT_EQ(rstat, c.edge);
        EXPECT_EQ(OW_get_reset_status(), c.error ? 0 : 1);
        EXPECT_EQ(reply.find("error: no 1-wire devices found\n") != std::string::npos, c.error) << reply;
    }
}

// The ADC's samples stay frozen while a run holds DMA1 channel 1; after the
// hand-back the scan restarts at slot 0 and the next sweep is live.
TEST_F(OneWireTest, AdcFrozenDuringTheRunAndLiveAfterIt) {
    using In = AnalogFrontEnd::Input;
    constexpr Time kSweep = 210 * kUs;
    board.analog().set_voltage(In::Trd0, Adc::volts_of(1111));
    board.run_for(2 * kSweep);
    ASSERT_EQ(ADC_value[0], 1111);
    const uint32_t values = uint32_t(reinterpret_cast<uintptr_t>(ADC_value));
    const uint32_t caps = uint32_t(reinterpret_cast<uintptr_t>(tim2_inbuff));
    std::vector<Time> adc_writes;
    Time last_capture = 0;
    board.chip().dma().on_transfer([&](unsigned ch, uint32_t, uint32_t dst, uint32_t) {
        if (ch != 1) return;
        if (dst - values < 20) adc_writes.push_back(board.now());
        if (dst - caps < 256) last_capture = board.now();
    });
    uart1_rec.clear();
    board.uart1().write("P");
    ASSERT_TRUE(board.run_until([] { return OW_State == OW_READ_STATE; }, 10 * kMs, 10 * kUs));
    adc_writes.clear();
    board.analog().set_voltage(In::Trd0, Adc::volts_of(2222));
    ASSERT_TRUE(board.run_until([] { return OW_State == OW_OFF_STATE; }, 10 * kMs, 1 * kUs));
    EXPECT_TRUE(adc_writes.empty());
    EXPECT_EQ(ADC_value[0], 1111);
    board.run_for(kSweep + 30 * kUs);
    ASSERT_GE(adc_writes.size(), 10u);
    EXPECT_LT(adc_writes.front() - last_capture, kSweep + 30 * kUs);
    EXPECT_EQ(ADC_value[0], 2222);
}

// A line held low: no rising edge in the reset window, so no presence (the
// edge of an earlier window is not taken for one), and a run that never ends;
// both links go on answering.
class OneWireUsb : public UsbTest {};

TEST_F(OneWireUsb, HeldLineNeverEndsTheRunAndBothLinksAnswer) {
    open_port();
    EXPECT_EQ(usb_exchange("P", 3 * kMs).substr(0, kTableReport.size() + 1), kTableReport + "P");
    until_quiet(30 * kMs);
    ASSERT_TRUE(usb_rec.received().ends_with(hex_id(Board::kProbeRom)));
    board.onewire().hold_low(true);
    usb_rec.clear_received();
    EXPECT_TRUE(host().write("P"));
    until_quiet(30 * kMs);
    EXPECT_EQ(usb_rec.received(), kTableReport + "P" + "error: no 1-wire devices found\n");
    board.run_for(100 * kMs);
    EXPECT_EQ(OW_State, OW_READ_STATE);
    EXPECT_EQ(ow_done, 0);
    const std::string t = usb_exchange("T");
    EXPECT_TRUE(t.starts_with("0 ") && t.ends_with("\nT")) << t;
    const std::string u = uart_command("T", "\nT");
    EXPECT_TRUE(u.starts_with("0 ") && u.ends_with("\nT")) << u;
}

// A transfer error on either channel (its memory address pointed off RAM by
// the test while the run plays) is reported from the channel's interrupt. The
// run goes on after an error on channel 7 (the compare value in force keeps
// playing) and ends with the last capture; after one on channel 1 it never ends.
TEST_F(OneWireTest, DmaTransferErrorsAreReported) {
    struct Case {
        uint8_t channel;
        const char *message;
        bool run_ends;
    };
    const Case cases[] = {{DMA_CHANNEL7, "DMA out transfer error\n", true}, {DMA_CHANNEL1, "DMA in transfer error\n", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        uart1_rec.clear();
        board.uart1().write("P");
        ASSERT_TRUE(board.run_until([&] { return OW_State == OW_READ_STATE && board.chip().tim(2).counting(); },
                                    10 * kMs, 1 * kUs));
        board.run_for(1 * kMs);
        DMA1_CCR(c.channel) &= ~DMA_CCR_EN;
        DMA1_CMAR(c.channel) = 0xFFFFFF00;
        DMA1_CCR(c.channel) |= DMA_CCR_EN;
        board.run_for(60 * kMs);  // the capture lines take 25 ms at 115200
        const std::string got = uart1_rec.received();
        EXPECT_EQ(got.substr(0, kTableReport.size() + 1 + strlen(c.message)), kTableReport + "P" + c.message);
        EXPECT_EQ(OW_State, c.run_ends ? OW_OFF_STATE : OW_READ_STATE);
        EXPECT_EQ(got.find("\n0x") != std::string::npos, c.run_ends) << got;
    }
}

// The CRC of the 1-wire standard on the reference's codes.
TEST(OneWireCrc, KnownCodes) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t crc;
    };
    const Case cases[] = {
        {{0x28, 0xFF, 0x40, 0x33, 0x72, 0x16, 0x04}, 0xE6},
        {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2},
        {{0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}, 0x77},
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xA1},
        {{0x28, 0xFF, 0x40, 0x33, 0x72, 0x16, 0x04, 0xE6}, 0x00},
    };
    for (const Case &c : cases) EXPECT_EQ(OW_CRC8(c.bytes.data(), uint8_t(c.bytes.size())), c.crc);
}

// A second 'P' taken in while the first one's transaction is under way, at
// each phase of it, from each link. Taken in before the first has given DMA1
// channel 1 back to the ADC, it abandons the first (which prints nothing
// more) and runs in full; taken in after that, both run in full. Around the
// ends of the reset window and of the slot run the second 'P' is swept over
// every register access (28 ns) from 3.5 us before to 0.5 us after. At every
// point the channel moves only ADC1's results into ADC_value and TIM2's
// captures into tim2_inbuff, and the scan is in step after each exchange:
// slot i holds input i.
enum class Link { Usb, Usart1 };
enum class Phase {
    ResetWindow,  // 500 us into the reset window
    WindowEnd,    // swept over the end of the reset window
    Slots,        // 3 ms into the slot run
    RunEnd,       // swept over the run's last capture
    HandedBack,   // 20 us after the last capture: the ADC has the channel again
};
struct RaceCase {
    const char *name;
    Link link;
    Phase phase;
};

void PrintTo(const RaceCase &c, std::ostream *o) { *o << c.name; }

constexpr uint32_t kAdcDr = 0x4001244C, kTim2Ccr3 = 0x4000003C;  // RM0008 11.12.14, 15.4.15
constexpr int64_t kAccess = 28;                                   // one register access at 72 MHz

class OneWireSecondP : public UsbTest, public ::testing::WithParamInterface<RaceCase> {
protected:
    // USART1 at its start-up 115200 8N1 without the cable; the USB port open
    // with it.
    void SetUp() override {
        if (GetParam().link == Link::Usb) {
            UsbTest::SetUp();
            open_port();
        } else {
            BoardTest::SetUp();
        }
        set_inputs(0);
        board.run_for(1 * kMs);
        const uint32_t values = uint32_t(reinterpret_cast<uintptr_t>(ADC_value));
        const uint32_t caps = uint32_t(reinterpret_cast<uintptr_t>(tim2_inbuff));
        board.chip().dma().on_transfer([=, this](unsigned ch, uint32_t src, uint32_t dst, uint32_t) {
            if (ch != 1) return;
            if (dst - caps < sizeof tim2_inbuff && src == kTim2Ccr3) {
                // The probe's last two bits are 1s: the last capture comes one
                // slot period after the one before.
                if (++captures == kSlotsOfP - 1 && milestone == Phase::RunEnd) second_at(board.now() + 80 * kUs);
                if (captures == kSlotsOfP && milestone == Phase::HandedBack) second_at(board.now() + 20 * kUs);
            } else if (!(dst - values < sizeof ADC_value && src == kAdcDr)) {
                ++stray;
            }
        });
        // The reset window's first update is ow_reset's own, which pulls the line.
        board.chip().tim(2).on_update([this] {
            if (OW_State != OW_SEND_STATE || ow_done || window_start) return;
            window_start = board.now();
            if (milestone == Phase::ResetWindow) second_at(window_start + 500 * kUs);
            if (milestone == Phase::WindowEnd) second_at(window_start + 1000 * kUs);
        });
    }
    static constexpr unsigned kSlotsOfP = 71;

    // A distinct sample for each input, in each round (0..7).
    void set_inputs(int r) {
        for (unsigned i = 0; i < AnalogFrontEnd::kInputs; ++i)
            board.analog().set_voltage(AnalogFrontEnd::Input(i), Adc::volts_of(code(i, r)));
    }
    static uint16_t code(unsigned input, int r) { return uint16_t(300 + 350 * input + 40 * (r & 7)); }

    void send_p() {
        if (GetParam().link == Link::Usb) {
            EXPECT_TRUE(host().write("P"));
            return;
        }
        // The byte's frame ends now: its interrupt is taken at the next point.
        Usart &u = board.chip().usart(1);
        UartFrame f;
        f.fmt = u.current_format();
        f.end = board.now();
        f.start = f.end - f.fmt.frame_time();
        f.data = 'P';
        u.receive(f);
    }
    void second_at(Time t) {
        board.at(Time(int64_t(t) + offset), [this] { send_p(); });
        milestone.reset();
    }
    std::string received() { return GetParam().link == Link::Usb ? usb_rec.received() : uart1_rec.received(); }

    // One exchange: the first 'P', the second at `at` plus `offset`; what the
    // link received once both have answered.
    std::string exchange(Phase at, int64_t offset_from_it) {
        usb_rec.clear_received();
        uart1_rec.clear();
        captures = 0;
        window_start = 0;
        offset = offset_from_it;
        milestone = at;
        send_p();
        if (at == Phase::Slots) {
            EXPECT_TRUE(board.run_until([] { return OW_State == OW_READ_STATE; }, 10 * kMs, 1 * kUs));
            second_at(board.now() + 3 * kMs);
        }
        // The shorter of the two outcomes is the abandoned one; then 10 ms
        // for anything that should not come.
        const std::string end = hex_id(Board::kProbeRom);
        board.run_until([&] { return received().size() >= abandoned().size() && received().ends_with(end); },
                        300 * kMs);
        board.run_for(10 * kMs);
        EXPECT_EQ(OW_State, OW_OFF_STATE);
        EXPECT_EQ(ow_done, 1);
        const std::string got = received();
        expect_scan_in_step();
        return got;
    }
    // New samples on every input land in their own slots within two sweeps.
    void expect_scan_in_step() {
        set_inputs(++round);
        board.run_for(500 * kUs);
        for (unsigned i = 0; i < AnalogFrontEnd::kInputs; ++i) EXPECT_EQ(ADC_value[i], code(i, round)) << "slot " << i;
    }
    static std::string one() { return kTableReport + "P" + capture_lines(Board::kProbeRom) + hex_id(Board::kProbeRom); }
    static std::string abandoned() { return kTableReport + "P" + one(); }
    static std::string both() { return one() + one(); }

    unsigned captures = 0, stray = 0;
    int round = 0;
    Time window_start = 0;
    int64_t offset = 0;
    std::optional<Phase> milestone;
};

TEST_P(OneWireSecondP, AbandonsTheFirstAndKeepsTheAdcInStep) {
    const RaceCase &c = GetParam();
    if (c.phase == Phase::WindowEnd || c.phase == Phase::RunEnd) {
        unsigned n_abandoned = 0, n_both = 0;
        for (int64_t d = -3500; d <= 500; d += kAccess) {
            SCOPED_TRACE(d);
            const std::string got = exchange(c.phase, d);
            n_abandoned += got == abandoned();
            n_both += got == both();
            if (got != abandoned() && got != both()) ADD_FAILURE() << got;
        }
        // The end of the window is followed by the run, so a 'P' around it
        // always abandons the first; around the run's end, some come after
        // the hand-back.
        EXPECT_GT(n_abandoned, 0u);
        if (c.phase == Phase::RunEnd) EXPECT_GT(n_both, 0u);
        else EXPECT_EQ(n_both, 0u);
        std::printf("%u abandoned the first, %u came after it\n", n_abandoned, n_both);
    } else {
        EXPECT_EQ(exchange(c.phase, 0), c.phase == Phase::HandedBack ? both() : abandoned());
        // The first run: none in the window, cut short in the slots, whole after it.
        if (c.phase == Phase::Slots) {
            EXPECT_GT(captures, kSlotsOfP);
            EXPECT_LT(captures, 2 * kSlotsOfP);
        } else {
            EXPECT_EQ(captures, c.phase == Phase::ResetWindow ? kSlotsOfP : 2 * kSlotsOfP);
        }
    }
    EXPECT_EQ(stray, 0u) << "transfers of DMA1 channel 1 that were neither a capture nor a sample";
}

const RaceCase kRaceCases[] = {
    {"UsbResetWindow", Link::Usb, Phase::ResetWindow}, {"Usart1ResetWindow", Link::Usart1, Phase::ResetWindow},
    {"UsbWindowEnd", Link::Usb, Phase::WindowEnd},     {"Usart1WindowEnd", Link::Usart1, Phase::WindowEnd},
    {"UsbSlots", Link::Usb, Phase::Slots},             {"Usart1Slots", Link::Usart1, Phase::Slots},
    {"UsbRunEnd", Link::Usb, Phase::RunEnd},           {"Usart1RunEnd", Link::Usart1, Phase::RunEnd},
    {"UsbHandedBack", Link::Usb, Phase::HandedBack},   {"Usart1HandedBack", Link::Usart1, Phase::HandedBack},
};
INSTANTIATE_TEST_SUITE_P(Phases, OneWireSecondP, ::testing::ValuesIn(kRaceCases),
                         [](const ::testing::TestParamInfo<RaceCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sim::test
