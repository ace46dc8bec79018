// The host controller on its own against the chip's USB peripheral, with a
// tiny device side scripted in the test: it programs the endpoint registers
// and the packet memory as firmware would, looking at them every 5 us.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "host/usb_host_controller.h"
#include "model_test.h"
#include "probe/usb_recorder.h"

namespace sim::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t USB = 0x40005C00, CNTR = USB + 0x40, ISTR = USB + 0x44, DADDR = USB + 0x4C, PMA = 0x40006000;
constexpr uint32_t ep_reg(unsigned n) { return USB + 4 * n; }
constexpr uint32_t pma(uint32_t local) { return PMA + 2 * local; }
// EPnR fields (RM0008 23.5.2).
constexpr uint32_t CTR_RX = 1u << 15, SETUP = 1u << 11, CTR_TX = 1u << 7;
constexpr uint32_t RX_STAT = 3u << 12, RX_DISABLED = 0, RX_STALL = 1u << 12, RX_NAK = 2u << 12, RX_VALID = 3u << 12;
constexpr uint32_t TX_STAT = 3u << 4, TX_DISABLED = 0, TX_STALL = 1u << 4, TX_NAK = 2u << 4, TX_VALID = 3u << 4;
constexpr uint32_t T_BULK = 0u << 9, T_CONTROL = 1u << 9, T_INTERRUPT = 3u << 9;
constexpr uint32_t EF = 1u << 7;

// Buffers: endpoint n transmits from 0x40 + 0x80 n and receives at 0x80 + 0x80 n, 64 bytes each
// (endpoint 3 only transmits).
constexpr uint32_t tx_buf(unsigned n) { return 0x40 + 0x80 * n; }
constexpr uint32_t rx_buf(unsigned n) { return 0x80 + 0x80 * n; }

// What the device side does on its endpoints.
struct Device {
    // Endpoint 0: the reply to an IN request, sent in packets of 8; OUT data received.
    Bytes control_reply;
    bool stall_status = false, nak_status = false;
    std::vector<Bytes> setups;
    Bytes control_out;
    // Endpoint 1 (bulk IN): packets to send, one after the other.
    std::deque<Bytes> in_packets;
    uint32_t in_stat_idle = TX_NAK;  // what the endpoint answers when nothing is queued
    // Endpoint 2 (bulk OUT): packets received; it takes none while hold_out.
    std::vector<Bytes> out_packets;
    bool hold_out = false;

    size_t sent = 0;  // of control_reply
    bool in_armed = false, rx_pending = false;
};

class UsbHostControllerTest : public ChipTest {
protected:
    void SetUp() override {
        clock_hse_72mhz();
        run_for(1 * kUs);
        set_bits(RCC_APB1ENR, 1u << 23);
        wr(CNTR, 1);  // FRES
        run_for(2 * kUs);
        wr(CNTR, 0);
        wr(ISTR, 0);
        hc.configure_pipe(0, UsbUrb::Type::Control, 8, 0);
        hc.configure_pipe(0x81, UsbUrb::Type::Bulk, 64, 0);
        hc.configure_pipe(0x02, UsbUrb::Type::Bulk, 64, 0);
        hc.set_monitor(&monitor);
        hc.connect();
        hc.port_reset_begin();
        run_for(10 * kMs);
        reset_end = now();  // the first SOF; one every millisecond from here
        hc.port_reset_end();
        // The firmware's answer to the bus reset: endpoints and address 0.
        wr(DADDR, EF);
        for (unsigned n = 0; n < 3; ++n) {
            wr(pma(8 * n + 0), tx_buf(n));
            wr(pma(8 * n + 4), rx_buf(n));
            wr(pma(8 * n + 6), 0x8400);  // 64-byte receive buffer (BL_SIZE 1, NUM_BLOCK 1)
        }
        set_ep(0, T_CONTROL | RX_VALID | TX_NAK, 0);
        set_ep(1, T_BULK | RX_DISABLED | TX_NAK, 1);
        set_ep(2, T_BULK | RX_VALID | TX_DISABLED, 2);
        wr(pma(8 * 3 + 0), tx_buf(3));
        set_ep(3, T_INTERRUPT | RX_DISABLED | TX_NAK, 3);
    }

