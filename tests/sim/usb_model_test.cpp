// The USB full-speed device peripheral (RM0008 chapter 23) on its own: the
// write semantics of its registers, the packet memory, the hardware's
// actions on SETUP, OUT and IN transactions, bus reset, frames and suspend.
#include <array>
#include <string>
#include <vector>

#include "model_test.h"

namespace sim::test {
namespace {

constexpr uint32_t USB = 0x40005C00, CNTR = USB + 0x40, ISTR = USB + 0x44, FNR = USB + 0x48, DADDR = USB + 0x4C,
                   BTABLE = USB + 0x50, PMA = 0x40006000;
constexpr uint32_t ep_reg(unsigned n) { return USB + 4 * n; }
constexpr uint32_t pma(uint32_t local) { return PMA + 2 * local; }  // 16-bit word in a 32-bit slot

// EPnR fields (RM0008 23.5.2).
constexpr uint32_t CTR_RX = 1u << 15, DTOG_RX = 1u << 14, SETUP = 1u << 11, CTR_TX = 1u << 7, DTOG_TX = 1u << 6;
constexpr uint32_t RX_DISABLED = 0u << 12, RX_STALL = 1u << 12, RX_NAK = 2u << 12, RX_VALID = 3u << 12;
constexpr uint32_t TX_DISABLED = 0u << 4, TX_STALL = 1u << 4, TX_NAK = 2u << 4, TX_VALID = 3u << 4;
constexpr uint32_t T_BULK = 0u << 9, T_CONTROL = 1u << 9, T_INTERRUPT = 3u << 9;
// ISTR / CNTR
constexpr uint32_t I_CTR = 1u << 15, I_ERR = 1u << 13, I_SUSP = 1u << 11, I_RESET = 1u << 10, I_SOF = 1u << 9,
                   I_ESOF = 1u << 8, I_DIR = 1u << 4;
constexpr uint32_t FRES = 1u << 0, PDWN = 1u << 1, CTRM = 1u << 15, RESETM = 1u << 10;
constexpr uint32_t EF = 1u << 7;

using Hs = Usb::Handshake;
using Bytes = std::vector<uint8_t>;

class UsbModelTest : public ChipTest {
protected:
    Usb &usb() { return chip.usb(); }

