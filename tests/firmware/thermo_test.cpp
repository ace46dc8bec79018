// The external converter over SPI1: the transport on the pins, the driver's
// reset and checks against the converter model and its faults, and the
// eight-channel thermoresistor scan with its commands, over the USB port.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <libopencm3/stm32/gpio.h>

#include "main.h"
#include "probe/edge_recorder.h"
#include "usb_fixture.h"

namespace sim::test {
namespace {

// A pin's recorded levels: its level when recording began, and its changes.
using PinTrace = EdgeRecorder;

// The bytes of one SPI transfer as decoded from the pins.
struct Transfer {
    Time start;
    std::vector<uint8_t> mosi;
};

// Decodes SPI mode 3 (SCK idle high, sampled on the rising edge, MSB first)
// from the recorded SCK and MOSI levels. The bytes of one transfer follow one
// another half a bit (889 ns) apart; a longer pause starts a new transfer. An independent reading of the pins: the
// SPI model's own state is not looked at.
std::vector<Transfer> decode_mode3(const PinTrace &sck, const PinTrace &mosi, Time gap = 1000 * kNs) {
    std::vector<Transfer> out;
    unsigned bits = 0;
    uint8_t byte = 0;
    Time last = 0;
    bool idle_high_seen = sck.initial();
    for (const EdgeRecorder::Edge &e : sck.edges()) {
        if (!e.level) {  // falling: a bit starts
            if (bits == 0 && (out.empty() || e.t - last > gap)) out.push_back({e.t, {}});
            continue;
        }
        if (!idle_high_seen) break;  // mode 0 or 1 would start from low
        byte = uint8_t(byte << 1 | mosi.level_at(e.t));
        if (++bits == 8) {
            out.back().mosi.push_back(byte);
            bits = 0;
            byte = 0;
            last = e.t;
        }
    }
    return out;
}

// Eight different thermoresistors, the USB port open.
class ThermoTest : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        open_port();
        for (unsigned n = 0; n < 8; ++n) trd().set_resistance(n, kOhms[n]);
    }
    Thermoresistors &trd() { return board.thermoresistors(); }
    Ad7794 &adc() { return board.ad7794(); }
    // Sends bytes and runs until the tty has received `end` (or timeout).
    std::string usb_until(std::string_view bytes, std::string_view end, Time timeout) {
        usb_rec.clear_received();
        if (!bytes.empty()) {
            EXPECT_TRUE(host().write(bytes));
        }
        board.run_until([&] { return usb_rec.received().find(end) != std::string::npos; }, timeout);
        return usb_rec.received();
    }
    // The eight values 's' prints while the scan runs.
    std::vector<uint32_t> values() {
        const std::string r = usb_exchange("s");
        std::vector<uint32_t> v;
        const std::string head = "AD7794 values: ";
        EXPECT_EQ(r.rfind(head, 0), 0u) << r;
        size_t p = head.size();
        for (int i = 0; i < 8 && p < r.size(); ++i) {
            size_t q = r.find(' ', p);
            v.push_back(uint32_t(std::stoul(r.substr(p, q - p))));
            p = q + 1;
        }
        EXPECT_EQ(r.substr(p), "\ns");
        return v;
    }
    // A full cycle of eight channels: the multiplexer's enable has risen 8 times.
    void run_cycle(Time timeout = 12 * kSec) {
        PinTrace &en = keep<PinTrace>(board.gpio('D'), 13);
        ASSERT_TRUE(board.run_until(
            [&] {
                unsigned rises = 0;
                for (const EdgeRecorder::Edge &e : en.edges()) rises += e.level;
                return rises >= 9;  // the ninth starts the next cycle: the eighth has been released
            },
            timeout));
    }
    template <class T, class... A>
    T &keep(A &&...a) {
        auto p = std::make_shared<T>(std::forward<A>(a)...);
        kept_.push_back(p);
        return *p;
    }
    // 2^25 R / Rref: the sum of two conversions at gain 2 (the scan's scale).
    static double ideal(double r) { return std::ldexp(1.0, 25) * r / Thermoresistors::kRref; }

    static constexpr double kOhms[8] = {803.0, 882.2, 960.9, 1000.0, 1039.0, 1077.9, 1155.4, 1309.0};
    std::vector<std::shared_ptr<void>> kept_;
};

