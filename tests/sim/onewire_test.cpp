// The board's 1-wire bus and a device on it, driven from the test through
// PA3 in general-purpose open-drain mode, as a bit-banging master would:
// the wired AND with its rise time, the reset and presence pulse, write and
// read slots of Read ROM, and the faults.
#include <vector>

#include "board/onewire_bus.h"
#include "board/onewire_device.h"
#include "model_test.h"
#include "probe/edge_recorder.h"

namespace sim::test {
namespace {

constexpr uint32_t PA_BSRR = 0x40010800 + 0x10, PA_BRR = 0x40010800 + 0x14;
constexpr uint8_t OPEN_DRAIN = 0x7, PUSH_PULL = 0x3;
constexpr OneWireDevice::Rom kRom{0x28, 0xFF, 0x40, 0x33, 0x72, 0x16, 0x04, 0xE6};

class OneWire : public ChipTest {
protected:
    void SetUp() override {
        wr(RCC_APB2ENR, 4);  // IOPAEN
        wr(PA_BSRR, 1u << 3);
        pin_mode('A', 3, OPEN_DRAIN);
    }
    void pull(bool low) { wr(low ? PA_BRR : PA_BSRR, 1u << 3); }
    // One slot: low for `low`, released for the rest of `slot`.
    void slot(Time low, Time slot = 70 * kUs) {
        pull(true);
        run_for(low);
        pull(false);
        run_for(slot - low);
    }
    void write_byte(uint8_t b) {
        for (int k = 0; k < 8; ++k, b >>= 1) slot(b & 1 ? 6 * kUs : 60 * kUs);
    }
    // A read slot: 1 us low, sampled 12 us after the fall (before tRDV).
    bool read_bit() {
        pull(true);
        run_for(1 * kUs);
        pull(false);
        run_for(11 * kUs);
        const bool b = pa().level(3);
        run_for(58 * kUs);
        return b;
    }
    Time reset() {
        pull(true);
        run_for(500 * kUs);
        const Time release = now();
        pull(false);
        run_for(500 * kUs);
        return release;
    }
    Gpio &pa() { return chip.gpio('A'); }
    OneWireBus bus{chip.gpio('A'), 3};
};

// Wired AND: the line rises 381 ns (4.7 kOhm, 100 pF to VIH) after the last
// driver lets go; a device pulling low keeps it low; a held line stays low.
TEST_F(OneWire, LineRisesThroughThePullUpOnceEveryoneLetsGo) {
    EXPECT_EQ(bus.rise_time(), 381u);
    EdgeRecorder rec(pa(), 3);
    pull(true);
    EXPECT_FALSE(pa().level(3));
    const Time t = now();
    pull(false);
    EXPECT_FALSE(pa().level(3)) << "still charging";
    run_for(1 * kUs);
    EXPECT_EQ(rec.rising(), std::vector<Time>{t + 381});

    struct Holder : OneWireSlave {
        void line_changed(bool) override {}
    } holder;
    bus.attach(holder);
    bus.pull(holder, true);
    pull(true);
    pull(false);
    run_for(1 * kUs);
    EXPECT_FALSE(pa().level(3));
    bus.pull(holder, false);
    run_for(1 * kUs);
    EXPECT_TRUE(pa().level(3));
    bus.hold_low(true);
    run_for(1 * kUs);
    EXPECT_FALSE(pa().level(3));
    bus.set_electrical(4700, 1e-9);
    EXPECT_EQ(bus.rise_time(), 3810u);
    bus.detach(holder);
}

// Reset and presence: 30 us after the line is back high the device pulls it
// low for 120 us. Read ROM then gives the ROM code, byte 0 first, LSB first.
TEST_F(OneWire, ResetPresenceAndReadRom) {
    OneWireDevice dev(bus, kRom);
    EdgeRecorder rec(pa(), 3);
    const Time release = reset();
    const std::vector<EdgeRecorder::Edge> e = rec.since(release);
    ASSERT_EQ(e.size(), 3u);
    const Time high = release + bus.rise_time();
    EXPECT_EQ(e[0].t, high);
    EXPECT_EQ(e[1].t, high + 30 * kUs);
    EXPECT_EQ(e[2].t, high + 150 * kUs + bus.rise_time());
    EXPECT_EQ(dev.resets(), 1u);

    write_byte(0x33);
    EXPECT_EQ(dev.last_command(), 0x33);
    OneWireDevice::Rom got{};
    for (int i = 0; i < 64; ++i) got[i / 8] |= uint8_t(read_bit() << (i % 8));
    EXPECT_EQ(got, kRom);
    // After 64 bits the device is idle: a read slot is a 1.
    EXPECT_TRUE(read_bit());
}

// A 500 ns low after the presence pulse, below tLOW1's 1 us minimum: a
// device takes it as a 1 bit ahead of the command, so 0x33 arrives as 0x67; a
// strict one ignores it and answers Read ROM with its read 0s held from the
// 1 us read slots. Either way one warning gives the width.
TEST_F(OneWire, LowBelowTheMinimumIsABitUnlessTheDeviceIsStrict) {
    struct Case {
        bool strict;
        uint8_t command;
        bool answers;
    };
    for (const Case &c : {Case{false, 0x67, false}, Case{true, 0x33, true}}) {
        SCOPED_TRACE(c.strict);
        OneWireDevice dev(bus, kRom);
        dev.set_strict(c.strict);
        reset();
        slot(500 * kNs);
        write_byte(0x33);
        EXPECT_EQ(dev.last_command(), c.command);
        OneWireDevice::Rom got{};
        for (int i = 0; i < 64; ++i) got[i / 8] |= uint8_t(read_bit() << (i % 8));
        EXPECT_EQ(got == kRom, c.answers);
    }
    EXPECT_EQ(warnings_logged("1-wire device", "a low of 881 ns"), 1u) << "500 ns of pin low and the 381 ns rise";
}

// A device that answers late or not at all, a pulse shorter than tRSTL, and
// the CRC of the ROM codes.
TEST_F(OneWire, FaultsAndShortPulses) {
    OneWireDevice dev(bus, kRom);
    EdgeRecorder rec(pa(), 3);
    slot(470 * kUs, 600 * kUs);  // below 480 us: no reset
    EXPECT_EQ(dev.resets(), 0u);
    EXPECT_EQ(rec.edges().size(), 2u) << "the master's pulse, no presence";

    OneWireDevice::Timing late = dev.timing();
    late.presence_wait = 70 * kUs;
    dev.set_timing(late);
    Time release = reset();
    ASSERT_EQ(rec.since(release).size(), 3u);
    EXPECT_EQ(rec.since(release)[1].t, release + bus.rise_time() + 70 * kUs);

    dev.set_answering(false);
    release = reset();
    EXPECT_EQ(rec.since(release).size(), 1u) << "only the master's release";
    EXPECT_EQ(dev.resets(), 2u);

    EXPECT_EQ(OneWireDevice::crc8(kRom.data(), 8), 0);
    const OneWireDevice::Rom r = OneWireDevice::rom_with_crc(0x28, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    EXPECT_EQ(r[7], 0x9E);
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(OneWireDevice::crc8(check, 9), 0xA1);
}

// The bus needs an open-drain output: driving it high against a device stops the run.
TEST_F(OneWire, PushPullHighAgainstADeviceStopsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneWireDevice dev(bus, kRom);
    reset();
    EXPECT_DEATH(
        {
            bus.hold_low(true);
            pin_mode('A', 3, PUSH_PULL);
        },
        "needs an open-drain output");
}

}  // namespace
}  // namespace sim::test