    // 72 MHz from HSE: USB clock 48 MHz (USBPRE = 0), the peripheral's clock on.
    void clock() {
        clock_hse_72mhz();
        run_for(1 * kUs);
        set_bits(RCC_APB1ENR, 1u << 23);
    }
    // Powered, out of reset (with the 1 us start-up), enabled at address 0.
    void power_up() {
        clock();
        wr(CNTR, FRES);
        run_for(2 * kUs);
        wr(CNTR, 0);
        wr(ISTR, 0);
        wr(DADDR, EF);
    }
    // Buffer table entry k (0 ADDR_TX, 1 COUNT_TX, 2 ADDR_RX, 3 COUNT_RX) of endpoint n, BTABLE = 0.
    void table(unsigned n, unsigned k, uint32_t v) { wr(pma(8 * n + 2 * k), v); }
    uint32_t table(unsigned n, unsigned k) { return rd(pma(8 * n + 2 * k)); }
    // Sets an endpoint register to the value `want` of its toggle and
    // read/write fields (CTR bits as the hardware left them).
    void set_ep(unsigned n, uint32_t want) {
        const uint32_t now = rd(ep_reg(n));
        wr(ep_reg(n), ((now ^ want) & 0x7070) | (want & 0x070F) | CTR_RX | CTR_TX);
    }
    Bytes pma_bytes(uint32_t local, size_t n) {
        Bytes b;
        for (size_t i = 0; i < n; i += 2) {
            const uint32_t h = rd(pma(local + uint32_t(i)), 2);
            b.push_back(uint8_t(h));
            if (i + 1 < n) b.push_back(uint8_t(h >> 8));
        }
        return b;
    }
};

TEST_F(UsbModelTest, NeedsItsClockAndResetsPoweredDown) {
    // Clock off: reads 0, writes do nothing.
    wr(DADDR, 0x85);
    EXPECT_EQ(rd(CNTR), 0u);
    EXPECT_EQ(usb().daddr(), 0u);
    EXPECT_GT(usb().ignored_writes(), 0u);
    clock();
    EXPECT_EQ(rd(CNTR), PDWN | FRES);  // RM0008 23.5.2: reset value 0x0003
    EXPECT_EQ(rd(ISTR), 0u);
    EXPECT_EQ(rd(DADDR), 0u);
    EXPECT_EQ(rd(BTABLE), 0u);
    for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(rd(ep_reg(n)), 0u) << n;
    // BTABLE keeps bits 15:3 only, DADDR bits 7:0.
    wr(BTABLE, 0xFFFF);
    EXPECT_EQ(rd(BTABLE), 0xFFF8u);
    wr(DADDR, 0x1FF);
    EXPECT_EQ(rd(DADDR), 0xFFu);
    // RCC_APB1RSTR USBRST puts the registers back.
    set_bits(RCC_APB1RSTR, 1u << 23);
    wr(RCC_APB1RSTR, 0);
    EXPECT_EQ(rd(DADDR), 0u);
    EXPECT_EQ(rd(CNTR), PDWN | FRES);
}

TEST_F(UsbModelTest, RegistersOutsideTheMapStopTheRun) {
    clock();
    EXPECT_DEATH(rd(USB + 0x20), "USB");
    EXPECT_DEATH(wr(USB + 0x54, 0), "USB");
}

// EPnR write semantics: toggle bits flip on 1, read/write fields take the
// value, SETUP ignores writes, CTR bits clear on 0 and keep on 1.
TEST_F(UsbModelTest, EndpointRegisterWriteSemantics) {
    power_up();
    const struct {
        const char *what;
        uint32_t write, expect;
    } steps[] = {
        {"STAT_RX and STAT_TX toggled to VALID", 0x3030, RX_VALID | TX_VALID},
        {"writing the same bits toggles them back", 0x3030, 0},
        {"DTOG_RX and DTOG_TX flip", DTOG_RX | DTOG_TX, DTOG_RX | DTOG_TX},
        {"zeros change no toggle bit", 0, DTOG_RX | DTOG_TX},
        {"EP_TYPE, EP_KIND and EA are plain fields", T_CONTROL | 0x0100 | 0x5, DTOG_RX | DTOG_TX | T_CONTROL | 0x0105},
        {"SETUP cannot be written; CTR bits cannot be set", SETUP | CTR_RX | CTR_TX | T_CONTROL | 0x5,
         DTOG_RX | DTOG_TX | T_CONTROL | 0x5},
        {"toggling to NAK from DISABLED", 0x2020 | T_CONTROL, DTOG_RX | DTOG_TX | T_CONTROL | RX_NAK | TX_NAK},
    };
    for (const auto &s : steps) {
        wr(ep_reg(2), s.write);
        EXPECT_EQ(rd(ep_reg(2)), s.expect) << s.what;
    }
    // Only the endpoint written changes.
    for (unsigned n : {0u, 1u, 3u}) EXPECT_EQ(rd(ep_reg(n)), 0u) << n;
}

TEST_F(UsbModelTest, CtrBitsClearOnlyWhenZeroIsWritten) {
    power_up();
    // Endpoint 0 as control with buffers: a SETUP sets CTR_RX, an IN sets CTR_TX.
    table(0, 0, 0x40);
    table(0, 1, 2);
    table(0, 2, 0x80);
    table(0, 3, 0x8400);  // 64 bytes
    set_ep(0, T_CONTROL | RX_VALID | TX_NAK);
    ASSERT_EQ(usb().setup(0, 0, {0x80, 6, 0, 1, 0, 0, 64, 0}), Hs::Ack);
    set_ep(0, T_CONTROL | RX_NAK | TX_VALID | DTOG_RX | DTOG_TX);
    ASSERT_EQ(usb().in(0, 0).hs, Hs::Ack);
    const uint32_t both = rd(ep_reg(0));
    ASSERT_EQ(both & (CTR_RX | CTR_TX | SETUP), CTR_RX | CTR_TX | SETUP);
    wr(ep_reg(0), (both & 0x8F8F) | CTR_RX | CTR_TX);  // 1s: no change
    EXPECT_EQ(rd(ep_reg(0)), both);
    wr(ep_reg(0), (both & 0x8F8F & ~CTR_TX) | CTR_RX);  // clears CTR_TX only
    EXPECT_EQ(rd(ep_reg(0)), both & ~CTR_TX);
    wr(ep_reg(0), (both & 0x8F8F & ~CTR_RX) | CTR_TX);  // clears CTR_RX only
    EXPECT_EQ(rd(ep_reg(0)), both & ~(CTR_TX | CTR_RX));
}

// ISTR: bits 8..14 are rc_w0; CTR, DIR and EP_ID follow the lowest-numbered
// endpoint with a completed transaction.
TEST_F(UsbModelTest, InterruptStatus) {
    power_up();
    usb().reset_begin();
    usb().reset_end();
    wr(DADDR, EF);
    usb().sof(1);
    EXPECT_EQ(rd(ISTR) & (I_RESET | I_SOF), I_RESET | I_SOF);
    wr(ISTR, ~I_RESET & 0xFFFF);
    EXPECT_EQ(rd(ISTR) & (I_RESET | I_SOF), I_SOF);
    wr(ISTR, 0xFFFF);  // writing 1s clears nothing
    EXPECT_EQ(rd(ISTR) & I_SOF, I_SOF);
    wr(ISTR, 0);
    EXPECT_EQ(rd(ISTR), 0u);

    // An IN completes on endpoint 3, an OUT on endpoint 1.
    for (unsigned n : {1u, 3u}) {
        table(n, 0, 0x100 + 0x40 * n);
        table(n, 2, 0x120 + 0x40 * n);
        table(n, 3, 0x8400);
    }
    set_ep(3, T_INTERRUPT | TX_VALID | 3);
    set_ep(1, T_BULK | RX_VALID | 1);
    ASSERT_EQ(usb().in(0, 3).hs, Hs::Ack);
    EXPECT_EQ(rd(ISTR), I_CTR | 3u);  // DIR 0: an IN
    const uint8_t b = 0x55;
    ASSERT_EQ(usb().out(0, 1, false, &b, 1), Hs::Ack);
    EXPECT_EQ(rd(ISTR), I_CTR | I_DIR | 1u);  // the lower endpoint first, DIR 1: CTR_RX
    wr(ep_reg(1), (rd(ep_reg(1)) & 0x8F8F & ~CTR_RX) | CTR_TX);
    EXPECT_EQ(rd(ISTR), I_CTR | 3u);
    // The USB_LP line follows ISTR & CNTR.
    EXPECT_FALSE(irq_line(20));
    wr(CNTR, CTRM);
    EXPECT_TRUE(irq_line(20));
}

// Packet memory: one 16-bit word per 32-bit slot, words and half-words at
// word addresses only.
TEST_F(UsbModelTest, PacketMemoryHasHalfWordsAtAWordStride) {
    clock();
    wr(pma(0x40), 0xBEEF1234);  // the upper half is not memory
    wr(pma(0x42), 0x5678, 2);
    EXPECT_EQ(rd(pma(0x40)), 0x1234u);
    EXPECT_EQ(rd(pma(0x42), 2), 0x5678u);
    EXPECT_EQ(usb().pma_half(0x40), 0x1234u);
    EXPECT_EQ(usb().pma_half(0x42), 0x5678u);
    EXPECT_EQ(pma_bytes(0x40, 4), (Bytes{0x34, 0x12, 0x78, 0x56}));
    wr(pma(0x1FE), 0xABCD);  // the last word: local 510
    EXPECT_EQ(usb().pma_half(0x1FE), 0xABCDu);
    EXPECT_DEATH(rd(pma(0x40) + 2, 2), "packet memory");
    EXPECT_DEATH(wr(pma(0x40), 1, 1), "packet memory");
}

// COUNTn_RX's BL_SIZE and NUM_BLOCK give the receive buffer's size: a packet
// of that size is taken, one byte more gets no answer and sets ERR.
TEST_F(UsbModelTest, ReceiveBufferSizeFromCountRx) {
    power_up();
    const struct {
        uint32_t count_rx;
        size_t size;
    } cases[] = {
        {0x0400, 2}, {0x1000, 8}, {0x2000, 16}, {0x7C00, 62}, {0x8000, 32}, {0x8400, 64},
    };
    table(1, 2, 0x80);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        table(1, 3, c.count_rx);
        for (size_t len : {c.size, c.size + 1}) {
            set_ep(1, T_BULK | RX_VALID | 1);
            const Bytes data(len, 0xA5);
            const bool fits = len == c.size;
            const uint64_t errors = usb().error_count();
            const bool toggle = rd(ep_reg(1)) & DTOG_RX;
            EXPECT_EQ(usb().out(0, 1, toggle, data.data(), len), fits ? Hs::Ack : Hs::None) << len;
            if (fits) {
                EXPECT_EQ(table(1, 3) & 0x3FF, c.size);
                EXPECT_EQ(table(1, 3) & 0xFC00, c.count_rx);  // the size fields stay
                wr(ep_reg(1), (rd(ep_reg(1)) & 0x8F8F & ~CTR_RX) | CTR_TX);
            } else {
                EXPECT_EQ(usb().error_count(), errors + 1);
                EXPECT_TRUE(rd(ISTR) & I_ERR);
            }
        }
    }
}

// SETUP: taken by a control endpoint whether it NAKs or stalls, with the
// data at ADDRn_RX; both directions NAK afterwards and DTOG_TX is 1.
TEST_F(UsbModelTest, SetupTransaction) {
    power_up();
    table(0, 2, 0x80);
    table(0, 3, 0x8400);
    const std::array<uint8_t, 8> req = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};
    const struct {
        uint32_t stat;
        Hs hs;
    } cases[] = {{RX_NAK | TX_NAK, Hs::Ack}, {RX_STALL | TX_STALL, Hs::Ack}, {RX_VALID | TX_NAK, Hs::Ack},
                 {RX_DISABLED | TX_DISABLED, Hs::None}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stat);
        set_ep(0, T_CONTROL | c.stat);
        wr(ep_reg(0), (rd(ep_reg(0)) & 0x8F8F & ~CTR_RX) | CTR_TX);
        ASSERT_EQ(usb().setup(0, 0, req), c.hs);
        if (c.hs != Hs::Ack) continue;
        EXPECT_EQ(rd(ep_reg(0)), CTR_RX | DTOG_RX | RX_NAK | SETUP | T_CONTROL | DTOG_TX | TX_NAK);
        EXPECT_EQ(pma_bytes(0x80, 8), Bytes(req.begin(), req.end()));
        EXPECT_EQ(table(0, 3) & 0x3FF, 8u);
    }
    // A SETUP to a bulk endpoint is not answered.
    set_ep(0, T_BULK | RX_VALID);
    EXPECT_EQ(usb().setup(0, 0, req), Hs::None);
}

