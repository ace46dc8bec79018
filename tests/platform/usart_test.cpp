// The platform layer's USART calls against the USART model: the enable and
// interrupt switches set their own CR1 bit, and the blocking calls wait for
// the transmitter and the receiver as the line's timing dictates.
#include <gtest/gtest.h>

#include <libopencm3/stm32/gpio.h>
#include <libopencm3/stm32/rcc.h>
#include <libopencm3/stm32/usart.h>

#include <vector>

#include "chip/chip.h"
#include "core/machine.h"
#include "firmware_context.h"

namespace sim::test {
namespace {

uint32_t cr1() { return machine().bus.read(0x4001380C, 4); }  // USART1_CR1, RM0008 27.6.4
void set_cr1(uint32_t v) { machine().bus.write(0x4001380C, 4, v); }

// The far end of USART1's line: every frame with the time it ended.
struct LineProbe : UartPeer {
    std::vector<UartFrame> frames;
    std::vector<std::string> errors;
    void frame_end(const UartFrame &f) override { frames.push_back(f); }
    void line_error(const std::string &what) override { errors.push_back(what); }
};

class UsartApi : public ::testing::Test {
protected:
    void SetUp() override { chip.usart(1).connect(&line); }
    void TearDown() override { EXPECT_TRUE(line.errors.empty()) << line.errors.front(); }
    // USART1 on PA9/PA10 at 115200 8N1 from the reset clock (8 MHz PCLK2).
    static void start_usart1() {
        rcc_periph_clock_enable(RCC_GPIOA);
        rcc_periph_clock_enable(RCC_USART1);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO9);
        gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO10);
        usart_set_baudrate(USART1, 115200);
        usart_set_databits(USART1, 8);
        usart_set_stopbits(USART1, USART_STOPBITS_1);
        usart_set_parity(USART1, USART_PARITY_NONE);
        usart_set_flow_control(USART1, USART_FLOWCONTROL_NONE);
        usart_set_mode(USART1, USART_MODE_TX_RX);
        usart_enable(USART1);
    }
    Chip chip;
    LineProbe line;
};

// Each pair sets and clears its CR1 bit (RM0008 27.6.4) and no other.
TEST_F(UsartApi, EnableAndInterruptCallsSetAndClearTheirOwnBitOnly) {
    struct Case {
        const char *what;
        void (*set)(uint32_t), (*clear)(uint32_t);
        uint32_t bit;
    };
    const Case cases[] = {
        {"UE", usart_enable, usart_disable, 1u << 13},
        {"RXNEIE", usart_enable_rx_interrupt, usart_disable_rx_interrupt, 1u << 5},
        {"TXEIE", usart_enable_tx_interrupt, usart_disable_tx_interrupt, 1u << 7},
        {"TCIE", usart_enable_tx_complete_interrupt, usart_disable_tx_complete_interrupt, 1u << 6},
        {"IDLEIE", usart_enable_idle_interrupt, usart_disable_idle_interrupt, 1u << 4},
    };
    rcc_periph_clock_enable(RCC_USART1);
    uint32_t all = 0;
    for (const Case &c : cases) all |= c.bit;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_cr1(all & ~c.bit);
        c.set(USART1);
        EXPECT_EQ(cr1(), all);
        c.clear(USART1);
        EXPECT_EQ(cr1(), all & ~c.bit);
    }
}

// Three bytes back to back: the second waits in the data register while the
// first shifts, the third until the second has moved on. All three reach the
// line in order, one frame after another (a send that did not wait would
// overwrite the waiting byte).
TEST_F(UsartApi, BlockingSendWaitsForTheDataRegister) {
    Time returned = 0;
    ASSERT_TRUE(run_on_firmware([&] {
        start_usart1();
        usart_send_blocking(USART1, 'a');
        usart_send_blocking(USART1, 'b');
        usart_send_blocking(USART1, 'c');
        returned = machine().sched.now();
    }, 5 * kMs));
    firmware_idle_for(1 * kMs);
    ASSERT_EQ(line.frames.size(), 3u);
    const char expected[] = "abc";
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(line.frames[i].data, expected[i]);
        // Back to back: the waiting byte moves on at the previous stop bit,
        // seen by the model at the firmware's next register access.
        if (i) {
            EXPECT_GE(line.frames[i].start, line.frames[i - 1].end);
            EXPECT_LE(line.frames[i].start, line.frames[i - 1].end + 1 * kUs);
        }
    }
    EXPECT_GE(returned, line.frames[0].end) << "'c' fits only once 'a' is out";
    EXPECT_LT(returned, line.frames[1].end);
    EXPECT_TRUE(usart_get_flag(USART1, USART_SR_TC));
    EXPECT_TRUE(usart_get_flag(USART1, USART_SR_TXE | USART_SR_RXNE));
    EXPECT_FALSE(usart_get_flag(USART1, USART_SR_RXNE));
}

// The receiver is empty until the frame's stop bit; the blocking read returns
// the byte then, and the read clears RXNE.
TEST_F(UsartApi, BlockingReceiveWaitsForTheFrame) {
    ASSERT_TRUE(run_on_firmware(start_usart1, 1 * kMs));
    firmware_idle_for(1 * kMs);  // the idle frame that TE sends
    Usart &u = chip.usart(1);
    const UartFormat fmt = u.current_format();
    const Time start = machine().sched.now() + 300 * kUs;
    u.receive(UartFrame{start, start + fmt.frame_time(), fmt, 'x'});
    EXPECT_FALSE(usart_get_flag(USART1, USART_SR_RXNE));

    uint16_t got = 0;
    Time returned = 0;
    ASSERT_TRUE(run_on_firmware([&] {
        got = usart_recv_blocking(USART1);
        returned = machine().sched.now();
    }, 2 * kMs));
    EXPECT_EQ(got, 'x');
    EXPECT_GE(returned, start + fmt.frame_time());
    EXPECT_LT(returned, start + fmt.frame_time() + 10 * kUs);
    EXPECT_FALSE(usart_get_flag(USART1, USART_SR_RXNE));
}

}  // namespace
}  // namespace sim::test
