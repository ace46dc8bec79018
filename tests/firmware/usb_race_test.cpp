// Races and faults around the USB stack: a tick that lands while the main
// loop is inside the stack, output from interrupt handlers while the main
// loop holds the lock, a host that stops collecting (cable pulled with the
// port open, a reader that stops reading), and the lock word itself.
#include <libopencm3/cm3/nvic.h>

#include <string>

#include "cdcacm.h"
#include "main.h"
#include "sync.h"
#include "replies.h"
#include "usb_fixture.h"

using namespace sim;
using sim::test::UsbTest;

namespace {

constexpr uint32_t kIstr = 0x44;
constexpr uint16_t kSof = 1u << 9;
constexpr uint32_t kStkCvr = 0xE000E018;

}  // namespace

class UsbRaceTest : public UsbTest {
protected:
    // Runs fn as an interrupt handler taken inside the main loop's usbd_poll:
    // at the access after the main loop, holding the stack, reads an ISTR
    // with SOF set (the poll clears it next). `watch` sees every USB register
    // access meanwhile.
    void inject_inside_main_poll(std::function<void()> fn, std::function<void(uint32_t, bool)> watch = {}) {
        Usb &usb = board.chip().usb();
        bool armed = true, ran = false;
        usb.on_access([&](uint32_t off, bool write) {
            if (watch) watch(off, write);
            // With SOF set the poll goes on to clear it: the handler is taken there.
            if (!armed || machine().cpu.in_handler() || off != kIstr || write || send_block_mutex != 1 ||
                !(usb.istr() & kSof))
                return;
            armed = false;
            board.inject_interrupt([&] {
                fn();
                ran = true;
            });
        });
        EXPECT_TRUE(board.run_until([&] { return ran; }, 20 * kMs));
        usb.on_access(nullptr);
    }
};

// The SysTick handler taken while the main loop is inside the stack
// advances Timer and leaves the stack alone, though a byte waits to be
// flushed; taken anywhere else, it polls and flushes.
TEST_F(UsbRaceTest, TickInsideTheMainLoopsPollDoesNotEnterTheStack) {
    open_port();
    const struct {
        bool inside;
    } cases[] = {{true}, {false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.inside ? "inside" : "outside");
        bool in_tick = false;
        unsigned usb_accesses = 0;
        uint32_t lock = 9, before = 0, after = 0;
        auto count = [&](uint32_t, bool) { usb_accesses += in_tick; };
        usb_rec.clear_received();
        auto tick = [&] {
            usb_send('x');  // something for the tick's flush
            lock = send_block_mutex;
            before = Timer;
            in_tick = true;
            sys_tick_handler();
            in_tick = false;
            after = Timer;
        };
        if (c.inside) {
            inject_inside_main_poll(tick, count);
        } else {
            board.chip().usb().on_access(count);
            inject_outside_stack(tick);
            board.chip().usb().on_access(nullptr);
        }
        EXPECT_EQ(lock, c.inside ? 1u : 0u);
        EXPECT_EQ(after, before + 1);
        if (c.inside) EXPECT_EQ(usb_accesses, 0u);
        else EXPECT_GT(usb_accesses, 0u);
        // The byte leaves either way (from the main loop, when the tick could not send it).
        EXPECT_TRUE(board.run_until([&] { return usb_rec.received() == "x"; }, 5 * kMs)) << usb_rec.received();
        EXPECT_EQ(usb_exchange("u"), "\nUSB connected\nu");
    }
}

// A tick that finds the stack taken leaves its flush to the main loop, which
// flushes as it leaves the stack: a short reply does not wait for a later
// tick (which, in a periodic main loop, might land inside the stack again).
TEST_F(UsbRaceTest, FlushRefusedInsideTheStackIsDoneWhenTheMainLoopLeavesIt) {
    open_port();
    usb_rec.clear_received();
    uint8_t ptr_after_tick = 0;
    Time next_tick = 0;
    inject_inside_main_poll([&] {
        usb_send('x');
        sys_tick_handler();
        ptr_after_tick = USB_Tx_ptr;
        // When the next real SysTick comes (its counter runs down at 9 MHz).
        next_tick = machine().sched.now() + Time(machine().bus.read(kStkCvr, 4)) * 1000 / 9;
    });
    EXPECT_EQ(ptr_after_tick, 1);
    ASSERT_TRUE(board.run_until([] { return USB_Tx_ptr == 0; }, 2 * kMs, 1 * kUs));
    EXPECT_LT(board.now(), next_tick);  // sent by the main loop, not by the next tick
    ASSERT_TRUE(board.run_until([&] { return !usb_rec.received().empty(); }, 2 * kMs));
    EXPECT_EQ(usb_rec.received(), "x");
}