TEST_F(UsbModelTest, OutTransaction) {
    power_up();
    table(1, 2, 0x100);
    table(1, 3, 0x8400);
    const Bytes data = {1, 2, 3, 4, 5};
    const struct {
        const char *what;
        uint32_t stat;
        bool data1;
        Hs hs;
        bool taken;
    } cases[] = {
        {"VALID, DATA0", RX_VALID, false, Hs::Ack, true},
        {"VALID, the same DATA0 again: a retransmission", RX_VALID, false, Hs::Ack, false},
        {"VALID, DATA1", RX_VALID, true, Hs::Ack, true},
        {"NAK", RX_NAK, false, Hs::Nak, false},
        {"STALL", RX_STALL, false, Hs::Stall, false},
        {"DISABLED", RX_DISABLED, false, Hs::None, false},
    };
    bool expect_toggle = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_ep(1, T_BULK | c.stat | 1 | (expect_toggle ? DTOG_RX : 0));
        wr(ep_reg(1), (rd(ep_reg(1)) & 0x8F8F & ~CTR_RX) | CTR_TX);
        EXPECT_EQ(usb().out(0, 1, c.data1, data.data(), data.size()), c.hs);
        const uint32_t r = rd(ep_reg(1));
        EXPECT_EQ(bool(r & CTR_RX), c.taken);
        if (c.taken) {
            expect_toggle = !expect_toggle;
            EXPECT_EQ(r & 0x3000, RX_NAK);
            EXPECT_EQ(bool(r & DTOG_RX), expect_toggle);
            EXPECT_EQ(pma_bytes(0x100, 5), data);
            EXPECT_EQ(table(1, 3) & 0x3FF, 5u);
        } else {
            EXPECT_EQ(r & 0x3000, c.stat);
        }
    }
}