    // Sets endpoint n's STAT and type fields and its address (the toggles as they are).
    void set_ep(unsigned n, uint32_t want, unsigned ea) {
        const uint32_t now = rd(ep_reg(n));
        wr(ep_reg(n), ((now ^ want) & (RX_STAT | TX_STAT)) | (want & 0x0600) | ea | CTR_RX | CTR_TX);
    }
    void set_stat(unsigned n, uint32_t mask, uint32_t want) {
        const uint32_t now = rd(ep_reg(n));
        wr(ep_reg(n), ((now ^ want) & mask) | (now & 0x070F) | CTR_RX | CTR_TX);
    }
    void clear_ctr(unsigned n, uint32_t bit) { wr(ep_reg(n), (rd(ep_reg(n)) & 0x070F & ~bit) | ((CTR_RX | CTR_TX) & ~bit)); }
    void send(unsigned n, const Bytes &b) {
        for (size_t i = 0; i < b.size(); i += 2)
            wr(pma(tx_buf(n) + uint32_t(i)), b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0));
        wr(pma(8 * n + 2), uint32_t(b.size()));
        set_stat(n, TX_STAT, TX_VALID);
    }
    Bytes received(unsigned n) {
        const uint32_t count = rd(pma(8 * n + 6)) & 0x3FF;
        Bytes b;
        for (uint32_t i = 0; i < count; ++i) b.push_back(uint8_t(rd(pma(rx_buf(n) + (i & ~1u))) >> (8 * (i & 1))));
        return b;
    }

    // The device side's look at its endpoints.
    void poll() {
        uint32_t e0 = rd(ep_reg(0));
        if (e0 & CTR_RX) {
            const Bytes b = received(0);
            clear_ctr(0, CTR_RX);
            if (e0 & SETUP) {
                dev.setups.push_back(b);
                dev.sent = 0;
                dev.control_out.clear();
                const bool in = b[0] & 0x80;
                const uint16_t length = uint16_t(b[6] | b[7] << 8);
                if (in) next_control_packet();
                else if (length) set_stat(0, RX_STAT, RX_VALID);
                else status_in();
            } else if (!b.empty()) {
                dev.control_out.insert(dev.control_out.end(), b.begin(), b.end());
                if (dev.control_out.size() < uint16_t(dev.setups.back()[6] | dev.setups.back()[7] << 8))
                    set_stat(0, RX_STAT, RX_VALID);
                else status_in();
            }
            // A zero-length OUT is the status stage of a read: nothing more to do.
        }
        e0 = rd(ep_reg(0));
        if (e0 & CTR_TX) {
            clear_ctr(0, CTR_TX);
            if (dev.sent < dev.control_reply.size() || dev.sent % 8 == 0) next_control_packet();
        }
        const uint32_t e1 = rd(ep_reg(1));
        if (e1 & CTR_TX) {
            clear_ctr(1, CTR_TX);
            dev.in_armed = false;
        }
        if (!dev.in_armed && !dev.in_packets.empty()) {
            send(1, dev.in_packets.front());
            dev.in_packets.pop_front();
            dev.in_armed = true;
        } else if (!dev.in_armed && (rd(ep_reg(1)) & TX_STAT) != dev.in_stat_idle) {
            set_stat(1, TX_STAT, dev.in_stat_idle);
        }
        const uint32_t e2 = rd(ep_reg(2));
        if (e2 & CTR_RX) {
            dev.out_packets.push_back(received(2));
            clear_ctr(2, CTR_RX);
        }
        if (!dev.hold_out && (rd(ep_reg(2)) & RX_STAT) == RX_NAK) set_stat(2, RX_STAT, RX_VALID);
    }
    void next_control_packet() {
        const uint16_t length = uint16_t(dev.setups.back()[6] | dev.setups.back()[7] << 8);
        const size_t total = std::min<size_t>(dev.control_reply.size(), length);
        if (dev.sent > total || (dev.sent == total && dev.sent % 8 != 0) || (dev.sent == length && length)) {
            set_stat(0, RX_STAT, RX_VALID);  // the host's zero-length status OUT
            return;
        }
        const size_t n = std::min<size_t>(8, total - dev.sent);
        send(0, Bytes(dev.control_reply.begin() + long(dev.sent), dev.control_reply.begin() + long(dev.sent + n)));
        dev.sent += n;
        if (n < 8) dev.sent = total + 1;  // short packet: the data stage ends
        set_stat(0, RX_STAT, RX_VALID);
    }
    void status_in() {
        if (dev.stall_status) set_stat(0, TX_STAT, TX_STALL);
        else if (!dev.nak_status) send(0, {});
    }

    struct Done {
        bool done = false;
        int status = 1;
        Bytes data;
        Time at = 0;
    };
    // Submits a URB and runs (the device side looking every 5 us) until it ends or `timeout`.
    Done run_urb(uint8_t ep, std::shared_ptr<UsbUrb> urb, Time timeout = 50 * kMs) {
        Done d;
        hc.submit(ep, urb, [&](const UsbUrb &u, int st) { d = {true, st, u.data, now()}; });
        const Time end = now() + timeout;
        while (!d.done && now() < end) {
            run_for(5 * kUs);
            poll();
        }
        return d;
    }
    static std::shared_ptr<UsbUrb> control(std::array<uint8_t, 8> setup, Bytes out = {}) {
        auto u = std::make_shared<UsbUrb>();
        u->type = UsbUrb::Type::Control;
        u->ep = setup[0] & 0x80;
        u->has_setup = true;
        u->setup = setup;
        u->length = uint32_t(setup[6] | setup[7] << 8);
        u->data = std::move(out);
        return u;
    }
    static std::shared_ptr<UsbUrb> bulk(uint8_t ep, uint32_t length, Bytes out = {}) {
        auto u = std::make_shared<UsbUrb>();
        u->type = UsbUrb::Type::Bulk;
        u->ep = ep;
        u->length = length;
        u->data = std::move(out);
        return u;
    }

    struct Monitor : UsbMonitor {
        std::vector<std::pair<bool, int>> seen;  // (completion, status)
        void urb_submitted(const UsbUrb &u, Time) override { seen.push_back({false, u.status}); }
        void urb_completed(const UsbUrb &u, Time) override { seen.push_back({true, u.status}); }
    } monitor;
    UsbHostListeners listeners;
    UsbRecorder rec{listeners};
    UsbHostController hc{chip.usb(), listeners};
    Device dev;
    Time reset_end = 0;
};

