// The stretches the race sweep covers: the replies to 'u' (short) and 'F'
// (longer than the USART's ring and the USB packet) on USART1 (the
// receive-buffer switch, the transmit ring and its full-ring path) and on the
// USB port (the transmit buffer, its flush when full, the flush of the end of
// a long reply from the main loop's poll, the dropping of the buffer when
// the host has stopped reading), each with the interrupts that share their
// data.
#pragma once
#include <libopencm3/stm32/usart.h>

#include <string>

#include "cdcacm.h"
#include "race_sweep.h"
#include "uart.h"
#include "usb_fixture.h"
#include "user_proto.h"

namespace sim::test {

// What the injected handler prints.
inline const std::string kHandlerText = "<!>";
// A byte that is no command: answered with '?'.
constexpr char kStrayByte = 'Z';

inline std::string failure_lines(const SweepResult &r) {
    std::string s;
    size_t shown_lines = 0;
    for (const std::string &f : r.failures) {
        if (++shown_lines > 5) {
            s += "... " + std::to_string(r.failures.size()) + " of " + std::to_string(r.points) + " points wrong\n";
            break;
        }
        s += f + "\n";
    }
    return s;
}

// Command and reply on USART1 at 115200 8N1, the USB cable out.
class UartSweepTest : public BoardTest {
protected:
    SweepCase reply_case(char command, std::function<void()> deliver,
                         std::function<::testing::AssertionResult(const std::string &, const std::string &, uint32_t)> check) {
        return SweepCase{
            .marker = &usbdatalen,
            .command_in = [] { return get_uart_buffer(USART1)->end != 0; },
            .send = [this, command] { board.uart1().write(std::string(1, command)); },
            .clear = [this] { uart1_rec.clear(); },
            .output = [this] { return uart1_rec.received(); },
            .quiet = 1 * kMs,
            .dropped = [] { return 0u; },  // a full ring makes the sender wait
            .deliver = std::move(deliver),
            .check = std::move(check),
        };
    }
    // A handler that prints on USART1 (through the transmit ring).
    SweepCase printing_handler(char command) {
        return reply_case(command, [this] { board.inject_interrupt([] { prnt(kHandlerText.c_str(), uart1_send); }); },
                          [](const std::string &reply, const std::string &out, uint32_t dropped) {
                              return with_inserted(reply, kHandlerText, out, dropped);
                          });
    }
    // A byte received on USART1: its interrupt stores it and serves the
    // transmit ring; the byte is answered after the reply.
    SweepCase received_byte(char command) {
        return reply_case(
            command,
            [this] {
                Usart &u = board.chip().usart(1);
                UartFrame f;
                f.fmt = u.current_format();
                f.end = board.now();
                f.start = f.end - f.fmt.frame_time();
                f.data = uint8_t(kStrayByte);
                u.receive(f);  // ends now: taken at the preemption point that follows
            },
            [](const std::string &reply, const std::string &out, uint32_t dropped) {
                return same(reply + "?", out, dropped);
            });
    }
};

// Command and reply on the USB port, held open by a program.
class UsbSweepTest : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        open_port();
    }
    SweepCase reply_case(char command, std::function<void()> deliver,
                         std::function<::testing::AssertionResult(const std::string &, const std::string &, uint32_t)> check) {
        return SweepCase{
            .marker = &usbdatalen,
            .command_in = [] { return usbdatalen != 0; },
            .send = [this, command] { EXPECT_TRUE(host().write(std::string(1, command))); },
            .clear = [this] { usb_rec.clear_received(); },
            .output = [this] { return usb_rec.received(); },
            .quiet = 3 * kMs,
            .dropped = [] { return usb_tx_dropped; },
            .deliver = std::move(deliver),
            .check = std::move(check),
        };
    }
    // A handler that prints on the USB port (through the transmit buffer).
    // A handler that finds the buffer full while the main loop is inside the
    // stack cannot wait for it: it drops the rest of its text and counts it.
    SweepCase printing_handler(char command) {
        return reply_case(command, [this] { board.inject_interrupt([] { prnt(kHandlerText.c_str(), usb_send); }); },
                          [](const std::string &reply, const std::string &out, uint32_t dropped) {
                              return with_inserted(reply, kHandlerText, out, dropped);
                          });
    }
    // The same handler while the end of a long reply waits in the transmit
    // buffer behind a packet the host has not collected: from the pass after
    // the one that answered, until a flush has sent that end (mostly the main
    // loop's own poll, when the packet before is collected, with interrupts
    // enabled around it).
    SweepCase printing_handler_at_the_end(char command) {
        SweepCase c = printing_handler(command);
        c.command_in = [] { return USB_Tx_ptr != 0; };
        return c;
    }
    // The same handler once the host has stopped reading and the firmware
    // has given up waiting for it: the reply and the handler's text are
    // dropped, every byte of them counted. The main loop drops the buffer
    // each time the reply fills it, with interrupts enabled around that.
    SweepCase printing_handler_to_a_gone_reader(char command) {
        host().throttle(true);
        // The host's URBs fill, then the buffer waits 10 ms for room.
        for (int i = 0; i < 100 && usb_tx_dropped == 0; ++i) {
            EXPECT_TRUE(host().write(std::string(1, command)));
            board.run_for(2 * kMs);
        }
        EXPECT_NE(usb_tx_dropped, 0u) << "the firmware still waits for the host";
        board.run_for(20 * kMs);
        SweepCase c = printing_handler(command);
        c.reply_dropped = true;
        c.check = [](const std::string &, const std::string &out, uint32_t dropped) {
            if (out.empty() && dropped == kHandlerText.size()) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "\"" << shown(out) << "\" received and " << dropped
                                                 << " bytes counted as dropped beyond the reply's, not the handler's "
                                                 << kHandlerText.size();
        };
        return c;
    }
    // The SysTick handler: it polls the stack (taking what the host sent and
    // collected) and flushes the transmit buffer.
    SweepCase tick(char command) {
        return reply_case(command, [] { machine().nvic.pend_exception(Nvic::kSysTick); },
                          [](const std::string &reply, const std::string &out, uint32_t dropped) {
                              return same(reply, out, dropped);
                          });
    }
};

}  // namespace sim::test