// A handler that prints while the main loop holds the stack: its bytes go
// into the buffer as far as there is room, the rest is dropped at once; it
// never waits for the lock the interrupted code holds. The kept bytes leave
// once the main loop is out of the stack.
TEST_F(UsbRaceTest, HandlerOutputNeverWaitsOnTheLockTheMainLoopHolds) {
    open_port();
    usb_rec.clear_received();
    Time took = 0;
    uint8_t ptr = 0;
    uint32_t dropped = 0;
    const uint32_t dropped_before = usb_tx_dropped;
    inject_inside_main_poll([&] {
        const Time t0 = machine().sched.now();
        for (int i = 0; i < 70; ++i) usb_send(uint8_t('a' + i % 26));
        took = machine().sched.now() - t0;
        ptr = USB_Tx_ptr;
        dropped = usb_tx_dropped - dropped_before;
    });
    EXPECT_LT(took, 50 * kUs);
    EXPECT_EQ(ptr, 64);
    EXPECT_EQ(dropped, 6u);
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().size() >= 64; }, 10 * kMs));
    std::string want;
    for (int i = 0; i < 64; ++i) want.push_back(char('a' + i % 26));
    board.run_for(5 * kMs);
    EXPECT_EQ(usb_rec.received(), want);
}

// A long reply from the main loop while handlers print short reports every
// 300 us (taken where the main loop is not inside the stack, so that a full
// buffer can be flushed from the handler): every reply and every report
// arrives whole, in its own order, and no byte is dropped.
TEST_F(UsbRaceTest, HandlerReportsInterleaveWithAMainLoopBurst) {
    open_port();
    usb_rec.clear_received();
    const uint32_t dropped_before = usb_tx_dropped;
    ASSERT_TRUE(host().write(std::string(150, 'T')));
    const int reports = 40;
    for (int r = 0; r < reports; ++r) {
        board.run_for(300 * kUs);
        inject_outside_stack([r] {
            const std::string tag = "<" + std::to_string(r) + ">";
            prnt(tag.c_str(), usb_send);
        });
    }
    ASSERT_TRUE(board.run_until([&] { return host().idle(); }, 100 * kMs));
    until_quiet();
    std::string rest = usb_rec.received();
    size_t last_at = 0;
    for (int r = 0; r < reports; ++r) {
        const std::string tag = "<" + std::to_string(r) + ">";
        const size_t at = rest.find(tag);
        ASSERT_NE(at, std::string::npos) << tag << " in " << usb_rec.received();
        EXPECT_GE(at, last_at) << tag;  // reports in the order they were made
        last_at = at;
        rest.erase(at, tag.size());
    }
    EXPECT_TRUE(sim::test::time_replies_in_order(rest, 150));
    EXPECT_EQ(usb_tx_dropped, dropped_before);
    EXPECT_EQ(board.chip().usb().error_count(), 0u) << board.chip().usb().last_error();
}

// The cable pulled while the port is open and output is flowing: the
// firmware's wait for the endpoint ends after USB_TX_TIMEOUT_MS, output is
// dropped from then on, and the main loop keeps serving USART1. Plugged in
// again, the device enumerates and a new open sees none of the old output.
TEST_F(UsbRaceTest, CablePulledWithThePortOpen) {
    open_port();
    ASSERT_TRUE(host().write(std::string(200, 'T')));
    ASSERT_TRUE(board.run_until([&] { return usb_rec.received().size() >= 200; }, 50 * kMs));
    host().unplug();
    const uint32_t pulled_ms = Timer;
    const std::string reply = uart_command("T", "\nT");
    long long ovf = -1, t = -1;
    ASSERT_EQ(std::sscanf(reply.c_str(), "%lld %lld", &ovf, &t), 2) << reply;
    EXPECT_LT(t - pulled_ms, 40);  // 10 ms of waiting, then the rest is dropped without waits
    EXPECT_GT(usb_tx_dropped, 0u);
    EXPECT_EQ(USB_connected, 1);  // no request said otherwise

    // Output while nobody can read it, then a fresh enumeration and open.
    inject_outside_stack([] { prnt("stale output\n", usb_send); });
    host().plug();
    ASSERT_TRUE(board.run_until([&] { return host().bound(); }, 2 * kSec)) << usb_rec.log_text();
    settle();
    inject_outside_stack([] { prnt("output before the open\n", usb_send); });
    usb_rec.clear_received();
    open_port();
    board.run_for(20 * kMs);
    EXPECT_EQ(usb_rec.received(), "");
    EXPECT_EQ(usb_exchange("u"), "\nUSB connected\nu");
}

