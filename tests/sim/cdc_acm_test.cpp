// cdc-acm and its tty on their own, bound by the USB core over a scripted
// controller: the probe's checks, the requests of open, close and termios,
// and what happens to each completed URB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hcd.h"
#include "host/cdc_acm.h"
#include "host/usb_core.h"
#include "probe/usb_recorder.h"

namespace sim::test {
namespace {

constexpr uint8_t kNotify = 0x83, kIn = 0x82, kOut = 0x01;

Bytes coding(uint32_t rate, uint8_t stop, uint8_t parity, uint8_t bits) {
    return {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24), stop, parity, bits};
}
FakeHcd::Control line_state(uint16_t v) { return {0, 0, setup_of(0x21, 0x22, v, 0, 0), {}}; }
FakeHcd::Control line_coding(Bytes c) { return {0, 0, setup_of(0x21, 0x20, 0, 0, 7), std::move(c)}; }

struct Stack {
    explicit Stack(const AcmDevice &d) : dev(d) {
        dev.attach(hcd);
        core.set_driver(&acm);
    }
    // Plugs in and runs until the core is done; true when ttyACM0 exists.
    bool plug() {
        core.plug();
        for (int i = 0; i < 100 && core.busy(); ++i) run_for(10 * kMs);
        return acm.bound();
    }
    // Runs until the tty and the control pipe are idle.
    void settle() {
        for (int i = 0; i < 1000 && (acm.busy() || hcd.queued(0)); ++i) run_for(100 * kUs);
        run_for(100 * kUs);
    }
    // The control requests since the last call.
    std::vector<FakeHcd::Control> requests() {
        std::vector<FakeHcd::Control> r(hcd.controls.begin() + long(seen), hcd.controls.end());
        seen = hcd.controls.size();
        return r;
    }

    UsbHostListeners listeners;
    UsbRecorder rec{listeners};
    FakeHcd hcd;
    AcmDevice dev;
    UsbCore core{hcd, listeners};
    CdcAcm acm{core, hcd, listeners};
    size_t seen = 0;
};

void expect_requests(const std::vector<FakeHcd::Control> &got, const std::vector<FakeHcd::Control> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].setup, want[i].setup) << i;
        EXPECT_EQ(got[i].out, want[i].out) << i;
    }
}

bool has_line(const UsbRecorder &r, const std::string &text) {
    for (const std::string &l : r.log())
        if (l.ends_with("] " + text)) return true;
    return false;
}

TEST(CdcAcmProbe, ChecksTheInterfacesAndSetsTheLine) {
    const struct {
        const char *name;
        size_t offset;  // into the configuration descriptor
        uint8_t value;
        bool bound;
        const char *line;  // a log line that must be there
    } cases[] = {
        {"as built", 0, 9, true, "pipe 0x83 int 16 every 128"},
        {"bInterval 10", 43, 10, true, "pipe 0x83 int 16 every 8"},
        {"bInterval 0", 43, 0, true, "pipe 0x83 int 16 every 16"},
        {"no union descriptor", 34, 0x07, false, "cdc_acm 1-1:1.0: No union descriptor, giving up"},
        {"bulk notification endpoint", 40, 2, false, "cdc_acm 1-1:1.0: probe with driver cdc_acm failed with error -22"},
        {"interrupt data IN", 63, 3, false, "cdc_acm 1-1:1.0: probe with driver cdc_acm failed with error -22"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AcmDevice dev;
        dev.config[c.offset] = c.value;
        Stack s(dev);
        EXPECT_EQ(s.plug(), c.bound);
        const auto &ev = s.hcd.events;
        const bool in_events = std::find(ev.begin(), ev.end(), c.line) != ev.end();
        EXPECT_TRUE(in_events || has_line(s.rec, c.line)) << s.rec.log_text();
        if (!c.bound) continue;
        EXPECT_NE(std::find(ev.begin(), ev.end(), "pipe 0x82 bulk 64"), ev.end());
        EXPECT_NE(std::find(ev.begin(), ev.end(), "pipe 0x01 bulk 64"), ev.end());
        // The probe's line coding is the last request, whatever the device says.
        expect_requests({s.hcd.controls.back()}, {line_coding(coding(9600, 0, 0, 8))});
        EXPECT_TRUE(has_line(s.rec, "cdc_acm 1-1:1.0: ttyACM0: USB ACM device"));
        EXPECT_TRUE(s.hcd.pending.empty());  // nothing is read before the first open
    }
}

class CdcAcmTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s.plug());
        s.requests();
    }
    // Opens the tty and forgets the requests the open made.
    void open() {
        ASSERT_TRUE(s.acm.open());
        s.settle();
        s.requests();
    }
    CdcAcm::Termios termios(uint32_t baud) {
        CdcAcm::Termios t = s.acm.termios();
        t.baud = baud;
        return t;
    }

    Stack s{AcmDevice{}};
};

