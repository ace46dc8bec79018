// The firmware's error paths, reached from outside through the scenario and
// control keys of the faults that cause them on the board: the instrument's
// answer to each, byte for byte, and the keys' bounds.
#include <gtest/gtest.h>

#include <string>

#include "replies.h"
#include "scenario/scenario.h"
#include "usb_fixture.h"

namespace sim::test {
namespace {

// Values at the edges of each key's range, as control lines on a running
// board: each is taken, and the firmware goes on answering.
class ErrorPathKeyAccepted : public BoardTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ErrorPathKeyAccepted, TakenAndTheBoardRunsOn) {
    EXPECT_EQ(Scenario::control(board, GetParam()), "ok");
    board.run_for(50 * kMs);
    EXPECT_TRUE(time_replies_in_order(exchange("T"), 1));
}

INSTANTIATE_TEST_SUITE_P(ErrorPathKeys, ErrorPathKeyAccepted,
                         ::testing::Values(R"({"spi": {"nss_low": false}})",
                                           R"({"flash": {"write_protected": false, "fail_program": 0}})",
                                           R"({"flash": {"write_protected": true, "fail_program": 1000000}})",
                                           R"({"dma": {"1": {"bus_error": false}, "7": {"bus_error": true}}})",
                                           R"({"onewire": {"presence_wait": 1, "presence_low": 1}})",
                                           R"({"onewire": {"presence_wait": 1000, "presence_low": 1000}})",
                                           R"({"onewire": {"devices": [], "presence_low": 35}})",
                                           R"({"usb": {"plugged": false, "host_reading": false}})",
                                           R"({"usb": {"plugged": true, "host_reading": true}})"));

std::string control(Rig &board, const std::string &line) { return Scenario::control(board, line); }

// What the firmware prints for the probe's ROM code read after 'P': each
// byte's eight captures (1 for a read 1, 30 for a read 0 the probe held low
// for 30 us), then the code.
const std::string kTableReport = "71 bytes in send buffer\n";
const std::string kProbeCaptures =
    "30 30 30 1 30 1 30 30 readed \n"  // 0x28
    "1 1 1 1 1 1 1 1 readed \n"        // 0xFF
    "30 30 30 30 30 30 1 30 readed \n"  // 0x40
    "1 1 30 30 1 1 30 30 readed \n"    // 0x33
    "30 1 30 30 1 1 1 30 readed \n"    // 0x72
    "30 1 1 30 1 30 30 30 readed \n"   // 0x16
    "30 30 1 30 30 30 30 30 readed \n"  // 0x04
    "30 1 1 30 30 1 1 1 readed \n"     // 0xE6
    "0x28ff4033721604e6\n";

class OneWireFaultTest : public BoardTest {
protected:
    std::string command(std::string_view bytes, std::string_view end, Time timeout = 300 * kMs) {
        uart1_rec.clear();
        board.uart1().write(bytes);
        board.run_until([&] { return uart1_rec.received().ends_with(end); }, timeout);
        return uart1_rec.received();
    }
};

// Presence is the last rising edge of the reset window later than 548 us
// after its start: the probe's pulse, let go 15 us after the master's 499 us
// reset pulse, ends at 548 us with 34 us and at 549 us with 35.
TEST_F(OneWireFaultTest, PresenceEndingAt548IsNoDeviceAnd549IsOne) {
    const struct {
        int low;
        const char *report;
    } cases[] = {{34, "error: no 1-wire devices found\n"}, {35, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.low);
        const std::string line =
            "{\"onewire\": {\"presence_wait\": 15, \"presence_low\": " + std::to_string(c.low) + "}}";
        EXPECT_EQ(control(board, line), "ok");
        EXPECT_EQ(command("P", "e6\n"), kTableReport + "P" + c.report + kProbeCaptures);
    }
}

// A bus error on channel 7 (compare values out) leaves the slot table
// unplayed, one on channel 1 (captures in) leaves the captures unstored:
// either way the run never ends and no ID comes. The next 'P' reads it.
// Channel 1 serves the ADC between ID reads, so its fault is armed once the
// run has taken the channel over.
TEST_F(OneWireFaultTest, DmaBusErrorDuringTheIdReadIsReported) {
    const struct {
        int channel;
        const char *report;
    } cases[] = {{7, "DMA out transfer error\n"}, {1, "DMA in transfer error\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        const std::string arm = "{\"dma\": {\"" + std::to_string(c.channel) + "\": {\"bus_error\": true}}}";
        uart1_rec.clear();
        if (c.channel == 7) {
            EXPECT_EQ(control(board, arm), "ok");
        }
        board.uart1().write("P");
        ASSERT_TRUE(board.run_until([&] { return board.chip().dma().ccr(1) == (0x258A | 1); }, 50 * kMs, 10 * kUs));
        if (c.channel == 1) {
            EXPECT_EQ(control(board, arm), "ok");
        }
        board.run_for(300 * kMs);
        EXPECT_EQ(uart1_rec.received(), kTableReport + "P" + c.report);
        EXPECT_EQ(command("P", "e6\n"), kTableReport + "P" + kProbeCaptures);
    }
}

// The firmware's SPI transport against a peripheral stopped by a mode fault:
// SPI1's select input, which the board holds high, pulled low.
class SpiFaultTest : public UsbTest {};

TEST_F(SpiFaultTest, SelectInputLowFailsTheResetSequenceThenEveryTransfer) {
    open_port();
    EXPECT_EQ(control(board, R"({"spi": {"nss_low": true}})"), "ok");
    usb_rec.clear_received();
    // The first transfer starts and never ends: 100 ms later read_SPI gives up.
    EXPECT_EQ(uart_command("i", "\ni", 300 * kMs), "ADC signal is absent! Check connection.\ni");
    until_quiet();
    EXPECT_EQ(usb_rec.received(), "SPI error: can't send reset sequence!\n");
    // From then on the transport waits 10 ms for the end of that transfer first.
    usb_rec.clear_received();
    EXPECT_EQ(uart_command("i", "\ni", 300 * kMs), "ADC signal is absent! Check connection.\ni");
    until_quiet();
    EXPECT_EQ(usb_rec.received(), "SPI error: no EOT flag!\nSPI error: can't send reset sequence!\n");
}

// While the main loop waits for the stopped transfer, USART1's receive
// buffer takes 128 bytes: the 129th ('u') is lost.
TEST_F(OneWireFaultTest, Usart1KeepsOnly128BytesWhileTheMainLoopWaits) {
    EXPECT_EQ(control(board, R"({"spi": {"nss_low": true}})"), "ok");
    const std::string ds(128, 'd');
    command("i" + ds + "u", "i" + ds);
    board.run_for(20 * kMs);
    EXPECT_EQ(uart1_rec.received(), "ADC signal is absent! Check connection.\ni" + ds);
    EXPECT_EQ(exchange("u"), "\nUSB disconnected\nu") << "the link works on";
}

// A freshly programmed device whose calibration block cannot be written:
// the start-up check fails, and 'z' runs it again. The record as the dump
// shows it before and after.
class FlashFaultTest : public BoardTest {
protected:
    bool fresh_device() const override { return true; }
    void SetUp() override {}
    void boot(const std::string &board_state) {
        Scenario::parse("{\"board\": " + board_state + "}", "s.json").start(board);
        BoardTest::SetUp();
        board.run_for(100 * kMs);  // the start-up check with its erase
    }
};

std::string dump(const std::string &magick, const std::string &multipliers, const std::string &divisors) {
    return "magick: " + magick + "\nADC multipliers: " + multipliers + "\nADC divisors: " + divisors + "\nF";
}
const std::string kDefaultDump =
    dump("-1437227686", "100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 26, 2",
         "1, 1, 1, 1, 1, 1, 1, 1, 25, 7");
const std::string kErased = "-1, -1, -1, -1, -1, -1, -1, -1, -1, -1";

TEST_F(FlashFaultTest, ProtectedBlockAnswers128AndStaysAsProgrammed) {
    boot(R"({"flash": {"write_protected": true}})");
    const std::string zeros = dump("0", "0, 0, 0, 0, 0, 0, 0, 0, 0, 0", "0, 0, 0, 0, 0, 0, 0, 0, 0, 0");
    EXPECT_EQ(exchange("F"), zeros);
    EXPECT_EQ(exchange("z", 60 * kMs), "128\nz");
    EXPECT_EQ(exchange("F"), zeros);
}

// The magic is programmed last, so a failed half-word anywhere leaves no
// valid record: the start-up check stops at the failed read-back, and 'z'
// writes the record again, now without a failure. The first half-word (the
// first multiplier's low half) and a later one (the second multiplier's).
struct FlashFailRow {
    const char *name;
    int fail_program;
    const char *multipliers;  // as 'F' prints them after the failed start-up write
};

std::ostream &operator<<(std::ostream &os, const FlashFailRow &r) { return os << r.name; }

class FlashFailTest : public FlashFaultTest, public ::testing::WithParamInterface<FlashFailRow> {};

TEST_P(FlashFailTest, FailedProgrammingLeavesNoMagicAndTheNextCheckRepairsIt) {
    const FlashFailRow &row = GetParam();
    boot("{\"flash\": {\"fail_program\": " + std::to_string(row.fail_program) + "}}");
    EXPECT_EQ(exchange("F"), dump("-1", row.multipliers, kErased)) << "0x0001FFFF: 100000's high half alone";
    EXPECT_EQ(exchange("z", 60 * kMs), "0\nz");
    EXPECT_EQ(exchange("F"), kDefaultDump);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, FlashFailTest,
    ::testing::Values(FlashFailRow{"FirstHalfWord", 1, "131071, -1, -1, -1, -1, -1, -1, -1, -1, -1"},
                      FlashFailRow{"ThirdHalfWord", 3, "100000, 131071, -1, -1, -1, -1, -1, -1, -1, -1"}),
    [](const ::testing::TestParamInfo<FlashFailRow> &i) { return std::string(i.param.name); });

class UsbFaultTest : public UsbTest {};

// The cable pulled at a chosen moment while the port is open: nothing tells
// the firmware, so it still counts the port as held open. Plugged in again,
// the host enumerates as the first time, and an open port answers.
TEST_F(UsbFaultTest, CablePulledAndPluggedBackAtChosenMoments) {
    open_port();
    const std::string at = std::to_string(double(board.now() + 10 * kMs) / 1e9);
    EXPECT_EQ(control(board, "{\"at\": " + at + ", \"usb\": {\"plugged\": false}}"), "ok");
    board.run_for(9 * kMs);
    EXPECT_TRUE(host().plugged());
    board.run_for(2 * kMs);
    EXPECT_FALSE(host().plugged());
    EXPECT_FALSE(host().bound());
    EXPECT_EQ(uart_command("u", "\nu"), "\nUSB connected\nu");

    uart1_rec.clear();
    EXPECT_EQ(control(board, R"({"usb": {"plugged": true}})"), "ok");
    ASSERT_TRUE(board.run_until([&] { return host().bound(); }, 2 * kSec)) << usb_rec.log_text();
    settle();
    EXPECT_EQ(uart_text(uart1_rec), enumeration_trace);
    open_port();
    EXPECT_EQ(usb_exchange("u"), "\nUSB connected\nu");
}

// The host stops reading with the port open: its 16 read URBs of 128 bytes
// fill, one more packet waits in the endpoint, and the firmware drops the
// rest after 10 ms, answering USART1 at once meanwhile. Reading again, the
// host gets that packet and then only replies to what it sends next.
TEST_F(UsbFaultTest, HostThatStopsReadingGetsWhatWasQueuedThenFreshReplies) {
    open_port();
    EXPECT_EQ(control(board, R"({"usb": {"host_reading": false}})"), "ok");
    usb_rec.clear_received();
    ASSERT_TRUE(host().write(std::string(40, 'F')));
    board.run_for(300 * kMs);
    std::string dumps;
    for (int i = 0; i < 40; ++i) dumps += kDefaultDump;
    EXPECT_EQ(usb_rec.received(), dumps.substr(0, 16 * 128));
    EXPECT_EQ(uart_command("u", "\nu", 40 * kMs), "\nUSB connected\nu") << "17 characters at 9600 bit/s";

    EXPECT_EQ(control(board, R"({"usb": {"host_reading": true}})"), "ok");
    board.run_for(20 * kMs);
    EXPECT_EQ(usb_rec.received(), dumps.substr(0, 16 * 128 + 64));
    EXPECT_EQ(usb_exchange("u"), "\nUSB connected\nu");
}

}  // namespace
}  // namespace sim::test
