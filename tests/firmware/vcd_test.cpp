// Logic traces of the board judged by sigrok-cli's protocol decoders: the
// step lines against the motor models' positions, SPI1 against the
// converter's registers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../e2e/sigrok.h"
#include "board/board_signals.h"
#include "probe/vcd_writer.h"
#include "stepper_fixture.h"

namespace sim::test {
namespace {

// A trace of the named board signals from power-on, in a file of its own.
class TraceTest : public StepperTest {
protected:
    std::string file_ = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/board-trace-XXXXXX";
        const int fd = mkstemp(t.data());
        if (fd >= 0) close(fd);
        return t;
    }();
    std::unique_ptr<VcdWriter> trace_;

    void trace(std::initializer_list<std::string_view> names) {
        std::vector<VcdWriter::Signal> signals;
        for (std::string_view n : names) {
            const auto s = find_board_signal(n);
            if (!s) fatal("no board signal %.*s", int(n.size()), n.data());
            signals.push_back({std::string(n), &board.gpio(s->port), s->pin});
        }
        trace_ = std::make_unique<VcdWriter>(file_, std::move(signals));
    }
    // Ends the trace and decodes it.
    std::vector<std::string> decode(const std::string &decoder, const std::string &annotation) {
        trace_->finish();
        std::string errors;
        auto r = e2e::sigrok_decode(file_, decoder, annotation, &errors);
        EXPECT_EQ(errors, "");
        return r;
    }
    void TearDown() override { unlink(file_.c_str()); }
};

class StepTrace : public TraceTest {
protected:
    void SetUp() override {
        trace({"STEP_T", "DIR0", "STEP_S", "DIR3"});
        TraceTest::SetUp();
    }
    // What the stepper_motor decoder makes of a group's step and direction
    // lines while the motor's enable line (port E, pin `enable`) is high: the
    // steps it counts and the change of its position. Each step clock runs
    // all the time; a driver takes the edges only while enabled. The decoder
    // annotates, at each step edge, the position before that step, and its
    // count goes up with the direction line high.
    struct Decoded {
        long steps = 0, moved = 0;
    };
    Decoded decoded(const std::string &step, const std::string &dir, unsigned enable) {
        const std::vector<e2e::Annotation> at =
            [&] {
                trace_->finish();
                std::string errors;
                auto r = e2e::sigrok_annotations(file_, "stepper_motor:step=" + step + ":dir=" + dir, "position", &errors);
                EXPECT_EQ(errors, "");
                return r;
            }();
        // The windows in which the enable line is high (from power-on, as the
        // driver's pull-up holds it until the firmware takes the line).
        const EdgeRecorder &en = pin('E', enable);
        std::vector<std::pair<Time, Time>> windows;
        bool level = en.initial();
        Time since = 0;
        for (const EdgeRecorder::Edge &e : en.since(0)) {
            if (level && !e.level) windows.push_back({since, e.t});
            if (!level && e.level) since = e.t;
            level = e.level;
        }
        if (level) windows.push_back({since, board.now()});
        Decoded d;
        for (const auto &[rise, fall] : windows) {
            const uint64_t from = rise / 10, to = fall / 10;
            const e2e::Annotation *first = nullptr, *after = nullptr;
            for (const e2e::Annotation &a : at) {
                if (a.end >= from && a.end <= to) {
                    if (!first) first = &a;
                    ++d.steps;
                } else if (a.end > to && !after) {
                    after = &a;
                }
            }
            if (first && after) d.moved += std::stol(after->text) - std::stol(first->text);
        }
        return d;
    }
};

// Turret 0 turns 100 steps up (off position 1, short of position 2), then
// stage 3 moves 500 steps towards its - switch: the decoder counts the steps
// each model made, in the direction it moved (its direction line is high
// for negative steps, so the decoder's count runs the other way).
TEST_F(StepTrace, StepperDecoderCountsTheModelsSteps) {
    const int32_t stage_from = board.stage(3).position();
    EXPECT_EQ(confirmed('0', 100), confirmed_reply('0', 100, "move 0 to 100\n"));
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("stop motor 0\n", 2 * kSec)) << uart1_rec.received();
    EXPECT_EQ(wait_quiet(10 * kMs), "stop motor 0\nError! stop out of position\n");
    EXPECT_EQ(confirmed('3', -500), confirmed_reply('3', -500, "move 3 to -500\n"));
    uart1_rec.clear();
    ASSERT_TRUE(run_until_received("stop motor 3\n", 2 * kSec)) << uart1_rec.received();
    EXPECT_EQ(wait_quiet(10 * kMs), "stop motor 3\n");