TEST_F(CdcAcmTest, OpenCloseAndTermiosSendOnlyWhatChanged) {
    CdcAcm::Termios t7e2 = termios(115200);
    t7e2.csize = 7;
    t7e2.parenb = true;
    t7e2.cstopb = true;
    const struct {
        const char *name;
        std::function<void()> act;
        std::vector<FakeHcd::Control> want;
        unsigned open_count;
    } steps[] = {
        // The coding is 9600 8N1 already: only DTR and RTS go up.
        {"first open", [&] { s.acm.open(); }, {line_state(3)}, 1},
        {"second open", [&] { s.acm.open(); }, {line_state(3)}, 2},
        {"115200", [&] { s.acm.set_termios(termios(115200)); }, {line_coding(coding(115200, 0, 0, 8))}, 2},
        {"the same again", [&] { s.acm.set_termios(termios(115200)); }, {}, 2},
        {"7E2", [&] { s.acm.set_termios(t7e2); }, {line_coding(coding(115200, 2, 2, 7))}, 2},
        // B0 drops DTR and keeps the rate.
        {"B0", [&] { s.acm.set_termios([&] { auto t = t7e2; t.baud = 0; return t; }()); }, {line_state(2)}, 2},
        {"out of B0", [&] { s.acm.set_termios(termios(9600)); }, {line_state(3), line_coding(coding(9600, 2, 2, 7))},
         2},
        {"close of two", [&] { s.acm.close(); }, {}, 1},
        {"last close", [&] { s.acm.close(); }, {line_state(0)}, 0},
        // Closed: the termios are kept for the next open, which sends them.
        {"closed 19200", [&] { s.acm.set_termios(termios(19200)); }, {}, 0},
        {"reopen", [&] { s.acm.open(); }, {line_coding(coding(19200, 2, 2, 7)), line_state(3)}, 1},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.name);
        st.act();
        s.settle();
        expect_requests(s.requests(), st.want);
        EXPECT_EQ(s.acm.open_count(), st.open_count);
        EXPECT_FALSE(s.acm.busy());
        // Reads and notifications run exactly while the tty is open.
        EXPECT_EQ(s.hcd.count(kIn), st.open_count ? 16u : 0u);
        EXPECT_EQ(s.hcd.count(kNotify), st.open_count ? 1u : 0u);
    }
    for (const FakeHcd::Pending &p : s.hcd.pending) {
        if (p.ep == kIn) {
            EXPECT_EQ(p.urb->length, 128u);  // two packets
        } else if (p.ep == kNotify) {
            EXPECT_EQ(p.urb->interval, 128u);
        }
    }
}