Bytes ramp(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

TEST_F(UsbHostControllerTest, ControlTransfersRunTheirThreeStages) {
    const std::array<uint8_t, 8> get = {0x80, 6, 0, 1, 0, 0, 18, 0}, set = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
    dev.control_reply = ramp(18);
    // A read of 18 bytes in packets of 8: the device arms each after the
    // last was taken, so the host meets NAKs in between and comes back.
    const Done r = run_urb(0, control(get));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, ramp(18));
    // A write of 7 bytes: 8 and nothing more, then the device's zero-length IN.
    const Done w = run_urb(0, control(set, ramp(7, 0x40)));
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(dev.control_out, ramp(7, 0x40));

    ASSERT_EQ(dev.setups.size(), 2u);
    EXPECT_EQ(dev.setups[0], Bytes(get.begin(), get.end()));
    EXPECT_EQ(dev.setups[1], Bytes(set.begin(), set.end()));
    // Listeners hear each completed control transfer, after the reset.
    ASSERT_EQ(rec.transfers().size(), 3u);
    EXPECT_TRUE(rec.transfers()[0].reset);
    EXPECT_EQ(rec.transfers()[1].setup, get);
    EXPECT_EQ(rec.transfers()[1].data, ramp(18));
    EXPECT_EQ(rec.transfers()[2].data, ramp(7, 0x40));
    EXPECT_EQ(rec.transfers()[2].at, w.at);
    EXPECT_EQ(monitor.seen, (std::vector<std::pair<bool, int>>{{false, usb_status::kEINPROGRESS}, {true, 0},
                                                                {false, usb_status::kEINPROGRESS}, {true, 0}}));
}

TEST_F(UsbHostControllerTest, ControlErrors) {
    const std::array<uint8_t, 8> set_address = {0x00, 5, 7, 0, 0, 0, 0, 0};
    // A stalled status stage: -EPIPE.
    dev.stall_status = true;
    EXPECT_EQ(run_urb(0, control(set_address)).status, usb_status::kEPIPE);
    // A status stage NAKed for ever: the submitter sees -ETIMEDOUT, usbmon -ENOENT.
    dev.stall_status = false;
    dev.nak_status = true;
    hc.timing().control_timeout = 20 * kMs;
    const Time t0 = now();
    const Done slow = run_urb(0, control(set_address));
    EXPECT_EQ(slow.status, usb_status::kETIMEDOUT);
    EXPECT_GE(slow.at - t0, 20 * kMs);
    EXPECT_LT(slow.at - t0, 21 * kMs);
    EXPECT_EQ(monitor.seen.back(), (std::pair<bool, int>{true, usb_status::kENOENT}));
    EXPECT_EQ(rec.transfers().back().status, usb_status::kETIMEDOUT);
    // Nobody answers at address 9: three tries, then -EPROTO.
    hc.set_address(9);
    EXPECT_EQ(run_urb(0, control(set_address)).status, usb_status::kEPROTO);
}