// Nothing touches the converter before a command: no SPI clock, no reset, and
// the monitoring line and 's' report it off.
TEST_F(ThermoTest, NoConversionBeforeACommand) {
    PinTrace &sck = keep<PinTrace>(board.gpio('B'), 3);
    board.run_for(2 * kSec);
    EXPECT_TRUE(sck.edges().empty());
    EXPECT_EQ(adc().resets(), 0u);
    EXPECT_EQ(usb_exchange("M"), "M");
    board.run_until([&] { return usb_rec.received().size() > 1; }, 10 * kSec);
    until_quiet();
    const std::string line = usb_rec.received();
    EXPECT_TRUE(line.ends_with(" no AD7794 found\n")) << line;
}

// The driver's first access after start-up goes out at once, every access is
// mode 3 on the pins with the exact bytes of the driver's table, and the data
// read (0x58, 0, 0, 0) brings back the converter's result.
TEST_F(ThermoTest, TransfersOnThePinsAreTheDriversFramesInMode3) {
    PinTrace &sck = keep<PinTrace>(board.gpio('B'), 3);
    PinTrace &mosi = keep<PinTrace>(board.gpio('B'), 5);
    const Time t0 = board.now();
    ASSERT_TRUE(host().write("S"));  // single conversion: a shorter channel
    ASSERT_TRUE(host().write("i"));
    const uint64_t conversions = adc().conversions();
    ASSERT_TRUE(board.run_until([&] { return adc().conversions() > conversions && adc().status() & 0x80; }, 2 * kSec))
        << "a conversion done and read";
    EXPECT_TRUE(sck.initial()) << "SCK idles high (CPOL 1)";
    const std::vector<Transfer> t = decode_mode3(sck, mosi);
    ASSERT_GE(t.size(), 12u);
    EXPECT_LT(t[0].start - t0, 2 * kMs) << "no 10 ms wait before the first transfer";
    const std::vector<std::vector<uint8_t>> expected = {
        {0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF},  // reset: 48 ones
        {0x40, 0x00},                              // status
        {0x08, 0x60, 0x00},                        // mode: power-down
        {0x10, 0x11, 0xA0},                        // configuration 0x10A0, gain code 1
        {0x28, 0x03},                              // IO: both sources at 1 mA
        {0x50, 0x00, 0x00},                        // read configuration
        {0x10, 0x11, 0xA0},                        // channel 0
        {0x08, 0xA0, 0x0F},                        // internal full-scale calibration
    };
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(t[i].mosi, expected[i]) << "transfer " << i;
    // The read of the data register, and what the converter answered there:
    // the MISO bits the master sampled are the result the model holds.
    auto read = std::find_if(t.begin(), t.end(), [](const Transfer &x) { return x.mosi[0] == 0x58; });
    ASSERT_NE(read, t.end());
    EXPECT_EQ(read->mosi, (std::vector<uint8_t>{0x58, 0, 0, 0}));
    board.run_for(5 * kMs);
    EXPECT_EQ(values()[0], 2 * adc().data());
}

// A transfer whose interrupt never runs: read_SPI gives up after 100 ms, and
// the next write_SPI after 10 ms with its message.
TEST_F(ThermoTest, TransferWithoutItsInterruptTimesOut) {
    constexpr uint32_t NVIC_ICER1 = 0xE000E184;
    machine().bus.write(NVIC_ICER1, 4, 1u << (35 - 32));  // SPI1's interrupt disabled
    usb_rec.clear_received();
    ASSERT_TRUE(host().write("i"));
    const Time t0 = board.now();
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().ends_with("i"); }, 1 * kSec));
    EXPECT_NEAR(double(board.now() - t0) / kMs, 100, 3);
    EXPECT_EQ(usb_rec.received(), "SPI error: can't send reset sequence!\nADC signal is absent! Check connection.\ni");
    usb_rec.clear_received();
    ASSERT_TRUE(host().write("i"));
    const Time t1 = board.now();
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().ends_with("i"); }, 1 * kSec));
    EXPECT_NEAR(double(board.now() - t1) / kMs, 10, 3);
    EXPECT_EQ(usb_rec.received(),
              "SPI error: no EOT flag!\nSPI error: can't send reset sequence!\nADC signal is absent! Check connection.\ni");
}