// A program that changes the speed faster than the requests go out: the
// changes waiting behind the running one coalesce to the latest, so the line
// ends where the program left it at once, however many changes came; a write
// between two changes keeps its place.
TEST_F(CdcAcmTest, PendingTermiosChangesCoalesceToTheLatest) {
    open();
    for (int i = 0; i < 3000; ++i) s.acm.set_termios(termios(i % 2 ? 19200 : 57600));
    s.acm.set_termios(termios(38400));
    s.settle();
    // The first change was under way when the others came.
    expect_requests(s.requests(), {line_coding(coding(57600, 0, 0, 8)), line_coding(coding(38400, 0, 0, 8))});
    EXPECT_EQ(s.acm.termios().baud, 38400u);

    s.acm.set_termios(termios(1200));  // under way
    s.acm.set_termios(termios(2400));
    ASSERT_TRUE(s.acm.write("w"));
    s.acm.set_termios(termios(4800));
    s.acm.set_termios(termios(9600));
    const size_t before = s.hcd.controls.size();
    for (int i = 0; i < 1000 && s.hcd.count(kOut) == 0; ++i) run_for(1 * kUs);
    ASSERT_EQ(s.hcd.count(kOut), 1u);
    EXPECT_EQ(s.hcd.controls.size() - before, 2u) << "the write goes out after 1200 and 2400, before 9600";
    s.settle();
    expect_requests(s.requests(), {line_coding(coding(1200, 0, 0, 8)), line_coding(coding(2400, 0, 0, 8)),
                                   line_coding(coding(9600, 0, 0, 8))});
}

TEST_F(CdcAcmTest, LastCloseWithoutHupclKillsTheUrbsAndKeepsTheLines) {
    open();
    CdcAcm::Termios t = s.acm.termios();
    t.hupcl = false;
    s.acm.set_termios(t);
    s.acm.close();
    s.settle();
    EXPECT_TRUE(s.requests().empty());
    EXPECT_EQ(s.acm.ctrlout(), 3);
    const std::vector<std::string> kills(s.hcd.events.end() - 3, s.hcd.events.end());
    EXPECT_EQ(kills, (std::vector<std::string>{"kill 0x83 -2", "kill 0x82 -2", "kill 0x01 -2"}));
    run_for(10 * kMs);
    EXPECT_TRUE(s.hcd.pending.empty());  // the killed URBs were not resubmitted
}

TEST_F(CdcAcmTest, ReadUrbsAreResubmittedUnlessThrottled) {
    std::string seen;
    s.acm.on_receive([&](std::string_view b) { seen.append(b); });
    open();
    auto complete = [&](int status, std::string data) {
        s.hcd.complete_front_of(kIn, status, Bytes(data.begin(), data.end()));
        run_for(10 * kUs);
    };
    complete(usb_status::kOk, "abc");
    complete(usb_status::kOk, "");  // a zero-length packet ends a URB with nothing
    EXPECT_EQ(s.rec.received(), "abc");
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(s.hcd.count(kIn), 16u);

    // Throttled: the data still arrives, the URBs are held back.
    s.acm.throttle(true);
    complete(usb_status::kOk, "de");
    complete(usb_status::kOk, "f");
    EXPECT_EQ(s.rec.received(), "abcdef");
    EXPECT_EQ(s.hcd.count(kIn), 14u);
    EXPECT_EQ(s.acm.parked(), 2u);
    s.acm.throttle(false);
    EXPECT_EQ(s.hcd.count(kIn), 16u);
    EXPECT_EQ(s.acm.parked(), 0u);

    // A stall: the halt is cleared, the toggle reset, and the URB goes back.
    complete(usb_status::kEPIPE, "");
    EXPECT_EQ(s.hcd.count(kIn), 15u);
    s.settle();
    expect_requests(s.requests(), {{0, 0, setup_of(0x02, 1, 0, kIn, 0), {}}});
    EXPECT_EQ(s.hcd.events.back(), "toggle 0x82");
    EXPECT_EQ(s.hcd.count(kIn), 16u);
    EXPECT_TRUE(has_line(s.rec, "cdc_acm 1-1:1.0: acm_read_bulk_callback - urb stalled"));

    // Any other error ends the URB for good.
    complete(usb_status::kEPROTO, "");
    EXPECT_EQ(s.hcd.count(kIn), 15u);
    EXPECT_EQ(s.rec.received(), "abcdef");
}

