// A booted board with the USB cable plugged into a Linux-like host that has
// enumerated the device, and helpers to talk to it over /dev/ttyACM0.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/usb_host.h"
#include "probe/usb_recorder.h"
#include "cdcacm.h"
#include "fixture.h"

// The firmware's device handle (main.cpp).
extern usbd_device *usbd_dev;

namespace sim::test {

// The text of every frame USART1 sent since the usb_rec was last cleared,
// whatever its format (the firmware changes the format while it traces).
inline std::string uart_text(const UartRecorder &t) {
    std::string s;
    for (const UartFrame &f : t.frames()) s.push_back(static_cast<char>(f.data));
    return s;
}

class UsbTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        host().plug();
        ASSERT_TRUE(board.run_until([&] { return host().bound() || host().failed(); }, 2 * kSec)) << usb_rec.log_text();
        ASSERT_TRUE(host().bound()) << usb_rec.log_text();
        settle();
        // The probe's SET_LINE_CODING moved USART1 to 9600 8N1.
        enumeration_trace = uart_text(uart1_rec);
        board.uart1().set_format(9600);
        uart1_rec.clear();
    }

    UsbHost &host() { return board.usb_host(); }
    // What the host reported since the board was built.
    UsbRecorder usb_rec{board.usb_host()};
    // What USART1 carried during enumeration.
    std::string enumeration_trace;

    // Runs until the host has nothing left to do and USART1 has sent its
    // traces (no frame for 3 ms), then `extra` more.
    void settle(Time extra = 2 * kMs, Time timeout = 2 * kSec) {
        ASSERT_TRUE(board.run_until([&] { return host().idle(); }, timeout)) << usb_rec.log_text();
        uart1_quiet(timeout);
        board.run_for(extra);
    }

    // Runs until USART1 has started no frame for 3 ms: the traces queued for
    // it have left (at 9600 bit/s a trace line takes about 17 ms).
    void uart1_quiet(Time timeout = 2 * kSec) {
        const Time end = board.now() + timeout;
        size_t frames = uart1_rec.frames().size();
        Time last = board.now();
        while (board.now() - last < 3 * kMs && board.now() < end) {
            board.run_for(500 * kUs);
            if (uart1_rec.frames().size() != frames) {
                frames = uart1_rec.frames().size();
                last = board.now();
            }
        }
    }

    // Opens /dev/ttyACM0 (DTR and RTS raised) and waits until it is open.
    void open_port() {
        ASSERT_TRUE(host().open());
        settle();
    }

    struct Reply {
        int status = 1;
        std::vector<uint8_t> data;
    };
    // A control request as a program sends it through usbfs; waits for it.
    Reply ctrl(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
               std::vector<uint8_t> out = {}) {
        Reply r;
        bool done = false;
        host().control_request(type, request, value, index, length, std::move(out), [&](int st, std::vector<uint8_t> d) {
            r = {st, std::move(d)};
            done = true;
        });
        EXPECT_TRUE(board.run_until([&] { return done; }, 1 * kSec));
        uart1_quiet();  // the trace leaves USART1
        return r;
    }

    // Runs fn as an interrupt handler at a point where the main loop is not
    // inside the USB stack (the test parks the firmware there first).
    void inject_outside_stack(std::function<void()> fn) {
        ASSERT_TRUE(board.run_until([] { return send_block_mutex == 0; }, 10 * kMs, 1 * kUs));
        board.inject_interrupt(std::move(fn));
        board.run_for(1 * kUs);
    }

    // Sends bytes on USART1 and returns what came back once it ends with
    // `end` (or what came until `timeout`).
    std::string uart_command(std::string_view bytes, std::string_view end, Time timeout = 200 * kMs) {
        uart1_rec.clear();
        board.uart1().write(bytes);
        board.run_until([&] { return uart1_rec.received().ends_with(end); }, timeout);
        return uart1_rec.received();
    }

    // Runs until the tty has received nothing new for `quiet`.
    void until_quiet(Time quiet = 10 * kMs, Time timeout = 2 * kSec) {
        const Time end = board.now() + timeout;
        size_t seen = usb_rec.received().size();
        Time last = board.now();
        while (board.now() < end && board.now() - last < quiet) {
            board.run_for(500 * kUs);
            if (usb_rec.received().size() != seen) {
                seen = usb_rec.received().size();
                last = board.now();
            }
        }
    }

    // Writes bytes to the port and returns what came back until the tty has
    // been quiet for `quiet` (or `timeout` passed).
    std::string usb_exchange(std::string_view bytes, Time quiet = 3 * kMs, Time timeout = 2 * kSec) {
        usb_rec.clear_received();
        EXPECT_TRUE(host().write(bytes));
        const Time end = board.now() + timeout;
        size_t seen = 0;
        Time last_change = board.now();
        while (board.now() < end) {
            board.run_for(100 * kUs);
            if (usb_rec.received().size() != seen) {
                seen = usb_rec.received().size();
                last_change = board.now();
            } else if (host().write_pending() == 0 && board.now() - last_change >= quiet) {
                break;
            }
        }
        return usb_rec.received();
    }
};

}  // namespace sim::test