// An OUT URB with fewer bytes than its length is the submitter's mistake:
// the run stops, rather than the data stage reading past the bytes.
TEST_F(UsbHostControllerTest, OutUrbShorterThanItsLengthStopsTheRun) {
    const std::array<uint8_t, 8> set = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
    EXPECT_DEATH(run_urb(0, control(set, ramp(6))), "OUT URB to endpoint 0x00 of 7 bytes holds only 6");
    EXPECT_DEATH(run_urb(0x01, bulk(0x01, 64, ramp(10))), "OUT URB to endpoint 0x01 of 64 bytes holds only 10");
}

TEST_F(UsbHostControllerTest, BulkInEndsOnAShortPacketOrWhenFull) {
    const struct {
        const char *name;
        std::vector<size_t> packets;
        uint32_t length;
        int status;
        size_t got;
        uint64_t zlps, taken;
    } cases[] = {
        {"short packet", {64, 10}, 128, 0, 74, 0, 2},
        {"full", {64, 64, 5}, 128, 0, 128, 0, 2},  // the third packet waits for the next URB
        {"zero-length packet", {64, 0}, 128, 0, 64, 1, 2},
        {"babble", {64}, 32, usb_status::kEOVERFLOW, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dev.in_packets.clear();
        for (size_t n : c.packets) dev.in_packets.push_back(ramp(n, uint8_t(dev.in_packets.size() * 64)));
        const UsbHostController::Stats before = hc.stats();
        const Done d = run_urb(0x81, bulk(0x81, c.length));
        ASSERT_TRUE(d.done);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.data.size(), c.got);
        if (c.status == 0) {
            EXPECT_EQ(d.data, ramp(c.got));
        }
        EXPECT_EQ(hc.stats().bulk_in_zlp - before.bulk_in_zlp, c.zlps);
        EXPECT_EQ(hc.stats().bulk_in_data - before.bulk_in_data, c.taken) << "packets taken";
        // What the case left armed goes.
        dev.in_packets.clear();
        dev.in_armed = false;
        set_stat(1, TX_STAT, TX_NAK);
    }
    // A halted endpoint: -EPIPE; a disabled one does not answer: -EPROTO.
    dev.in_packets.clear();
    dev.in_stat_idle = TX_STALL;
    EXPECT_EQ(run_urb(0x81, bulk(0x81, 64)).status, usb_status::kEPIPE);
    dev.in_stat_idle = TX_DISABLED;
    EXPECT_EQ(run_urb(0x81, bulk(0x81, 64)).status, usb_status::kEPROTO);
}

TEST_F(UsbHostControllerTest, BulkOutGoesInPacketsAndWaitsOutNaks) {
    dev.hold_out = true;
    set_stat(2, RX_STAT, RX_NAK);
    const Bytes data = ramp(100);
    Done d;
    hc.submit(0x02, bulk(0x02, 100, data), [&](const UsbUrb &, int st) { d = {true, st, {}, now()}; });
    for (int i = 0; i < 200; ++i) {  // 1 ms of NAKs
        run_for(5 * kUs);
        poll();
    }
    EXPECT_FALSE(d.done);
    EXPECT_EQ(hc.pending_out(0x02), 100u);
    EXPECT_GT(hc.stats().bulk_out_naks, 10u);
    EXPECT_LT(hc.stats().bulk_out_naks, 25u);  // retried every 50 us, not in a busy loop
    dev.hold_out = false;
    for (int i = 0; i < 400 && !d.done; ++i) {
        run_for(5 * kUs);
        poll();
    }
    ASSERT_TRUE(d.done);
    EXPECT_EQ(d.status, 0);
    ASSERT_EQ(dev.out_packets.size(), 2u);  // 64 + 36, no zero-length packet
    EXPECT_EQ(dev.out_packets[0], Bytes(data.begin(), data.begin() + 64));
    EXPECT_EQ(dev.out_packets[1], Bytes(data.begin() + 64, data.end()));
    EXPECT_EQ(hc.stats().bulk_out_packets, 2u);
    EXPECT_EQ(hc.pending_out(0x02), 0u);
}