TEST_F(CdcAcmTest, NotificationsAreDecodedAndPolledOn) {
    open();
    const struct {
        const char *name;
        int status;
        Bytes packet;
        std::vector<uint16_t> states;  // all SERIAL_STATE values so far
        const char *line;
        size_t polling;  // notification URBs queued afterwards
    } cases[] = {
        {"serial state", 0, {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0x00}, {3}, nullptr, 1},
        {"another", 0, {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x40, 0x00}, {3, 0x40}, nullptr, 1},
        {"wLength 4", 0, {0xA1, 0x20, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0}, {3, 0x40},
         "cdc_acm 1-1:1.0: malformed serial state notification, wLength 4", 1},
        {"network connection", 0, {0xA1, 0x00, 1, 0, 0, 0, 0, 0}, {3, 0x40},
         "cdc_acm 1-1:1.0: unknown notification 0 received: index 0 len 8", 1},
        {"error", usb_status::kEPROTO, {}, {3, 0x40}, nullptr, 0},
    };
    size_t packets = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        s.hcd.complete_front_of(kNotify, c.status, c.packet);
        run_for(10 * kUs);
        if (c.status == 0) ++packets;
        ASSERT_EQ(s.rec.notifications().size(), packets);
        if (c.status == 0) {
            EXPECT_EQ(s.rec.notifications().back(), c.packet);
        }
        EXPECT_EQ(s.rec.serial_states(), c.states);
        if (c.line) {
            EXPECT_TRUE(has_line(s.rec, c.line)) << s.rec.log_text();
        }
        EXPECT_EQ(s.hcd.count(kNotify), c.polling);
    }
}

TEST_F(CdcAcmTest, WritesGoOutInUrbsOfTwentyPacketsSixteenAtATime) {
    open();
    const size_t big = 16 * 1280 + 100;
    ASSERT_TRUE(s.acm.write(std::string(3000, 'a')));
    ASSERT_TRUE(s.acm.write(std::string(big, 'b')));
    EXPECT_EQ(s.acm.write_pending(), 3000 + big);
    run_for(100 * kUs);
    std::vector<uint32_t> sizes;
    for (const FakeHcd::Pending &p : s.hcd.pending)
        if (p.ep == kOut) sizes.push_back(p.urb->length);
    // The first write's three URBs, then the second's until sixteen are in flight.
    ASSERT_EQ(sizes.size(), 16u);
    EXPECT_EQ(sizes[0], 1280u);
    EXPECT_EQ(sizes[1], 1280u);
    EXPECT_EQ(sizes[2], 440u);
    EXPECT_EQ(sizes[3], 1280u);
    EXPECT_EQ(s.acm.write_pending(), 3000 + big);
    // Each completion makes room for one more.
    s.hcd.complete_front_of(kOut, usb_status::kOk);
    run_for(100 * kUs);
    EXPECT_EQ(s.hcd.count(kOut), 16u);
    EXPECT_EQ(s.acm.write_pending(), 3000 + big - 1280);
    while (s.hcd.count(kOut)) {
        s.hcd.complete_front_of(kOut, usb_status::kOk);
        run_for(100 * kUs);
    }
    EXPECT_EQ(s.acm.write_pending(), 0u);
    EXPECT_FALSE(s.acm.busy());
}

TEST_F(CdcAcmTest, UnplugHangsUpAndTheNextConnectionOpensAgain) {
    open();
    s.acm.set_termios(termios(115200));  // its line coding is on the way when the cable goes
    run_for(5 * kUs);
    ASSERT_TRUE(s.acm.busy());
    s.core.unplug();
    EXPECT_TRUE(has_line(s.rec, "ttyACM0: hung up"));
    EXPECT_EQ(s.acm.open_count(), 0u);
    EXPECT_FALSE(s.acm.bound());
    EXPECT_FALSE(s.acm.open());
    run_for(10 * kMs);
    EXPECT_TRUE(s.hcd.pending.empty());  // nothing resubmitted after -ESHUTDOWN

    ASSERT_TRUE(s.plug());
    s.requests();
    // The termios outlive the connection: the open sends them.
    ASSERT_TRUE(s.acm.open());
    s.settle();
    EXPECT_EQ(s.acm.open_count(), 1u);
    expect_requests(s.requests(), {line_coding(coding(115200, 0, 0, 8)), line_state(3)});
    EXPECT_EQ(s.hcd.count(kIn), 16u);
}

}  // namespace
}  // namespace sim::test
