// Board scenarios: the checks that refuse a bad file with its line and path
// before anything runs, the example scenarios of the repository on the
// firmware (their effects on the replies, byte for byte), and control lines
// on a running board.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "scenario/scenario.h"
#include "stepper_fixture.h"

namespace sim::test {
namespace {

std::string example(const std::string &name) { return std::string(EXAMPLES_DIR) + "/" + name; }

// The message a text is refused with ("" when it is taken).
std::string refusal(const std::string &text) {
    try {
        Scenario::parse(text, "s.json");
        return "";
    } catch (const ScenarioError &e) {
        return e.what();
    }
}

struct Refused {
    const char *name;
    const char *text;
    const char *message;
};

class ScenarioRefusal : public ::testing::TestWithParam<Refused> {};

TEST_P(ScenarioRefusal, NamesTheLineAndThePath) {
    EXPECT_EQ(refusal(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioRefusal,
    ::testing::Values(
        Refused{"unknown_key", "{\"board\": {\n  \"stages\": {\n    \"4\": {\"posit\": 10}}}}",
                "s.json:3: board.stages.4.posit: unknown key \"posit\" (known here: length, overtravel, position, "
                "minus_switch, plus_switch)"},
        Refused{"unknown_top_key", "{\"board\": {},\n\"event\": []}",
                "s.json:2: event: unknown key \"event\" (known here: description, board, events)"},
        Refused{"index_out_of_range", "{\"board\": {\"motors\": {\n\"5\": {\"fault\": true}}}}",
                "s.json:2: board.motors.5: unknown key \"5\" (known here: 0..4)"},
        Refused{"string_for_a_number", "{\"board\": {\"turrets\": {\"1\": {\n\"position\": \"3\"}}}}",
                "s.json:2: board.turrets.1.position: expected an integer, got string"},
        Refused{"negative_count",
                "{\"events\": [\n  {\"at\": 1,\n   \"ad7794\": {\"stop_answering_after\": -1}}]}",
                "s.json:3: events[0].ad7794.stop_answering_after: -1 is out of range 0..1000000000"},
        Refused{"voltage_above_vref", "{\"board\": {\"analog\": {\"power_supply\": 3.4}}}",
                "s.json:1: board.analog.power_supply: 3.4 is out of range 0..3.3"},
        Refused{"bool_as_number", "{\"board\": {\"motors\": {\"2\": {\"fault\": 1}}}}",
                "s.json:1: board.motors.2.fault: expected true or false, got number"},
        Refused{"choice", "{\"board\": {\"stages\": {\"3\": {\"plus_switch\": \"shut\"}}}}",
                "s.json:1: board.stages.3.plus_switch: \"shut\" is not one of closed, open, auto"},
        Refused{"object_expected", "{\"board\": {\"stages\": 3}}",
                "s.json:1: board.stages: expected an object, got number"},
        // Checked against the settings before them: a stage's travel, a
        // turret's layout, in time order.
        Refused{"stage_beyond_its_stops", "{\"board\": {\"stages\": {\"3\": {\"length\": 100,\n\"position\": 301}}}}",
                "s.json:2: board.stages.3.position: 301 is out of range -200..300 (the stage's hard stops)"},
        Refused{"turret_code_not_in_layout",
                "{\"events\": [{\"at\": 2, \"turrets\": {\"2\": {\"position\": 3}}},\n"
                "{\"at\": 1, \"turrets\": {\"2\": {\"layout\": {\"steps_per_rev\": 100, \"positions\": [\n"
                "{\"start\": 0, \"width\": 5, \"code\": 1}]}}}}]}",
                "s.json:1: events[0].turrets.2.position: the turret has no position coded 3"},
        Refused{"overlapping_positions",
                "{\"board\": {\"turrets\": {\"0\": {\"layout\": {\"steps_per_rev\": 100, \"positions\": [\n"
                "{\"start\": 98, \"width\": 5, \"code\": 1},\n{\"start\": 2, \"width\": 5, \"code\": 2}]}}}}}",
                "s.json:3: board.turrets.0.layout.positions[1]: overlaps position 0 at step 2"},
        Refused{"code_beyond_the_sensor_bits",
                "{\"board\": {\"turrets\": {\"2\": {\"layout\": {\"steps_per_rev\": 100, \"positions\": [\n"
                "{\"start\": 0, \"width\": 5,\n \"code\": 4}]}}}}}",
                "s.json:3: board.turrets.2.layout.positions[0].code: 4 is out of range 1..3"},
        Refused{"data_line_without_removal", "{\"board\": {\"ad7794\": {\"data_line\": \"low\"}}}",
                "s.json:1: board.ad7794.data_line: applies only with \"present\": false in the same object"},
        Refused{"event_without_time", "{\"events\": [\n{\"motors\": {}}]}",
                "s.json:2: events[0]: missing \"at\" (seconds of virtual time)"},
        Refused{"negative_time", "{\"events\": [\n{\"at\": -1}]}", "s.json:2: events[0].at: -1 is out of range 0..10000000"},
        Refused{"given_twice", "{\"board\": {\"stages\": {\"3\": {\"position\": 1,\n\"position\": 2}}}}",
                "s.json:2: board.stages.3.position: given twice"},
        Refused{"rom_code", "{\"board\": {\"onewire\": {\"devices\": [\"28FF4033721604E6\",\n\"28FF\"]}}}",
                "s.json:2: board.onewire.devices[1]: expected a ROM code of 16 hex digits, family code first"},
        Refused{"not_json", "{\"board\": {\n\"stages\": {\"3\": {\"position\": 1,}}}}",
                "s.json:2: board.stages.3: not JSON: syntax error while parsing object key - unexpected '}'; expected "
                "string literal"},
        // Whatever nlohmann-json stops at is a refusal with a line and a path.
        Refused{"number_overflow", "{\"board\": {\"shutter\": {\n\"source_volts\": 1e400}}}",
                "s.json:2: board.shutter.source_volts: not JSON: number overflow parsing '1e400'"},
        Refused{"cut_short", "{\"events\": [\n{\"at\": 1,\n",
                "s.json:2: events[0]: not JSON: syntax error while parsing object key - unexpected end of input; "
                "expected string literal"},
        Refused{"nested_too_deep", "{\"board\": {\"stages\": {\"3\": \n[[[[[[[[[[[[[[1]]]]]]]]]]]]]]}}}",
                "s.json:2: board.stages.3[0][0][0][0][0][0][0][0][0][0][0][0][0]: nested deeper than 16 levels"},
        Refused{"index_with_a_leading_zero", "{\"board\": {\"motors\": {\"03\": {\"fault\": true}}}}",
                "s.json:1: board.motors.03: unknown key \"03\" (known here: 0..4)"},
        Refused{"far_negative_time", "{\"events\": [{\"at\": -1e300}]}",
                "s.json:1: events[0].at: -1e+300 is out of range 0..10000000"},
        Refused{"layout_start_at_the_step_count",
                "{\"board\": {\"turrets\": {\"1\": {\"layout\": {\"steps_per_rev\": 100, \"positions\": [\n"
                "{\"start\": 100, \"width\": 1, \"code\": 1}]}}}}}",
                "s.json:2: board.turrets.1.layout.positions[0].start: 100 is out of range 0..99"},
        Refused{"too_many_positions",
                "{\"board\": {\"turrets\": {\"0\": {\"layout\": {\"steps_per_rev\": 100, \"positions\": [\n"
                "{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}]}}}}}",
                "s.json:1: board.turrets.0.layout.positions: 17 positions, more than 16"}),
    [](const auto &info) { return std::string(info.param.name); });

// The keys that lead the firmware into its error paths.
INSTANTIATE_TEST_SUITE_P(
    ErrorPathKeys, ScenarioRefusal,
    ::testing::Values(
        Refused{"nss_as_number", "{\"board\": {\"spi\": {\"nss_low\": 1}}}",
                "s.json:1: board.spi.nss_low: expected true or false, got number"},
        Refused{"spi2", "{\"board\": {\"spi\": {\"nss2_low\": true}}}",
                "s.json:1: board.spi.nss2_low: unknown key \"nss2_low\" (known here: nss_low)"},
        Refused{"write_protected_as_text", "{\"board\": {\"flash\": {\n\"write_protected\": \"yes\"}}}",
                "s.json:2: board.flash.write_protected: expected true or false, got string"},
        Refused{"fail_program_negative", "{\"board\": {\"flash\": {\"fail_program\": -1}}}",
                "s.json:1: board.flash.fail_program: -1 is out of range 0..1000000"},
        Refused{"fail_program_too_far", "{\"events\": [{\"at\": 1,\n\"flash\": {\"fail_program\": 1000001}}]}",
                "s.json:2: events[0].flash.fail_program: 1000001 is out of range 0..1000000"},
        Refused{"dma_channel_0", "{\"board\": {\"dma\": {\"0\": {\"bus_error\": true}}}}",
                "s.json:1: board.dma.0: unknown key \"0\" (known here: 1..7)"},
        Refused{"dma_channel_8", "{\"board\": {\"dma\": {\"8\": {\"bus_error\": true}}}}",
                "s.json:1: board.dma.8: unknown key \"8\" (known here: 1..7)"},
        Refused{"dma_channel_written_07", "{\"board\": {\"dma\": {\"07\": {\"bus_error\": true}}}}",
                "s.json:1: board.dma.07: unknown key \"07\" (known here: 1..7)"},
        Refused{"presence_wait_0", "{\"board\": {\"onewire\": {\"presence_wait\": 0}}}",
                "s.json:1: board.onewire.presence_wait: 0 is out of range 1..1000"},
        Refused{"presence_low_1001", "{\"board\": {\"onewire\": {\"presence_low\": 1001}}}",
                "s.json:1: board.onewire.presence_low: 1001 is out of range 1..1000"},
        Refused{"presence_in_fractions", "{\"board\": {\"onewire\": {\"presence_low\": 34.5}}}",
                "s.json:1: board.onewire.presence_low: expected an integer, got number"},
        Refused{"plugged_as_word", "{\"board\": {\"usb\": {\"plugged\": \"out\"}}}",
                "s.json:1: board.usb.plugged: expected true or false, got string"},
        Refused{"host_reading_null", "{\"board\": {\"usb\": {\"host_reading\": null}}}",
                "s.json:1: board.usb.host_reading: expected true or false, got null"},
        Refused{"usb_unknown", "{\"board\": {\"usb\": {\"unplugged\": true}}}",
                "s.json:1: board.usb.unplugged: unknown key \"unplugged\" (known here: plugged, host_reading)"}),
    [](const auto &info) { return std::string(info.param.name); });

// The device signature's and the 1-wire devices' keys.
INSTANTIATE_TEST_SUITE_P(
    StrictnessKeys, ScenarioRefusal,
    ::testing::Values(Refused{"unique_id_too_short", "{\"board\": {\"chip\": {\"unique_id\": \"37068B05\"}}}",
                              "s.json:1: board.chip.unique_id: expected 24 hex digits, the byte at 0x1FFFF7E8 first"},
                      Refused{"unique_id_not_hex",
                              "{\"board\": {\"chip\": {\n\"unique_id\": \"37068B0531354E364336215G\"}}}",
                              "s.json:2: board.chip.unique_id: expected 24 hex digits, the byte at 0x1FFFF7E8 first"},
                      Refused{"unique_id_as_number", "{\"board\": {\"chip\": {\"unique_id\": 1}}}",
                              "s.json:1: board.chip.unique_id: expected a string, got number"},
                      Refused{"strict_as_string", "{\"board\": {\"onewire\": {\"strict\": \"yes\"}}}",
                              "s.json:1: board.onewire.strict: expected true or false, got string"}),
    [](const auto &info) { return std::string(info.param.name); });

// Files that are not scenarios: refused at once, whatever they are, and a
// FIFO that nobody writes to does not hang the start.
TEST(Scenario, FilesPastTheLimitOrNoFilesAreRefused) {
    const std::string dir = testing::TempDir() + "scenario-files-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string big = dir + "/big.json", fifo = dir + "/fifo";
    {
        // A whole scenario, its description padded past the limit.
        std::ofstream f(big);
        f << "{\"description\": \"" << std::string(Scenario::kMaxFileBytes, ' ') << "\"}";
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file, message;
    };
    const Case cases[] = {
        {big, big + ": larger than 1048576 bytes, the most a scenario may hold"},
        {"/dev/zero", "/dev/zero: larger than 1048576 bytes, the most a scenario may hold"},
        {dir, dir + ": is a folder, not a scenario"},
        {fifo, fifo + ":1: not JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                      "literal"},
        {dir + "/none.json", dir + "/none.json: cannot be read: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        try {
            Scenario::load(c.file);
            ADD_FAILURE() << "taken";
        } catch (const ScenarioError &e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    unlink(big.c_str());
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

// A timeline longer than the board keeps is refused; one at the limit is
// taken.
TEST(Scenario, EventsPastTheLimitAreRefused) {
    auto timeline = [](size_t n) {
        std::string s = "{\"events\": [";
        for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + "{\"at\": 1}";
        return s + "]}";
    };
    EXPECT_EQ(Scenario::parse(timeline(Scenario::kMaxEvents), "s.json").events().size(), 10000u);
    EXPECT_EQ(refusal(timeline(Scenario::kMaxEvents + 1)), "s.json:1: events: 10001 events, more than 10000");
}

TEST(Scenario, ExamplesAreTaken) {
    for (const char *name : {"mechanics.json", "converter.json", "shutter.json"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(Scenario::load(example(name)));
    }
}

// A scenario's initial state applies before the firmware starts.
class ScenarioBoardTest : public StepperTest {
protected:
    explicit ScenarioBoardTest(const std::string &file) : scenario_(Scenario::load(example(file))) {}
    void SetUp() override {
        scenario_.start(board);
        StepperTest::SetUp();
    }
    Scenario scenario_;
};

class MechanicsScenario : public ScenarioBoardTest {
protected:
    MechanicsScenario() : ScenarioBoardTest("mechanics.json") {}
};

// Turret 1 starts in the middle of position 3 and moves on to position 4;
// stage 3 rests on its + switch; motor 4's driver faults at 1.5 s in the
// middle of a move, and moves again once the fault clears at 3 s.
TEST_F(MechanicsScenario, PlacesTheMechanicsAndFaultsMotor4) {
    ASSERT_EQ(board.turret(1).angle(), 666) << "the middle of position 3 (6 positions over 2000 steps)";
    EXPECT_EQ(confirmed('1', 340), confirmed_reply('1', 340, "move 1 to 340\n"));
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("stop motor 1\n", 3 * kSec)) << uart1_rec.received();
    EXPECT_EQ(wait_quiet(10 * kMs), "position: 4\nstop motor 1\nError! stop out of position\n");
    EXPECT_EQ(board.turret(1).angle(), 666 + 340 + 2) << "the arrival's step and the one after the count";

    EXPECT_EQ(confirmed('3', 10), confirmed_reply('3', 10, "move 3 to 10\nError! End-switch +\n"));
    EXPECT_EQ(board.stage(3).position(), 4000);

    ASSERT_LT(board.now(), 1300 * kMs);
    EXPECT_EQ(confirmed('4', -2000), confirmed_reply('4', -2000, "move 4 to -2000\n"));
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("stop motor 4\n", 3 * kSec)) << uart1_rec.received();
    EXPECT_EQ(uart1_rec.received(), "Error! overcurrent\nstop motor 4\n");
    // Seen at the next step tick after the fault (1.3 ms).
    EXPECT_GE(board.now(), 1500 * kMs);
    EXPECT_LT(board.now(), 1505 * kMs);
    EXPECT_FALSE(board.gpio('E').level(11)) << "the driver holds EN4 low";
    const int32_t stopped = board.stage(4).position();
    EXPECT_GT(stopped, 500);
    EXPECT_LT(stopped, 2500);

    board.run_for(3 * kSec - board.now() + 10 * kMs);
    EXPECT_EQ(confirmed('4', -100), confirmed_reply('4', -100, "move 4 to -100\n")) << "the fault cleared at 3 s";
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("stop motor 4\n", 1 * kSec)) << uart1_rec.received();
    EXPECT_EQ(wait_quiet(10 * kMs), "stop motor 4\n");
    EXPECT_EQ(board.stage(4).position(), stopped - 101);
}

class ConverterScenario : public ScenarioBoardTest {
protected:
    ConverterScenario() : ScenarioBoardTest("converter.json") {}
};

// The on-chip ADC's inputs and the converter's thermoresistors as the
// scenario sets them, the supply's sag at 2 s and the converter's removal at
// 12 s.
TEST_F(ConverterScenario, SetsTheInputsAndTheTimeline) {
    // 2.5 V of 3.3 V is 3103 counts, times 26 / 25; 1.2 V is 1489, times 2 / 7;
    // 1.65 V on a thermoresistor divider is 2048 counts: 2048 * 100000 / 2048.
    EXPECT_EQ(exchange("h"), "3227\nh");
    EXPECT_EQ(exchange("p"), "425\np");
    EXPECT_EQ(exchange("A"), "\nTRD resistance: 100000\t0\t0\t0\t0\t0\t0\t0\t\nA");
    board.run_for(2 * kSec - board.now() + 10 * kMs);
    EXPECT_EQ(exchange("h"), "644\nh") << "0.5 V from 2 s on";

    // A value is the sum of two conversions with the sources swapped, at gain
    // 2 against the reference resistor: 2^24 * 2 * R / 1500 Ohm.
    board.uart1().write("i");
    board.run_for(9 * kSec);
    const std::string values = exchange("s");
    ASSERT_EQ(values.rfind("AD7794 values: ", 0), 0u) << values;
    ASSERT_EQ(values.substr(values.size() - 3), " \ns") << values;
    // The Pt1000's resistance at the scenario's temperatures, from the
    // IEC 60751 table: -40, 0, 25, (1300 ohms given), 20, 20, 20, 100 degC.
    const double ohms[8] = {842.71, 1000.00, 1097.35, 1300, 1077.94, 1077.94, 1077.94, 1385.06};
    size_t pos = std::string("AD7794 values: ").size();
    for (int ch = 0; ch < 8; ++ch) {
        const size_t blank = values.find(' ', pos);
        ASSERT_NE(blank, std::string::npos) << values;
        const double v = std::stod(values.substr(pos, blank - pos));
        // The table's values are rounded to 0.01 ohm; the noise is 3 codes.
        EXPECT_NEAR(v * 1500 / (16777216.0 * 2), ohms[ch], 0.0051) << "channel " << ch << " in " << values;
        pos = blank + 1;
    }
    EXPECT_EQ(pos, values.size() - 2) << values;

    ASSERT_LT(board.now(), 12 * kSec);
    EXPECT_TRUE(board.ad7794().present());
    board.run_for(12 * kSec - board.now() + 1 * kMs);
    EXPECT_FALSE(board.ad7794().present());
    EXPECT_TRUE(board.gpio('B').level(4)) << "the data line floats high";
}

class ShutterScenario : public ScenarioBoardTest {
protected:
    ShutterScenario() : ScenarioBoardTest("shutter.json") {}
};

// The start-up test finds the broken wire; once it is mended at 1 s, 'r'
// tests again and opens the shutter; with its source pulled at 3 s the
// supply drains below the test's threshold.
TEST_F(ShutterScenario, BrokenWireMendedThenSourcePulled) {
    board.run_for(500 * kMs);
    EXPECT_EQ(exchange("t"), "shutter not initialised or broken\nt");
    board.run_for(1 * kSec - board.now() + 10 * kMs);
    EXPECT_EQ(exchange("r", 2 * kMs, 1 * kSec), "r");
    board.run_for(500 * kMs);
    EXPECT_EQ(exchange("t"), "shutter opened\nt");

    board.run_for(8 * kSec - board.now());
    const std::string h = exchange("h");
    ASSERT_EQ(h.substr(h.size() - 2), "\nh") << h;
    EXPECT_LT(std::stoi(h), 700) << "the supply drained after 3 s: " << h;
    EXPECT_EQ(exchange("r", 2 * kMs, 1 * kSec), "rError! shutter undervoltage\n");
}

// A control line puts another device on the 1-wire bus: 'P' reads its ROM
// code (one whose last byte is no CRC of the others).
class ControlLineTest : public BoardTest {};

TEST_F(ControlLineTest, ReplacesTheOneWireDevice) {
    EXPECT_EQ(Scenario::control(board, R"({"onewire": {"devices": ["2801020304050607"]}})"), "ok");
    board.uart1().write("P");
    ASSERT_TRUE(board.run_until([&] { return uart1_rec.received().find("CRC") != std::string::npos; }, 2 * kSec))
        << uart1_rec.received();
    EXPECT_NE(uart1_rec.received().find("0x2801020304050607\nError! bad ID CRC"), std::string::npos)
        << uart1_rec.received();
}

// A device that ignores lows shorter than the 1 us minimum misses the short
// pulse that ends the reset window, so it receives 0x19's seven bits and the
// first read slot's 1 as its command: 0x99, no ROM command. It then answers
// nothing, every read slot is a 1, and the ID fails its CRC.
TEST_F(ControlLineTest, StrictDeviceMissesTheReadRomCommand) {
    EXPECT_EQ(Scenario::control(board, R"({"onewire": {"strict": true}})"), "ok");
    std::string ones;
    for (int i = 0; i < 8; ++i) ones += "1 1 1 1 1 1 1 1 readed \n";
    board.uart1().write("P");
    ASSERT_TRUE(board.run_until([&] { return uart1_rec.received().ends_with("CRC\n"); }, 2 * kSec))
        << uart1_rec.received();
    EXPECT_EQ(uart1_rec.received(), "71 bytes in send buffer\nP" + ones + "0xffffffffffffffff\nError! bad ID CRC\n");
    EXPECT_EQ(board.onewire_device(0).last_command(), 0x99);
    EXPECT_EQ(warnings_logged("1-wire device",
                              "a low of 532 ns on the bus, shorter than the 1000 ns minimum of a "
                              "write-1 low (tLOW1): ignored by a strict device"),
              1u);

    // A device put on the bus later is strict too; lifting it restores Read ROM.
    EXPECT_EQ(Scenario::control(board, R"({"onewire": {"devices": ["2801020304050607"]}})"), "ok");
    EXPECT_TRUE(board.onewire_device(0).strict());
    EXPECT_EQ(Scenario::control(board, R"({"onewire": {"strict": false}})"), "ok");
    uart1_rec.clear();
    board.uart1().write("P");
    ASSERT_TRUE(board.run_until([&] { return uart1_rec.received().ends_with("CRC\n"); }, 2 * kSec));
    EXPECT_NE(uart1_rec.received().find("0x2801020304050607\n"), std::string::npos) << uart1_rec.received();
}

// The chip's unique ID from a control line, as the firmware would read it.
TEST_F(ControlLineTest, SetsTheUniqueId) {
    EXPECT_EQ(Scenario::control(board, R"({"chip": {"unique_id": "0123456789abcdefFEDCBA98"}})"), "ok");
    EXPECT_EQ(machine().bus.read(0x1FFFF7E8, 4), 0x67452301u);
    EXPECT_EQ(machine().bus.read(0x1FFFF7EC, 4), 0xEFCDAB89u);
    EXPECT_EQ(machine().bus.read(0x1FFFF7F0, 2), 0xDCFEu);
    EXPECT_EQ(machine().bus.read(0x1FFFF7F3, 1), 0x98u);
    EXPECT_EQ(machine().bus.read(0x1FFFF7E0, 2), 256u) << "the flash size stays";
}

// Values at the edges of what the checks take: the board takes each of them
// as given, and none reaches a model's stop.
struct Accepted {
    const char *name;
    const char *text;
    void (*check)(Rig &);
};

class ScenarioAccepted : public BoardTest, public ::testing::WithParamInterface<Accepted> {
protected:
    void SetUp() override {
        Scenario::parse(GetParam().text, "s.json").start(board);
        BoardTest::SetUp();
    }
};

TEST_P(ScenarioAccepted, ReachesTheBoardAsGiven) {
    board.run_for(10 * kMs);
    GetParam().check(board);
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, ScenarioAccepted,
    ::testing::Values(
        Accepted{"event_at_zero", "{\"events\": [{\"at\": 0, \"stages\": {\"3\": {\"position\": 0}}}]}",
                 [](Rig &b) { EXPECT_EQ(b.stage(3).position(), 0); }},
        Accepted{"integer_maxima",
                 "{\"board\": {\"stages\": {\"4\": {\"length\": 1000000, \"overtravel\": 1000000, "
                 "\"position\": 1000000}},\n"
                 "\"ad7794\": {\"stop_answering_after\": 1000000000}}}",
                 [](Rig &b) {
                     EXPECT_EQ(b.stage(4).length(), 1000000);
                     EXPECT_EQ(b.stage(4).overtravel(), 1000000);
                     EXPECT_EQ(b.stage(4).position(), 1000000);
                 }},
        Accepted{"stage_on_its_hard_stop",
                 "{\"board\": {\"stages\": {\"3\": {\"length\": 1, \"overtravel\": 0, \"position\": 1}}}}",
                 [](Rig &b) { EXPECT_EQ(b.stage(3).position(), 1); }},
        // The last step of the largest revolution, the position across the
        // wrap, the highest code of four sensor bits.
        Accepted{"layout_at_its_edges",
                 "{\"board\": {\"turrets\": {\"0\": {\"layout\": {\"steps_per_rev\": 1000000, \"positions\": [\n"
                 "{\"start\": 999999, \"width\": 2, \"code\": 15}]}, \"position\": 15},\n"
                 "\"1\": {\"layout\": {\"steps_per_rev\": 1, \"positions\": [{\"start\": 0, \"width\": 1, \"code\": 7}]}},\n"
                 "\"2\": {\"angle\": 1999}}}}",
                 [](Rig &b) {
                     EXPECT_EQ(b.turret(0).angle(), 0) << "the middle of steps 999999 and 0";
                     EXPECT_EQ(b.turret(0).code(), 15);
                     EXPECT_EQ(b.turret(1).code(), 7);
                     EXPECT_EQ(b.turret(2).angle(), 1999);
                 }},
        Accepted{"rom_codes_in_either_case",
                 "{\"board\": {\"onewire\": {\"devices\": [\"28ff4033721604e6\", \"28fF4033721604E6\"]}}}",
                 [](Rig &b) {
                     ASSERT_EQ(b.onewire_device_count(), 2u);
                     EXPECT_EQ(b.onewire_device(0).rom(), Board::kProbeRom);
                     EXPECT_EQ(b.onewire_device(1).rom(), Board::kProbeRom);
                 }},
        Accepted{"numbers_at_their_limits",
                 "{\"board\": {\"thermoresistors\": {\"0\": {\"resistance\": 10000000}, \"1\": {\"resistance\": 1}},\n"
                 "\"ad7794\": {\"mismatch\": -0.5, \"noise\": 1000000},\n"
                 "\"analog\": {\"trd0\": 3.3, \"power_supply\": 0}, \"shutter\": {\"source_volts\": 40}}}",
                 [](Rig &b) {
                     EXPECT_EQ(b.thermoresistors().resistance(0), 1e7);
                     EXPECT_EQ(b.thermoresistors().resistance(1), 1);
                     EXPECT_EQ(b.ad7794().mismatch(), -0.5);
                     EXPECT_EQ(b.ad7794().noise(), 1e6);
                 }},
        Accepted{"sixteen_devices",
                 "{\"board\": {\"onewire\": {\"devices\": [\"2800000000000001\", \"2800000000000002\", "
                 "\"2800000000000003\", \"2800000000000004\", \"2800000000000005\", \"2800000000000006\", "
                 "\"2800000000000007\", \"2800000000000008\", \"2800000000000009\", \"280000000000000A\", "
                 "\"280000000000000B\", \"280000000000000C\", \"280000000000000D\", \"280000000000000E\", "
                 "\"280000000000000F\", \"2800000000000010\"]}}}",
                 [](Rig &b) {
                     ASSERT_EQ(b.onewire_device_count(), 16u);
                     EXPECT_EQ(b.onewire_device(15).rom()[7], 0x10);
                 }}),
    [](const auto &info) { return std::string(info.param.name); });

// Control lines the running board refuses, each with its answer; none
// changes anything.
TEST_F(ControlLineTest, RefusesWhatTheChecksDoNotTake) {
    struct Case {
        std::string line, answer;
    };
    const Case cases[] = {
        {R"({"at": -1, "motors": {"0": {"fault": true}}})",
         "error: at: -1 is not between now (0.02 s) and 10000000"},
        {R"({"at": -1e300, "motors": {"0": {"fault": true}}})",
         "error: at: -1e+300 is not between now (0.02 s) and 10000000"},
        {R"({"at": 0.01, "motors": {"0": {"fault": true}}})",
         "error: at: 0.01 is not between now (0.02 s) and 10000000"},
        {R"({"shutter": {"source_volts": 1e400}})",
         "error: shutter.source_volts: not JSON: number overflow parsing '1e400'"},
        {std::string(20000, '['), "error: [0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: nested deeper than 16 levels"},
        {R"({"motors": {"0": {"fault": true}}} {})",
         "error: not JSON: syntax error while parsing value - unexpected '{'; expected end of input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        EXPECT_EQ(Scenario::control(board, c.line), c.answer);
    }
    board.run_for(10 * kMs);
    EXPECT_FALSE(board.motor(0).fault());
}

// Control lines waiting for their time are bounded: at the limit one more is
// refused, and taken again once they have applied.
TEST_F(ControlLineTest, PendingEventsAreBounded) {
    for (size_t i = 0; i < Scenario::kMaxPendingControl; ++i)
        ASSERT_EQ(Scenario::control(board, R"({"at": 0.05, "motors": {"1": {"fault": false}}})"), "ok") << i;
    EXPECT_EQ(Scenario::control(board, R"({"at": 0.06, "motors": {"0": {"fault": true}}})"),
              "error: at: 1000 control lines are waiting for their time, the most the board keeps");
    EXPECT_EQ(Scenario::control(board, R"({"motors": {"2": {"fault": true}}})"), "ok") << "a line for now waits for nothing";
    board.run_for(40 * kMs);
    EXPECT_EQ(Scenario::control(board, R"({"at": 0.07, "motors": {"0": {"fault": true}}})"), "ok");
    board.run_for(20 * kMs);
    EXPECT_TRUE(board.motor(0).fault());
}

// An event checked when it was given is checked again when it is due: a
// control line since has changed the turret's layout and the stage's
// travel, so the event no longer fits and is not applied (the models would
// stop the run).
TEST_F(ControlLineTest, AnEventThatNoLongerFitsIsNotApplied) {
    ASSERT_EQ(Scenario::control(board, R"({"at": 0.05, "turrets": {"1": {"position": 3}}, "stages": {"3": {"position": 4100}}})"),
              "ok");
    ASSERT_EQ(Scenario::control(board, R"({"turrets": {"1": {"layout": {"steps_per_rev": 100, "positions": [{"start": 0, "width": 5, "code": 1}]}}},
                                           "stages": {"3": {"length": 100, "overtravel": 10}}})"),
              "ok");
    const int32_t angle = board.turret(1).angle(), position = board.stage(3).position();
    testing::internal::CaptureStderr();
    board.run_for(40 * kMs);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "sim: the event at 0.05 s is not applied: turrets.1.position: the turret has no position coded 3\n");
    EXPECT_EQ(board.turret(1).angle(), angle);
    EXPECT_EQ(board.stage(3).position(), position);
}

}  // namespace
}  // namespace sim::test