// Another handler (all run at one priority) holds the SPI interrupt off for
// 40 us, starting at a moment of the first reset transfer. While it holds the
// first byte's answer unread, the second byte ends and is lost to an overrun
// (RM0008 25.4.7): the transport sends that transfer again and the converter
// comes up. A hold that ends before the second byte does costs nothing.
// Cases: when the hold starts, into the transfer's first byte (14.2 us long);
// how many reset transfers then reach the pins.
TEST_F(ThermoTest, ReceivedByteLostToAnOverrunIsTransferredAgain) {
    const struct {
        Time hold_from;
        size_t reset_transfers;
    } cases[] = {
        {2 * kUs, 4},   // both bytes end during the hold: the second is lost
        {12 * kUs, 4},  // so too just before the first byte ends
        {20 * kUs, 3},  // the first answer already read: the second waits unharmed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hold_from);
        PinTrace &sck = keep<PinTrace>(board.gpio('B'), 3);
        PinTrace &mosi = keep<PinTrace>(board.gpio('B'), 5);
        const Spi &spi = board.chip().spi(1);
        usb_rec.clear_received();
        ASSERT_TRUE(host().write("iI"));  // 'I': no scan afterwards
        ASSERT_TRUE(board.run_until([&] { return spi.busy(); }, 100 * kMs, 100 * kNs));
        board.run_for(c.hold_from);
        board.inject_interrupt([] {
            const Time until = machine().sched.now() + 40 * kUs;
            while (machine().sched.now() < until) gpio_get(GPIOA, GPIO0);  // each read takes its access time
        });
        ASSERT_TRUE(board.run_until([&] { return usb_rec.received().ends_with("I"); }, 2 * kSec));
        EXPECT_EQ(usb_rec.received(), "ADC ready\niI");
        const std::vector<Transfer> t = decode_mode3(sck, mosi);
        size_t resets = 0;
        while (resets < t.size() && t[resets].mosi == std::vector<uint8_t>{0xFF, 0xFF}) ++resets;
        EXPECT_EQ(resets, c.reset_transfers);
    }
}

// The converter missing: its data line held low reads status 0, floating high
// reads 0xFF; each is reported as no device, and the scan stays off.
TEST_F(ThermoTest, AbsentConverterIsReportedByItsDataLine) {
    struct Case {
        Drive line;
        const char *reply;
    };
    const Case cases[] = {
        {Drive::Low, "There's no AD7794 signature found\nSPI error: device can't do reset!\n"
                     "ADC signal is absent! Check connection.\ni"},
        {Drive::PullUp, "There's no AD7794 signature found\nDATA_ERROR\nSTATUS_NOREF\n"
                        "SPI error: device can't do reset!\nADC signal is absent! Check connection.\ni"},
    };
    for (const Case &c : cases) {
        board.remove_ad7794(c.line);
        EXPECT_EQ(usb_exchange("i", 5 * kMs), c.reply);
        // Still off: 's' tries the bring-up again, then asks to wait.
        const std::string again = std::string(c.reply, std::string(c.reply).size() - 1);
        EXPECT_EQ(usb_exchange("s", 5 * kMs), again + "wait: values aren't ready yet\ns");
    }
}

// 'i' brings the converter up; every cycle of eight channels starts with a new
// bring-up and one "ADC ready\n"; the values match the board's resistances.
// Double conversion cancels the sources' mismatch that single conversion
// shows, and single conversion gives even values.
TEST_F(ThermoTest, ScanMeasuresEveryChannelWithDoubleAndSingleConversion) {
    adc().set_mismatch(0.004);
    // 'i' answers for its own bring-up; the scan's first step, a millisecond
    // later, is the first cycle's.
    EXPECT_EQ(usb_exchange("i", 5 * kMs), "ADC ready\niADC ready\n");
    usb_rec.clear_received();
    run_cycle();
    EXPECT_EQ(usb_rec.received(), "ADC ready\n") << "the next cycle's bring-up, once";
    std::vector<uint32_t> d = values();
    for (unsigned n = 0; n < 8; ++n) EXPECT_NEAR(d[n], ideal(kOhms[n]), 8) << "channel " << n << " double";

    EXPECT_EQ(usb_exchange("S"), "S");
    run_cycle();
    std::vector<uint32_t> s = values();
    for (unsigned n = 0; n < 8; ++n) {
        EXPECT_EQ(s[n] % 2, 0u) << "channel " << n;
        // One conversion weighs I1 / (I1 + I2) = (1 + m / 2) / 2 of the sum.
        EXPECT_NEAR(s[n], ideal(kOhms[n]) * 1.002, 8) << "channel " << n << " single";
        EXPECT_GT(s[n] - d[n], 1000u) << "the mismatch shows";
    }
}