TEST_F(UsbModelTest, InTransaction) {
    power_up();
    table(2, 0, 0x140);
    table(2, 1, 3);
    wr(pma(0x140), 0x2211);
    wr(pma(0x142), 0x0033);
    const struct {
        const char *what;
        uint32_t stat;
        Hs hs;
    } cases[] = {{"VALID", TX_VALID, Hs::Ack}, {"NAK", TX_NAK, Hs::Nak}, {"STALL", TX_STALL, Hs::Stall},
                 {"DISABLED", TX_DISABLED, Hs::None}, {"VALID again, DATA1", TX_VALID, Hs::Ack}};
    bool toggle = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_ep(2, T_BULK | c.stat | 2 | (toggle ? DTOG_TX : 0));
        wr(ep_reg(2), (rd(ep_reg(2)) & 0x8F8F & ~CTR_TX) | CTR_RX);
        const Usb::InReply r = usb().in(0, 2);
        EXPECT_EQ(r.hs, c.hs);
        if (c.hs != Hs::Ack) {
            EXPECT_FALSE(rd(ep_reg(2)) & CTR_TX);
            continue;
        }
        EXPECT_EQ(r.data, (Bytes{0x11, 0x22, 0x33}));
        EXPECT_EQ(r.data1, toggle);
        toggle = !toggle;
        const uint32_t e = rd(ep_reg(2));
        EXPECT_TRUE(e & CTR_TX);
        EXPECT_EQ(e & 0x30, TX_NAK);
        EXPECT_EQ(bool(e & DTOG_TX), toggle);
    }
}