    const Decoded turret = decoded("STEP_T", "DIR0", 7);
    EXPECT_EQ(turret.steps, board.turret(0).turned());
    EXPECT_EQ(-turret.moved, board.turret(0).turned());
    EXPECT_EQ(turret.steps, 101) << "the step on the tick that finds the count done";
    const Decoded stage = decoded("STEP_S", "DIR3", 10);
    EXPECT_EQ(stage.steps, stage_from - board.stage(3).position());
    EXPECT_EQ(-stage.moved, board.stage(3).position() - stage_from);
    EXPECT_EQ(stage.steps, 501);
}

class SpiTrace : public TraceTest {
protected:
    void SetUp() override {
        trace({"SPI1_SCK", "SPI1_MOSI", "SPI1_MISO", "INIT"});
        TraceTest::SetUp();
    }
};

// The converter's register accesses as the spi decoder reads them: the
// reset, the ID read and the writes of its set-up, whose last values are the
// model's registers.
TEST_F(SpiTrace, SpiDecoderReadsTheConvertersRegisterAccesses) {
    board.uart1().write("i");
    ASSERT_TRUE(board.run_until([&] { return board.ad7794().conversions() >= 1; }, 5 * kSec));
    board.run_for(50 * kMs);
    // The converter's select is tied low. INIT stands in for it: high until
    // the start-up is done, after SPI1's pins are set up, so the decoder
    // counts bits from then on (SCK's first rise, from the pin before it is
    // an output, would count as a bit).
    const std::string spi = "spi:clk=SPI1_SCK:mosi=SPI1_MOSI:miso=SPI1_MISO:cs=INIT:cpol=1:cpha=1";
    const std::vector<std::string> mosi = decode(spi, "mosi-data");
    const std::vector<std::string> miso = decode(spi, "miso-data");
    ASSERT_EQ(mosi.size(), miso.size());
    ASSERT_GE(mosi.size(), 8u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mosi[i], "FF") << "the reset's 32 ones, byte " << i;

    // The data sheet's framing: a communications byte (WEN = 0, R/W, RS2..0),
    // then the register's bits out on DOUT (read) or in on DIN (write).
    const unsigned widths[8] = {1, 2, 2, 3, 1, 1, 3, 3};
    std::map<unsigned, uint32_t> written;
    std::vector<uint32_t> status_reads;
    int config_reads = 0;
    for (size_t i = 4; i < mosi.size();) {
        const unsigned comm = unsigned(std::stoul(mosi[i], nullptr, 16));
        ++i;
        if (comm & 0x80) continue;  // WEN high: no access
        const unsigned reg = (comm >> 3) & 7, n = widths[reg];
        if (i + n > mosi.size()) break;  // the trace ends in the middle of an access
        uint32_t value = 0;
        for (unsigned k = 0; k < n; ++k)
            value = value << 8 | unsigned(std::stoul((comm & 0x40 ? miso : mosi)[i + k], nullptr, 16));
        i += n;
        if (!(comm & 0x40)) {
            written[reg] = value;
        } else if (reg == 0) {
            status_reads.push_back(value);
        } else if (reg == 2) {
            ++config_reads;
            EXPECT_EQ(value, written.count(2) ? written[2] : 0x0710u) << "the configuration read back";
        }
    }
    // The status register after a reset: RDY high, the AD7794's ID 0x8 in
    // its low bits (the firmware's signature check).
    ASSERT_FALSE(status_reads.empty());
    EXPECT_EQ(status_reads.front(), 0x88u);
    EXPECT_GT(config_reads, 0);
    ASSERT_TRUE(written.count(1) && written.count(2) && written.count(5));
    EXPECT_EQ(written[2], board.ad7794().config());
    EXPECT_EQ(written[5], board.ad7794().io());
    EXPECT_EQ(written[1], board.ad7794().mode());
}

class OneWireTrace : public TraceTest {
protected:
    void SetUp() override {
        trace({"OW"});
        TraceTest::SetUp();
    }
};

// 'P' on the 1-wire line as the onewire_link and onewire_network decoders
// read it: a reset with the probe's presence, Read ROM, and its ROM code.
TEST_F(OneWireTrace, OneWireDecodersReadTheProbesRomCode) {
    board.uart1().write("P");
    ASSERT_TRUE(board.run_until([&] { return uart1_rec.received().find("0x28ff4033721604e6") != std::string::npos; },
                                2 * kSec))
        << uart1_rec.received();
    const std::vector<std::string> link = decode("onewire_link:owr=OW", "reset:presence");
    EXPECT_EQ(link, (std::vector<std::string>{"Reset", "Presence: true"}));
    // The network decoder shows the 64 bits as one number, the last byte
    // (the CRC) first.
    char rom[19] = "0x";
    for (int i = 7; i >= 0; --i) std::snprintf(rom + 2 + 2 * (7 - i), 3, "%02x", Board::kProbeRom[size_t(i)]);
    EXPECT_EQ(decode("onewire_link:owr=OW,onewire_network", "text"),
              (std::vector<std::string>{"Reset/presence: true", "ROM command: 0x33 'Read ROM'", std::string("ROM: ") + rom}));
}

}  // namespace
}  // namespace sim::test