// A result of 0 is returned as 1, so a channel at zero resistance reads 2.
TEST_F(ThermoTest, ZeroResultIsReturnedAsOne) {
    adc().set_noise(0);
    trd().set_resistance(0, 1e-9);
    usb_exchange("Di");
    run_cycle();
    EXPECT_EQ(values()[0], 2u);
}

// 'g' with the converter off does nothing; 8 is refused silently; 7 is taken
// and refuses the calibration, and at the next cycle start the bring-up fails
// and the scan stops.
TEST_F(ThermoTest, GainCommandsAndGain7StoppingTheScan) {
    // At gain 128 the scan's conversions must stay in range to reach the next
    // cycle (an over-range result is an error that restarts the conversion).
    for (unsigned n = 0; n < 8; ++n) trd().set_resistance(n, 10.0);
    EXPECT_EQ(usb_exchange("g3\n"), "g\n");
    EXPECT_EQ(usb_exchange("+"), "3+");
    EXPECT_EQ(usb_exchange("\n"), "\n") << "converter off: no output";
    usb_exchange("Si", 5 * kMs);
    usb_exchange("g8\n");
    usb_exchange("+");
    EXPECT_EQ(usb_exchange("\n"), "Change gain to 8\n\n");
    EXPECT_EQ(adc().config() & 0x700, 0x100u) << "gain code unchanged";
    usb_exchange("g7\n");
    usb_exchange("+");
    EXPECT_EQ(usb_exchange("\n"), "Change gain to 7\ngain = 7, can't calibrate!\n\n");
    EXPECT_EQ(adc().config() & 0x700, 0x700u);
    const std::string r = usb_until("", "Error: can't initialize AD7794!\n", 10 * kSec);
    EXPECT_TRUE(r.ends_with("gain = 7, can't calibrate!\nError: can't initialize AD7794!\n")) << r;
    PinTrace &sck = keep<PinTrace>(board.gpio('B'), 3);
    board.run_for(1 * kSec);
    EXPECT_TRUE(sck.edges().empty()) << "scan off";
    EXPECT_EQ(usb_exchange("s", 5 * kMs),
              "gain = 7, can't calibrate!\nError: can't initialize AD7794!\nwait: values aren't ready yet\ns")
        << "'s' tries the bring-up again, still at gain 7";
}