// The device answers only at its address, with EF set, powered, out of
// reset and with a 48 MHz USB clock.
TEST_F(UsbModelTest, AnswersOnlyWhenEnabledAtItsAddress) {
    power_up();
    table(0, 2, 0x80);
    table(0, 3, 0x8400);
    set_ep(0, T_CONTROL | RX_VALID | TX_NAK);
    const std::array<uint8_t, 8> req{};
    EXPECT_EQ(usb().setup(5, 0, req), Hs::None);  // not its address
    wr(DADDR, EF | 5);
    EXPECT_EQ(usb().setup(5, 0, req), Hs::Ack);
    wr(DADDR, 5);  // EF clear
    EXPECT_EQ(usb().setup(5, 0, req), Hs::None);
    wr(DADDR, EF | 5);
    wr(CNTR, PDWN);
    EXPECT_EQ(usb().setup(5, 0, req), Hs::None);
    wr(CNTR, 0);
    usb().reset_begin();
    EXPECT_EQ(usb().setup(0, 0, req), Hs::None);  // during the reset signalling
    usb().reset_end();
    // USB clock from the undivided 72 MHz PLL (USBPRE = 1): nothing is understood.
    wr(DADDR, EF);
    set_ep(0, T_CONTROL | RX_VALID | TX_NAK);
    set_bits(RCC_CFGR, 1u << 22);
    EXPECT_EQ(usb().setup(0, 0, req), Hs::None);
    ASSERT_GT(usb().error_count(), 0u);
    EXPECT_NE(usb().last_error().find("not 48 MHz"), std::string::npos);
}