// A reader that stops reading (the tty throttles cdc-acm): once the URBs in
// flight are full the host sends no IN token; the firmware keeps running
// and drops output; when the reader reads again, replies flow again.
TEST_F(UsbRaceTest, ThrottledReaderDoesNotStallTheFirmware) {
    open_port();
    host().throttle(true);
    ASSERT_TRUE(host().write(std::string(400, 'T')));
    ASSERT_TRUE(board.run_until([&] { return host().write_pending() == 0; }, 500 * kMs));
    const uint32_t tokens = uint32_t(host().stats().bulk_in_tokens);
    board.run_for(50 * kMs);
    EXPECT_EQ(host().stats().bulk_in_tokens, tokens);  // the host polls no more
    EXPECT_GT(usb_tx_dropped, 0u);
    const uint32_t asked = Timer;
    const std::string reply = uart_command("T", "\nT");
    long long ovf = -1, t = -1;
    ASSERT_EQ(std::sscanf(reply.c_str(), "%lld %lld", &ovf, &t), 2) << reply;
    EXPECT_LT(t - asked, 5);
    host().throttle(false);
    board.run_for(20 * kMs);
    const std::string after = usb_exchange("u");
    ASSERT_GE(after.size(), 16u);
    EXPECT_EQ(after.substr(after.size() - 16), "\nUSB connected\nu");
}

// The lock word: trylock takes a free lock and refuses a held one without
// changing it; unlock frees it; lock takes a free one.
TEST_F(UsbTest, LockWordOperations) {
    mutex_t m = 0;
    mutex_t r1 = 9, r2 = 9, after_try = 9, after_unlock = 9, after_lock = 9;
    inject_outside_stack([&] {
        r1 = mutex_trylock(&m);
        r2 = mutex_trylock(&m);
        after_try = m;
        mutex_unlock(&m);
        after_unlock = m;
        mutex_lock(&m);
        after_lock = m;
    });
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(r2, 1u);
    EXPECT_EQ(after_try, 1u);
    EXPECT_EQ(after_unlock, 0u);
    EXPECT_EQ(after_lock, 1u);
}

// The host's next SETUP completing while the firmware handles a status
// stage's OUT, at each of the firmware's reads of EP0R from the OUT's arrival
// to its clear of CTR_RX: that clear takes the SETUP's CTR_RX too (one flag
// for both), and the SETUP must still be answered. GET_STATUS stands for the
// host's next request; its two bytes armed on EP0 are the answer.
TEST_F(UsbRaceTest, SetupDuringAStatusStageIsAnsweredThoughItsCtrRxWasCleared) {
    constexpr uint16_t kCtrRx = 0x8000, kSetupBit = 0x0800, kStatTx = 0x0030, kTxValid = 0x0030;
    constexpr uint32_t kCountTx0 = 0x40006004;  // COUNT0_TX: USB-local 2, two bytes per word
    const std::array<uint8_t, 8> get_status = {0x80, 0x00, 0, 0, 0, 0, 2, 0};
    Usb &usb = board.chip().usb();
    for (unsigned at_read = 1; at_read <= 3; ++at_read) {  // the poll's, the packet read's, the clear's
        SCOPED_TRACE("SETUP after EP0R read " + std::to_string(at_read));
        settle();
        unsigned reads = 0;
        bool injected = false;
        usb.on_access([&](uint32_t off, bool write) {
            if (injected || write || off != 0 || machine().cpu.in_handler()) return;
            const uint16_t r = usb.epr(0);
            if (!(r & kCtrRx) || (r & kSetupBit)) return;  // no OUT waiting
            if (++reads < at_read) return;
            injected = true;
            EXPECT_EQ(usb.setup(uint8_t(usb.visible().daddr & 0x7F), 0, get_status), Usb::Handshake::Ack);
        });
        // A request with an IN data stage, whose status stage is the OUT.
        bool done = false;
        host().control_request(0x80, 6, 0x0100, 0, 18, {}, [&](int, std::vector<uint8_t>) { done = true; });
        ASSERT_TRUE(board.run_until([&] { return injected; }, 1 * kSec));
        board.run_for(2 * kMs);
        usb.on_access(nullptr);
        EXPECT_TRUE(done);
        EXPECT_EQ(usb.epr(0) & kStatTx, kTxValid) << "the SETUP was never answered";
        EXPECT_EQ(machine().bus.read(kCountTx0, 4) & 0x3FF, 2u);
        // The host's controller knows nothing of the SETUP: a bus reset puts
        // both ends back in step for the next case.
        host().unplug();
        board.run_for(10 * kMs);
        host().plug();
        ASSERT_TRUE(board.run_until([&] { return host().bound(); }, 2 * kSec)) << usb_rec.log_text();
    }
}