// 'g' while the scan measures a channel, for every gain code and at several
// moments of the channel's two conversions (the command sent that long after
// the channel was selected; the channel's resistance changes at the same
// moment). The scan goes on; the part's calibration for the new gain runs to
// its end, cut short by no set-up or conversion; and the channel's value
// comes from conversions started after it, at the new gain and of the new
// resistance. Code 7 cannot be calibrated: the channel is measured again at
// once, and the next cycle's bring-up is refused and stops the scan.
TEST_F(ThermoTest, GainChangeDuringTheScanLeavesItRunning) {
    for (unsigned n = 0; n < 8; ++n) trd().set_resistance(n, 10.0);  // in range at every gain
    const struct {
        unsigned channel;
        Time after_select;
        const char *moment;
        unsigned gain;
    } rows[] = {
        // Every other channel, so that the row is ready before its channel begins.
        {1, 0, "at the channel's start", 1},  // the gain in use: calibrated again
        {3, 10 * kMs, "early in the first conversion", 0},
        {5, 240 * kMs, "half-way through the first conversion", 2},
        {7, 479 * kMs, "at the end of the first conversion", 3},
        {1, 495 * kMs, "early in the second conversion", 4},
        {3, 725 * kMs, "half-way through the second conversion", 5},
        {5, 955 * kMs, "at the end of the second conversion", 6},
        {7, 240 * kMs, "half-way through the first conversion", 7},
    };
    Gpio &d = board.gpio('D');
    PinTrace &enable = keep<PinTrace>(d, 13);
    auto mux = [&] { return unsigned(d.odr() >> 10) & 0xF; };
    // 2^24 G R / Rref: the sum of two conversions at gain code g.
    auto expected = [](unsigned g, double r) { return std::ldexp(1.0, 24 + int(g)) * r / Thermoresistors::kRref; };
    const Time conversion = 1 * kMs + Ad7794::settle_time(15);
    EXPECT_EQ(usb_exchange("i", 5 * kMs), "ADC ready\niADC ready\n");
    EXPECT_EQ(usb_exchange("g1\n"), "g\n");
    EXPECT_EQ(usb_exchange("+"), "1+");
    for (size_t k = 0; k < std::size(rows); ++k) {
        const auto &row = rows[k];
        SCOPED_TRACE(std::string(row.moment) + ", gain code " + std::to_string(row.gain));
        ASSERT_TRUE(board.run_until([&] { return mux() == (8 | row.channel); }, 10 * kSec));
        ASSERT_FALSE(enable.edges().empty());
        const Time selected = enable.edges().back().t;
        ASSERT_TRUE(enable.edges().back().level);
        const Time at = selected + row.after_select;
        ASSERT_LE(board.now(), at + 100 * kUs) << "the channel began before the row was ready";
        if (board.now() < at) board.run_for(at - board.now());
        const uint64_t done = adc().calibrations_done(), aborted = adc().calibrations_aborted();
        trd().set_resistance(row.channel, 15.0);
        const Time sent = board.now();
        EXPECT_EQ(usb_exchange("\n"), "Change gain to " + std::to_string(row.gain) + "\n" +
                                          (row.gain == 7 ? "gain = 7, can't calibrate!\n" : "") + "\n");
        usb_rec.clear_received();
        ASSERT_TRUE(board.run_until([&] { return mux() != (8 | row.channel); }, 4 * kSec)) << "channel finished";
        const Time took = board.now() - sent;
        EXPECT_EQ(usb_rec.received(), "") << "no error, no time-out";
        EXPECT_EQ(adc().calibrations_done(), done + (row.gain < 7 ? 1 : 0));
        EXPECT_EQ(adc().calibrations_aborted(), aborted);
        // Full-scale calibration: 2 / fADC at gain 1, 4 / fADC above.
        const Time calibration = row.gain == 7 ? 0 : (row.gain == 0 ? 1 : 2) * Ad7794::settle_time(15);
        EXPECT_GE(took, calibration + 2 * conversion) << "both conversions after the calibration";
        EXPECT_NEAR(ad7794_values[row.channel], expected(row.gain, 15.0), 8);
        trd().set_resistance(row.channel, 10.0);
        if (k + 1 < std::size(rows)) {
            if (row.channel == 7) {
                EXPECT_EQ(usb_until("", "ADC ready\n", 10 * kMs), "ADC ready\n") << "the next cycle";
            }
            const std::string next = std::to_string(rows[k + 1].gain);
            EXPECT_EQ(usb_exchange("g" + next + "\n"), "g\n");
            EXPECT_EQ(usb_exchange("+"), next + "+");
        }
    }
    EXPECT_EQ(usb_until("", "Error: can't initialize AD7794!\n", 10 * kSec),
              "gain = 7, can't calibrate!\nError: can't initialize AD7794!\n");
}