// A bus reset (from the host, or forced with FRES) disables every endpoint
// and the address, keeps the CTR bits, and sets RESET.
TEST_F(UsbModelTest, BusResetClearsEndpointsAndAddress) {
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "FRES" : "bus");
        power_up();
        wr(DADDR, EF | 9);
        table(0, 2, 0x80);
        table(0, 3, 0x8400);
        set_ep(0, T_CONTROL | RX_VALID | TX_NAK);
        set_ep(2, T_BULK | TX_VALID | DTOG_TX | 2);
        wr(DADDR, EF);
        ASSERT_EQ(usb().setup(0, 0, {}), Hs::Ack);
        wr(DADDR, EF | 9);
        wr(ISTR, 0);
        if (forced) {
            wr(CNTR, FRES);
            wr(CNTR, 0);
        } else {
            usb().reset_begin();
            usb().reset_end();
        }
        EXPECT_EQ(rd(ep_reg(0)), CTR_RX);
        EXPECT_EQ(rd(ep_reg(2)), 0u);
        EXPECT_EQ(rd(DADDR), 0u);
        EXPECT_TRUE(rd(ISTR) & I_RESET);
        EXPECT_TRUE(rd(ISTR) & I_CTR);
        wr(ep_reg(0), CTR_TX);  // CTR_RX written 0
    }
}

// SOF every 1 ms: FNR has the frame number, LCK after two; without SOF the
// frame timer reports ESOF every 1 ms, and after three the bus is idle: SUSP.
TEST_F(UsbModelTest, FramesAndSuspend) {
    power_up();
    for (uint16_t f : {100, 101, 102}) {
        usb().sof(f);
        run_for(1 * kMs);
    }
    EXPECT_EQ(rd(FNR) & 0x7FF, 102u);
    EXPECT_TRUE(rd(FNR) & (1u << 13));  // LCK
    EXPECT_TRUE(rd(ISTR) & I_SOF);
    wr(ISTR, 0);
    // No more SOF.
    const struct {
        Time after;
        unsigned lsof;
        bool esof, susp;
    } steps[] = {{10 * kUs, 1, true, false}, {1 * kMs, 2, true, false}, {1 * kMs, 3, true, true}};
    for (const auto &s : steps) {
        run_for(s.after);
        EXPECT_EQ((rd(FNR) >> 11) & 3, s.lsof);
        EXPECT_EQ(bool(rd(ISTR) & I_ESOF), s.esof);
        EXPECT_EQ(bool(rd(ISTR) & I_SUSP), s.susp);
        EXPECT_FALSE(rd(FNR) & (1u << 13));
    }
    // Suspended: no further ESOF.
    wr(ISTR, 0);
    run_for(5 * kMs);
    EXPECT_EQ(rd(ISTR), 0u);
    // The next SOF restarts the frame timer.
    usb().sof(103);
    EXPECT_EQ((rd(FNR) >> 11) & 3, 0u);
    run_for(1 * kMs + 1 * kUs);
    EXPECT_FALSE(rd(ISTR) & I_ESOF);
}

// RM0008 23.4.2: the transceiver needs tSTARTUP (1 us) between PDWN and FRES.
TEST_F(UsbModelTest, ReleasingResetBeforeTheTransceiverStartsIsReported) {
    const struct {
        const char *what;
        bool one_write;
        Time wait;
        bool reported;
    } cases[] = {{"one write", true, 0, true}, {"500 ns", false, 500, true}, {"1.5 us", false, 1500, false}};
    clock();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_bits(RCC_APB1RSTR, 1u << 23);  // back to PDWN | FRES
        wr(RCC_APB1RSTR, 0);
        const uint64_t before = usb().error_count();
        if (!c.one_write) {
            wr(CNTR, FRES);
            run_for(c.wait);
        }
        wr(CNTR, 0);
        EXPECT_EQ(usb().error_count(), before + (c.reported ? 1 : 0));
    }
    EXPECT_EQ(warnings_logged("USB", "the transceiver's start-up time"), 1u) << "two reported, one warning";
}

}  // namespace
}  // namespace sim::test
