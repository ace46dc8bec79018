// Number entry end to end over USART1 with the motor commands: the bytes of a
// number spread over chunks in every way, its echo, the confirming '+', and
// the handler that runs at the start of the next chunk. Each step sends its
// bytes either as one chunk or typed on the line one byte per chunk, and must
// be answered exactly.
#include <functional>
#include <string>
#include <vector>

#include "stepper_fixture.h"
#include "user_proto.h"

using namespace sim;
using sim::test::StepperTest;

namespace {

enum class Via { Chunk, Typed };

struct Step {
    Via via;
    std::string bytes, reply;
    std::function<void()> before = {};  // runs on the test side before the bytes are sent
};

struct EntryCase {
    const char *name;
    std::vector<Step> steps;
    std::function<void(Rig &)> check;
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

Step chunk(std::string bytes, std::string reply) { return {Via::Chunk, std::move(bytes), std::move(reply)}; }

// Typed on the line one byte per chunk; replies[i] answers byte i.
std::vector<Step> typed(const std::string &bytes, const std::vector<std::string> &replies) {
    std::vector<Step> s;
    for (size_t i = 0; i < bytes.size(); ++i) s.push_back({Via::Typed, bytes.substr(i, 1), replies.at(i)});
    return s;
}

void no_motor_selected() { active_motor = 6; }

void turret_period(Rig &b, uint16_t period, uint32_t pause) {
    EXPECT_EQ(Motor_period[0], period);
    EXPECT_EQ(b.chip().tim(3).arr(), period);
    EXPECT_EQ(Turrets_pause, pause);
    EXPECT_EQ(b.chip().tim(4).arr(), 1299u) << "the stage group keeps its period";
}

void periods_unchanged(Rig &b) {
    EXPECT_EQ(Motor_period[0], 1300u);
    EXPECT_EQ(Motor_period[1], 1300u);
    EXPECT_EQ(b.chip().tim(3).arr(), 1299u);
    EXPECT_EQ(b.chip().tim(4).arr(), 1299u);
    EXPECT_EQ(Turrets_pause, 46u);
}

void no_motor_running(Rig &) {
    for (int n = 0; n < 5; ++n) EXPECT_EQ(Motor_active[n], 0) << n;
}

const EntryCase kCases[] = {
    // x, 1, 0, 0, LF in one chunk: 'x' and the line feed echo at once, the
    // number with the next chunk, the period change at the start of the one
    // after the '+'.
    {"x100_one_chunk",
     {chunk("x100\n", "x\n"), chunk("+\n", "100+\n"), chunk("\n", "set period: 100\n\n")},
     [](Rig &b) { turret_period(b, 100, 601); }},
    {"x100_byte_by_byte", typed("x100\n+\n", {"x", "", "", "", "100\n", "+", "set period: 100\n\n"}),
     [](Rig &b) { turret_period(b, 100, 601); }},
    {"X65535_accepted",
     {chunk("X65535\n", "X\n"), chunk("+", "65535+"), chunk("\n", "set period: 65535\n\n")},
     [](Rig &b) {
         EXPECT_EQ(Motor_period[1], 65535u);
         EXPECT_EQ(b.chip().tim(4).arr(), 65535u);
         EXPECT_EQ(Turrets_pause, 46u);
     }},
    {"x65536_bad", {chunk("x65536\n", "x\n"), chunk("+", "65536+"), chunk("\n", "Bad period!\n\n")},
     periods_unchanged},
    {"x_minus_5_bad", {chunk("x-5\n", "x\n"), chunk("+", "-5+"), chunk("\n", "Bad period!\n\n")}, periods_unchanged},
    // A '-' anywhere in the number makes it negative.
    {"minus_123", {chunk("212-3\n", "2\n"), chunk("+", "-123+"), chunk("\n", "move 2 to -123\n\n")},
     [](Rig &b) {
         EXPECT_EQ(Motor_active[2], 1);
         EXPECT_TRUE(b.gpio('E').level(2)) << "direction line set for a negative move";
     }},
    // The second '-' ends the number -12 and is a command of its own: in the
    // chunk of the number command nothing is echoed yet, so it is answered '?'.
    {"second_minus_in_the_same_chunk",
     {chunk("21-2-\n", "2?\n"), chunk("+", "-12+"), chunk("\n", "move 2 to -12\n\n")},
     [](Rig &) { EXPECT_EQ(Motor_active[2], 1); }},
    // In a later chunk it follows the echo of -12 at once and cancels it.
    {"second_minus_in_a_later_chunk",
     {chunk("21-2", "2"), chunk("-", "-12-"), chunk("+", "?"), chunk("\n", "\n")}, no_motor_running},
    {"move_command_then_line_feed_is_zero", {chunk("4\n", "4\n"), chunk("+", "0+"), chunk("\n", "\n")},
     no_motor_running},
    {"period_command_then_line_feed_is_zero_and_refused",
     {chunk("X\n", "X\n"), chunk("+", "0+"), chunk("\n", "Bad period!\n\n")}, periods_unchanged},
    // NUL ends the number (12, not 125) and is not echoed; '5' is then no command.
    {"nul_ends_a_number", {chunk(std::string("x120\0" "5\n", 7), "x?\n"), chunk("+", "120+"), chunk("\n", "set period: 120\n\n")},
     [](Rig &b) { turret_period(b, 120, 501); }},
    {"period_with_no_motor_selected",
     {chunk("x100\n", "x\n"), chunk("+", "100+"), {Via::Chunk, "\n", "wrong motor number\n\n", no_motor_selected}},
     periods_unchanged},
    {"move_with_no_motor_selected",
     {chunk("1100\n", "1\n"), chunk("+", "100+"), {Via::Chunk, "\n", "wrong motor number\n\n", no_motor_selected}},
     no_motor_running},
};

class NumberEntry : public StepperTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(NumberEntry, RepliesChunkByChunk) {
    const EntryCase &c = GetParam();
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " sends \"" << s.bytes << "\"");
        if (s.before) s.before();
        const std::string reply = s.via == Via::Chunk ? chunk(s.bytes) : exchange(s.bytes);
        EXPECT_EQ(reply, s.reply);
    }
    c.check(board);
}

INSTANTIATE_TEST_SUITE_P(MotorCommands, NumberEntry, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