// 'I' stops the scan at once and leaves the multiplexer as it is; 'i' brings
// the converter up again and the scan goes on with the same channel, whose
// value is still right.
TEST_F(ThermoTest, StopLeavesTheMultiplexerAndRestartGoesOnFromTheSameChannel) {
    usb_exchange("Si", 5 * kMs);
    Gpio &d = board.gpio('D');
    auto mux = [&] { return (d.odr() >> 10) & 0xF; };
    ASSERT_TRUE(board.run_until([&] { return mux() == (8 | 3); }, 5 * kSec));
    board.run_for(200 * kMs);  // channel 3's conversion is under way
    PinTrace &sck = keep<PinTrace>(board.gpio('B'), 3);
    EXPECT_EQ(usb_exchange("I"), "I");
    sck.clear();
    board.run_for(1 * kSec);
    EXPECT_TRUE(sck.edges().empty()) << "no access after 'I'";
    EXPECT_EQ(mux(), 8u | 3u) << "channel 3 still selected";
    EXPECT_EQ(usb_exchange("i", 5 * kMs), "ADC ready\ni");
    trd().set_resistance(3, 1234.5);
    ASSERT_TRUE(board.run_until([&] { return mux() == (8 | 4); }, 2 * kSec)) << "channel 3 finished";
    EXPECT_NEAR(values()[3], ideal(1234.5) * 1.002, 8);
}

// The scan's decision for a converter that stops converting (RDY stays high):
// it gives up once the conversion has run for twice the longest legitimate
// wait (a calibration and a conversion, 1442 ms), says so and stops; 'i'
// starts it again.
TEST_F(ThermoTest, ConversionThatNeverEndsStopsTheScanWithAReport) {
    usb_exchange("i", 5 * kMs);
    board.run_for(100 * kMs);
    adc().hang(true);
    const Time t0 = board.now();
    const std::string r = usb_until("", "Error! AD7794 conversion timeout\n", 4 * kSec);
    EXPECT_EQ(r, "Error! AD7794 conversion timeout\n");
    // The conversion began about 100 ms before the hang.
    EXPECT_GT(board.now() - t0, 2884 * kMs - 110 * kMs);
    EXPECT_LT(board.now() - t0, 2884 * kMs - 95 * kMs);
    PinTrace &sck = keep<PinTrace>(board.gpio('B'), 3);
    board.run_for(500 * kMs);
    EXPECT_TRUE(sck.edges().empty());
    adc().hang(false);
    EXPECT_EQ(usb_exchange("i", 5 * kMs), "ADC ready\ni");
    run_cycle();
    EXPECT_NEAR(values()[1], ideal(kOhms[1]), 8);
}

// No reference: the conversions' status reports NOXREF; the first conversion is
// restarted each time, with the driver's messages.
TEST_F(ThermoTest, MissingReferenceIsReportedWhileWaitingForTheConversion) {
    trd().set_reference_missing(true);
    const std::string r = usb_until("i", "SPI error!\nSTATUS_NOREF\nSPI error!\n", 100 * kMs);
    EXPECT_EQ(r.substr(0, 48), "ADC ready\niADC ready\nSTATUS_NOREF\nSPI error!\nSTA") << r;
}

// The monitoring line with the converter running ends in its eight values.
TEST_F(ThermoTest, MonitoringLineCarriesTheConverterValues) {
    usb_exchange("Si", 5 * kMs);
    run_cycle();
    const std::vector<uint32_t> v = values();
    usb_exchange("M");
    usb_rec.clear_received();
    // "ADC ready\n" comes with each cycle; the monitoring line ends in a blank and a line feed.
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().ends_with(" \n"); }, 11 * kSec));
    std::string line = usb_rec.received();
    line = line.substr(line.rfind('\n', line.size() - 2) == std::string::npos ? 0 : line.rfind('\n', line.size() - 2) + 1);
    ASSERT_TRUE(line.ends_with(" \n")) << line;
    std::vector<std::string> fields;
    for (size_t p = 0, q; (q = line.find(' ', p)) != std::string::npos; p = q + 1) fields.push_back(line.substr(p, q - p));
    ASSERT_GE(fields.size(), 10u) << line;
    EXPECT_EQ(fields[0], "0");
    EXPECT_LT(std::stoul(fields[1]) % 10000, 10u) << "on the 10 s grid";
    // The scan goes on meanwhile: the last eight fields are this cycle's values.
    for (unsigned n = 0; n < 8; ++n) {
        const uint32_t x = uint32_t(std::stoul(fields[fields.size() - 8 + n]));
        EXPECT_NEAR(x, ideal(kOhms[n]) * 1.002, 8) << "channel " << n << " in " << line;
        EXPECT_NEAR(x, v[n], 16);
    }
}

}  // namespace
}  // namespace sim::test
