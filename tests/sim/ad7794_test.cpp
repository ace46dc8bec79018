// The AD7794 model against its data sheet, driven through the SPI1 model on
// the remapped pins, with the thermoresistor network as its analog input.
#include <cmath>
#include <vector>

#include "board/ad7794.h"
#include "board/thermoresistors.h"
#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t SPI1 = 0x40013000, CR1 = 0x00, SR = 0x08, DR = 0x0C;
constexpr uint32_t MODE3_DIV128 = (1u << 0) | (1u << 1) | (1u << 2) | (6u << 3) | (1u << 8) | (1u << 9) | (1u << 6);
constexpr uint32_t RXNE = 1u << 0, BSY = 1u << 7;

class Ad7794Test : public ChipTest {
public:
    void SetUp() override {
        clock_hse_72mhz();
        run_for(1 * kUs);
        wr(RCC_APB2ENR, (1u << 0) | (1u << 3) | (1u << 5) | (1u << 12));  // AFIO, GPIOB, GPIOD, SPI1
        wr(AFIO_MAPR, (2u << 24) | 1);                                    // JTAG off, SPI1 remapped
        pin_mode('B', 3, 0xB);
        pin_mode('B', 5, 0xB);
        pin_mode('B', 4, 0x4);
        for (unsigned p = 10; p <= 13; ++p) pin_mode('D', p, 0x2);
        wr(SPI1 + CR1, MODE3_DIV128);
        // Setting SCK's pin mode raised SCLK, which clocked a bit into the part:
        // as on the board, a reset brings its interface back in step.
        reset_part();
    }
    // One full-duplex transfer; returns what came back.
    std::vector<uint8_t> xfer(std::vector<uint8_t> out) {
        std::vector<uint8_t> in;
        for (uint8_t b : out) {
            wr(SPI1 + DR, b);
            while (!(rd(SPI1 + SR) & RXNE)) run_for(200);
            in.push_back(uint8_t(rd(SPI1 + DR)));
        }
        while (rd(SPI1 + SR) & BSY) run_for(200);
        return in;
    }
    uint32_t read_reg(unsigned reg, unsigned bytes) {
        std::vector<uint8_t> out(bytes + 1, 0);
        out[0] = uint8_t(0x40 | reg << 3);
        const std::vector<uint8_t> in = xfer(out);
        uint32_t v = 0;
        for (unsigned i = 1; i <= bytes; ++i) v = v << 8 | in[i];
        return v;
    }
    void write_reg(unsigned reg, uint32_t v, unsigned bytes) {
        std::vector<uint8_t> out{uint8_t(reg << 3)};
        for (unsigned i = bytes; i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
        xfer(out);
    }
    uint8_t status() { return uint8_t(read_reg(0, 1)); }
    void reset_part() {
        xfer({0xFF, 0xFF, 0xFF, 0xFF});
        run_for(600 * kUs);
    }
    // Multiplexer channel n selected (PD13 enable, PD10..PD12 address).
    void select(int n) { wr(gpio_base('D') + GPIO_ODR, n < 0 ? 0 : (1u << 13) | unsigned(n) << 10); }
    // Runs until RDY goes low; returns the time it took, or 0 if it never did within `limit`.
    Time until_ready(Time limit) {
        const Time t0 = now();
        while (now() - t0 < limit) {
            if (!chip.gpio('B').level(4)) return now() - t0;  // DOUT/RDY shows RDY between accesses
            run_for(50 * kUs);
        }
        return 0;
    }
    // A single conversion at FS 15 with the given configuration and IO word.
    uint32_t convert(uint16_t config, uint8_t io) {
        write_reg(1, 0x6000, 2);  // power-down
        write_reg(2, config, 2);
        write_reg(5, io, 1);
        write_reg(1, 0x200F, 2);
        EXPECT_NE(until_ready(600 * kMs), 0u);
        return read_reg(3, 3);
    }

    Thermoresistors trd{chip.gpio('D')};
    Ad7794 adc{chip.gpio('B'), 3, 5, 4, trd};
};

// Reset values (status 0x88 on the AD7794), the 32-ones reset and
// the 500 us after it during which the part does not answer.
TEST_F(Ad7794Test, RegistersAfterResetAndThe32OnesReset) {
    struct Reg {
        unsigned reg, bytes;
        uint32_t value;
    };
    const Reg regs[] = {{0, 1, 0x88}, {1, 2, 0x000A}, {2, 2, 0x0710}, {5, 1, 0x00}, {6, 3, 0x800000}};
    for (const Reg &r : regs) EXPECT_EQ(read_reg(r.reg, r.bytes), r.value) << "register " << r.reg;
    EXPECT_EQ(read_reg(4, 1) & 0x0F, 0x0Fu) << "ID";

    write_reg(2, 0x1020, 2);
    write_reg(5, 0x03, 1);
    // Ones between accesses are idle WEN bits: no reset below 32.
    xfer({0xFF, 0xFF, 0xFF});
    EXPECT_EQ(read_reg(2, 2), 0x1020u);
    const uint64_t resets = adc.resets();
    xfer({0xFF, 0xFF, 0xFF, 0xFF});
    run_for(100 * kUs);
    EXPECT_EQ(read_reg(2, 2), 0xFFFFu) << "deaf for 500 us: DOUT stays high";
    run_for(500 * kUs);
    EXPECT_EQ(read_reg(2, 2), 0x0710u);
    EXPECT_EQ(read_reg(5, 1), 0u);
    EXPECT_EQ(adc.resets(), resets + 1);
}

// A single conversion from power-down takes 1 ms of oscillator start-up plus
// 2 / fADC; RDY stays low until the data is read, and high again after.
TEST_F(Ad7794Test, SingleConversionTimingAndRdy) {
    struct Case {
        uint16_t mode;
        double ms;
    };
    select(0);
    for (const Case c : {Case{0x200F, 1 + 2000 / 4.17}, Case{0x2001, 1 + 2000 / 470.0}, Case{0x200A, 1 + 2000 / 16.7}}) {
        write_reg(1, 0x6000, 2);
        write_reg(2, 0x1020, 2);
        write_reg(5, 0x03, 1);
        EXPECT_TRUE(status() & 0x80);
        write_reg(1, c.mode, 2);
        const Time took = until_ready(1 * kSec);
        EXPECT_NEAR(double(took) / kMs, c.ms, 0.1) << "mode 0x" << std::hex << c.mode;
        EXPECT_EQ(status() & 0xF8, 0x08) << "ready, no error";
        run_for(10 * kMs);
        EXPECT_EQ(status() & 0x80, 0u) << "still ready: not read yet";
        read_reg(3, 3);
        run_for(1 * kUs);
        EXPECT_EQ(status() & 0x80, 0x80u);
        EXPECT_TRUE(chip.gpio('B').level(4));
    }
}

// Codes from the board: 2^24 G I1 R / ((I1 + I2) Rref). The straight and the
// swapped excitation differ by the sources' mismatch; their sum does not.
TEST_F(Ad7794Test, CodesFollowTheSelectedResistanceAndTheSwapCancelsTheMismatch) {
    adc.set_mismatch(0.01);
    const double rs[] = {850.0, 1000.0, 1100.0, 1300.0};
    for (unsigned n = 0; n < 4; ++n) trd.set_resistance(n * 2 + 1, rs[n]);
    for (unsigned n = 0; n < 4; ++n) {
        const unsigned ch = n * 2 + 1;
        select(int(ch));
        const uint32_t a = convert(0x1120, 0x03), b = convert(0x1120, 0x07);  // gain 2
        const double ideal = std::ldexp(1.0, 24) * rs[n] / Thermoresistors::kRref;
        EXPECT_NEAR(a, ideal * 1.005, 4) << "channel " << ch;
        EXPECT_NEAR(b, ideal * 0.995, 4) << "channel " << ch;
        EXPECT_NEAR(double(a) + b, 2 * ideal, 6) << "channel " << ch;
    }
    // Multiplexer disabled: IOUT1 has no path, the input is over range.
    select(-1);
    EXPECT_EQ(convert(0x1120, 0x03), 0xFFFFFFu);
    EXPECT_EQ(status() & 0x40, 0x40u) << "ERR: the result clipped";
}

// REF_DET with the external reference gone: NOXREF, and results all ones.
TEST_F(Ad7794Test, MissingReferenceSetsNoxrefWithReferenceDetection) {
    select(0);
    trd.set_reference_missing(true);
    EXPECT_EQ(convert(0x1100, 0x03), 0xFFFFFFu) << "without REF_DET: clipped, no NOXREF";
    EXPECT_EQ(status() & 0x60, 0x40u);
    EXPECT_EQ(convert(0x1120, 0x03), 0xFFFFFFu);
    EXPECT_EQ(status() & 0x60, 0x60u) << "ERR and NOXREF";
    trd.set_reference_missing(false);
    EXPECT_EQ(status() & 0x20, 0u);
}

// Internal full-scale calibration: 2 / fADC at gain 1, 4 / fADC above, then
// idle; a mode write while it runs aborts it.
TEST_F(Ad7794Test, FullScaleCalibrationTimingAndAbort) {
    struct Case {
        uint16_t config;
        double ms;
    };
    select(0);
    for (const Case c : {Case{0x1020, 2000 / 4.17}, Case{0x1120, 4000 / 4.17}}) {
        const uint32_t before = convert(c.config, 0x03);
        write_reg(1, 0x4000, 2);  // idle: no oscillator start-up
        write_reg(2, c.config, 2);
        write_reg(1, 0xA00F, 2);
        const Time took = until_ready(2 * kSec);
        EXPECT_NEAR(double(took) / kMs, c.ms, 0.1);
        EXPECT_EQ(read_reg(1, 2) >> 13, 2u) << "idle afterwards";
        // RDY is low, but no conversion was made: the data register still
        // holds the one from before the calibration.
        EXPECT_EQ(read_reg(3, 3), before);
    }
    EXPECT_EQ(adc.calibrations_done(), 2u);
    write_reg(1, 0xA00F, 2);
    run_for(2 * kMs);
    write_reg(1, 0x6000, 2);
    EXPECT_EQ(until_ready(2 * kSec), 0u) << "aborted: RDY never falls";
    EXPECT_EQ(adc.calibrations_aborted(), 1u);
    EXPECT_EQ(adc.calibrations_done(), 2u);
}

// Faults: the part removed (DOUT released: the line keeps what the board puts
// on it), and a part that stops answering in the middle of a transfer.
TEST_F(Ad7794Test, RemovedPartAndPartThatStopsAnswering) {
    adc.set_present(false);
    chip.gpio('B').drive(4, Drive::PullUp);
    EXPECT_EQ(status(), 0xFFu);
    chip.gpio('B').drive(4, Drive::Low);
    EXPECT_EQ(status(), 0x00u);
    adc.set_present(true);
    EXPECT_EQ(status(), 0x88u);

    write_reg(2, 0x1020, 2);
    adc.stop_answering_after(12);  // the command byte and 4 bits of the data
    EXPECT_EQ(read_reg(2, 2), 0x1FFFu) << "the last bit driven (1) stays on the released line";
    EXPECT_EQ(read_reg(2, 2), 0xFFFFu) << "nothing answers any more";
}

}  // namespace
}  // namespace sim::test
