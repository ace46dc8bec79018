// Board scenarios: the checks that refuse a bad file with its line and path
// before anything runs, the example scenarios of the repository on the
// firmware (their effects on the replies, byte for byte), and control lines
// on a running board.
#include <gtest/gtest.h>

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
                "s.json:2: not JSON: syntax error while parsing object key - unexpected '}'; expected string literal"}),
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

}  // namespace
}  // namespace sim::test
