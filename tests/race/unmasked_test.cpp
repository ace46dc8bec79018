// Built once per masking, each time with a copy of the firmware from which
// that masking is removed (CMakeLists.txt, unmask.cmake): the sweep over what
// the masking protects must find the race. The receive-buffer switch is safe
// without its masking; its copy also has the two stores of the switch the
// other way round.
#include "race_cases.h"

using namespace sim;
using namespace sim::test;

namespace {

void expect_race_found(const SweepResult &r) {
    EXPECT_FALSE(r.failures.empty()) << "no point of " << r.points << " went wrong";
    std::printf("%zu of %u points went wrong, first:\n%s", r.failures.size(), r.points, failure_lines(r).c_str());
}

}  // namespace

#if defined(UNMASKED_usb_send)
TEST_F(UsbSweepTest, HandlerPrintingFindsTheUnmaskedUsbSend) { expect_race_found(sweep(board, printing_handler('u'))); }
TEST_F(UsbSweepTest, TickFindsTheUnmaskedUsbSend) { expect_race_found(sweep(board, tick('u'))); }
#elif defined(UNMASKED_flush)
TEST_F(UsbSweepTest, HandlerPrintingFindsTheUnmaskedFlush) {
    expect_race_found(sweep(board, printing_handler_at_the_end('F')));
}
#elif defined(UNMASKED_drain_ring)
TEST_F(UartSweepTest, HandlerPrintingFindsTheUnmaskedDrainRing) { expect_race_found(sweep(board, printing_handler('F'))); }
#elif defined(UNMASKED_fill_uart_buff)
TEST_F(UartSweepTest, HandlerPrintingFindsTheUnmaskedFillUartBuff) { expect_race_found(sweep(board, printing_handler('u'))); }
#elif defined(UNMASKED_rx_switch_reordered)
TEST_F(UartSweepTest, ByteReceivedFindsTheReorderedSwitch) { expect_race_found(sweep(board, received_byte('u'))); }
#endif