// A bulk IN the device NAKs is tried again every 50 us from the frame's
// first slot after the SOF (token and gap: 4.25 us) until 50 us before its
// end: 19 tries a frame. While nothing changes on the device the controller
// need not make them one by one; the count and the times stay as if it did:
// an endpoint armed between two tries is taken at the next one.
TEST_F(UsbHostControllerTest, NakedRetriesKeepTheirCountAndTimes) {
    const Time frame = reset_end + ((now() - reset_end) / kMs + 1) * kMs;
    run_until(frame);  // the SOF has run
    Done d;
    hc.submit(0x81, bulk(0x81, 64), [&](const UsbUrb &u, int st) { d = {true, st, u.data, now()}; });
    const uint64_t tokens = hc.stats().bulk_in_tokens;
    run_for(10 * kMs);
    EXPECT_EQ(hc.stats().bulk_in_tokens - tokens, 190u);
    const Time first = frame + 10 * kMs + 4250;  // the tenth frame's first try
    run_until(first + 3 * 50 * kUs + 7 * kUs);
    send(1, ramp(10));
    run_for(100 * kUs);
    ASSERT_TRUE(d.done);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.data, ramp(10));
    EXPECT_EQ(d.at, first + 4 * 50 * kUs);
    EXPECT_EQ(hc.stats().bulk_in_tokens - tokens, 195u);  // four more NAKed, then the data
}

TEST_F(UsbHostControllerTest, FramesEveryMillisecondUntilTheCableGoes) {
    run_for(500 * kUs);
    const uint64_t sofs = hc.stats().sofs;
    run_for(10 * kMs);
    EXPECT_EQ(hc.stats().sofs - sofs, 10u);
    EXPECT_EQ(chip.usb().fnr() & 0x7FF, hc.frame());
    // Pulled: what is queued ends with -ESHUTDOWN, and so does what comes after.
    std::vector<int> statuses;
    auto note = [&](const UsbUrb &, int st) { statuses.push_back(st); };
    hc.submit(0x81, bulk(0x81, 64), note);
    hc.submit(0x02, bulk(0x02, 10, ramp(10)), [&](const UsbUrb &u, int st) { note(u, st); });
    dev.hold_out = true;
    set_stat(2, RX_STAT, RX_NAK);
    run_for(100 * kUs);
    hc.disconnect();
    hc.submit(0x81, bulk(0x81, 64), note);
    run_for(10 * kMs);
    EXPECT_EQ(statuses, (std::vector<int>{usb_status::kESHUTDOWN, usb_status::kESHUTDOWN, usb_status::kESHUTDOWN}));
    EXPECT_EQ(hc.stats().sofs - sofs, 10u);  // no frame since
    EXPECT_EQ(hc.pipes(), 0u);
}

TEST_F(UsbHostControllerTest, FramesHoldAFewBulkPacketsAndPollInterruptPipesOnTheirInterval) {
    hc.timing().bulk_packets_per_frame = 3;
    for (int i = 0; i < 10; ++i) dev.in_packets.push_back(ramp(64, uint8_t(64 * i)));
    dev.in_packets.push_back({});
    // From the start of a frame: the packets taken in each frame.
    const uint64_t sofs = hc.stats().sofs;
    while (hc.stats().sofs == sofs) run_for(5 * kUs);
    Done d;
    hc.submit(0x81, bulk(0x81, 1024), [&](const UsbUrb &u, int st) { d = {true, st, u.data, now()}; });
    std::vector<uint64_t> per_frame;
    uint64_t frame_sofs = hc.stats().sofs, frame_data = hc.stats().bulk_in_data;
    while (!d.done && per_frame.size() < 10) {
        run_for(5 * kUs);
        poll();
        if (hc.stats().sofs != frame_sofs || d.done) {
            per_frame.push_back(hc.stats().bulk_in_data - frame_data);
            frame_sofs = hc.stats().sofs;
            frame_data = hc.stats().bulk_in_data;
        }
    }
    ASSERT_TRUE(d.done);
    EXPECT_EQ(d.data, ramp(640));
    EXPECT_EQ(per_frame, (std::vector<uint64_t>{3, 3, 3, 2}));

    // An interrupt pipe polled every 8 frames: each poll falls on a frame
    // number that is a multiple of 8, however early the device has data.
    hc.configure_pipe(0x83, UsbUrb::Type::Interrupt, 16, 8);
    std::vector<uint16_t> frames;
    for (int i = 0; i < 3; ++i) {
        send(3, {0xA1, uint8_t(i)});
        auto urb = std::make_shared<UsbUrb>();
        urb->type = UsbUrb::Type::Interrupt;
        urb->ep = 0x83;
        urb->length = 16;
        urb->interval = 8;
        const Done r = run_urb(0x83, urb);
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.data, (Bytes{0xA1, uint8_t(i)}));
        frames.push_back(hc.frame());
        clear_ctr(3, CTR_TX);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i] % 8, 0u) << frames[i];
        if (i) {
            EXPECT_EQ(uint16_t(frames[i] - frames[i - 1]), 8u);
        }
    }
}

}  // namespace
}  // namespace sim::test
