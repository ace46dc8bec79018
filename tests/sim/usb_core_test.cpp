// The USB core on its own: enumeration in Linux's order over a scripted
// controller, its give-ups, and binding the class driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hcd.h"
#include "host/usb_core.h"
#include "probe/usb_recorder.h"

namespace sim::test {
namespace {

// Runs the USB core against a scripted controller and device in simulated time, with no chip model
// behind it. Each test plugs the device in, advances the clock until the core is idle, then
// compares what three observers gathered: the fake controller's requests and events, the
// recorder's kernel-style log, and the fake driver's call counts. The device must be attached to
// the controller and the driver set before plug(), because enumeration ends by probing that
// driver. Failures are scripted per request in the device's fail map.
class FakeDriver : public UsbDriver {
public:
    bool accept = true;
    unsigned probes = 0, disconnects = 0;
    const char *name() const override { return "fake"; }
    Task<bool> probe(uint64_t) override {
        ++probes;
        co_return accept;
    }
    void disconnect() override { ++disconnects; }
};

// The log without its time stamps.
std::vector<std::string> lines(const UsbRecorder &r) {
    std::vector<std::string> out;
    // Entries must contain "] ": without it npos + 2 wraps round to 1 and just the first character
    // is cut.
    for (const std::string &l : r.log()) out.push_back(l.substr(l.find("] ") + 2));
    return out;
}

class UsbCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev.attach(hcd);
        core.set_driver(&driver);
    }
    // Plugs in and runs until enumeration has ended one way or the other.
    void enumerate() {
        core.plug();
        // At most 400 steps of 10 ms, so 4 s of simulated time. A core that goes idle neither
        // bound nor failed uses up all of it and still passes the check below, so callers assert
        // bound() themselves.
        for (int i = 0; i < 400 && (core.busy() || (!core.bound() && !core.failed())); ++i) run_for(10 * kMs);
        ASSERT_FALSE(core.busy());
    }

    // Order matters: rec and core are constructed from listeners and hcd, which therefore come
    // first and outlive them.
    UsbHostListeners listeners;
    UsbRecorder rec{listeners};
    FakeHcd hcd;
    AcmDevice dev;
    UsbCore core{hcd, listeners};
    FakeDriver driver;
};

TEST_F(UsbCoreTest, EnumeratesInLinuxOrder) {
    const Time t0 = machine().sched.now();
    enumerate();
    ASSERT_TRUE(core.bound());
    // SET_ADDRESS still goes to address 0, as the device answers at 2 only afterwards. The 9-byte
    // configuration read fetches the header, whose total length sizes the 67-byte read that
    // follows.
    const struct {
        SetupPacket setup;
        uint8_t address;
    } want[] = {
        {setup_of(0x80, 6, 0x0100, 0, 64), 0},      {setup_of(0x00, 5, 2, 0, 0), 0},
        {setup_of(0x80, 6, 0x0100, 0, 18), 2},      {setup_of(0x80, 6, 0x0600, 0, 10), 2},
        {setup_of(0x80, 6, 0x0200, 0, 9), 2},       {setup_of(0x80, 6, 0x0200, 0, 67), 2},
        {setup_of(0x80, 6, 0x0300, 0, 255), 2},     {setup_of(0x80, 6, 0x0302, 0x0409, 255), 2},
        {setup_of(0x80, 6, 0x0301, 0x0409, 255), 2}, {setup_of(0x80, 6, 0x0303, 0x0409, 255), 2},
        {setup_of(0x00, 9, 1, 0, 0), 2},
    };
    // Must stop the test on a mismatch, since the loop indexes controls by the table's size.
    ASSERT_EQ(hcd.controls.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(hcd.controls[i].setup, want[i].setup) << i;
        EXPECT_EQ(hcd.controls[i].address, want[i].address) << i;
    }
    EXPECT_EQ(hcd.events, (std::vector<std::string>{"connect", "reset", "pipe 0x00 control 64", "pipe 0x00 control 64",
                                                    "reset", "address 2", "toggles"}));
    // Debounce, reset and recovery before the first request; the second
    // reset after it; the address recovery before the next.
    EXPECT_EQ(hcd.controls[0].at - t0, 170 * kMs);
    // Counted from t0, the second request starts at 240.02 ms and the third at 250.04 ms.
    EXPECT_EQ(hcd.controls[1].at - hcd.controls[0].at, 20 * kUs + 70 * kMs);
    EXPECT_EQ(hcd.controls[2].at - hcd.controls[1].at, 20 * kUs + 10 * kMs);
    EXPECT_EQ(driver.probes, 1u);

    const UsbCore::DeviceInfo &d = core.device();
    EXPECT_EQ(d.address, 2);
    EXPECT_EQ(d.device, dev.device);
    EXPECT_EQ(d.config, dev.config);
    EXPECT_EQ(d.langids, std::vector<uint16_t>{0x0409});
    EXPECT_EQ(d.strings.at(1), u"Mfr");
    EXPECT_EQ(d.strings.at(2), u"Prod");
    EXPECT_EQ(d.strings.at(3), u"42");
    // The refused qualifier read is kept as a status and does not stop enumeration.
    EXPECT_EQ(d.qualifier_status, usb_status::kEPIPE);
    EXPECT_EQ(lines(rec), (std::vector<std::string>{
                              "usb 1-1: new full-speed USB device number 2 using sim_hcd",
                              "usb 1-1: New USB device found, idVendor=1234, idProduct=5678, bcdDevice= 2.00",
                              "usb 1-1: New USB device strings: Mfr=1, Product=2, SerialNumber=3",
                              "usb 1-1: Product: Prod",
                              "usb 1-1: Manufacturer: Mfr",
                              "usb 1-1: SerialNumber: 42",
                          }));
}

TEST_F(UsbCoreTest, GivesUpAsLinuxDoes) {
    const FakeHcd::Reply stall{usb_status::kEPIPE, {}};
    const struct {
        const char *name;
        uint32_t fails;  // bRequest << 16 | wValue
        bool driver_refuses;
        const char *last_line;
        // True only when enumeration itself is abandoned. In the last two cases the device has
        // been enumerated and is merely left without a driver.
        bool failed;
        // The configuration case makes 5 requests: two device descriptor reads with SET_ADDRESS
        // between them, the qualifier, then the 9-byte read that stalls. It is not retried, hence
        // 2 resets.
        unsigned resets, controls;
    } cases[] = {
        // Three attempts at the port, each with three reads of the descriptor.
        {"device descriptor", 6u << 16 | 0x0100, false, "usb 1-1: unable to enumerate USB device", true, 3, 9},
        // Three attempts, each with two SET_ADDRESS after the first read.
        {"address", 5u << 16 | 2, false, "usb 1-1: unable to enumerate USB device", true, 6, 9},
        {"configuration", 6u << 16 | 0x0200, false, "usb 1-1: unable to read config index 0 descriptor/start: -32",
         true, 2, 5},
        {"set configuration", 9u << 16 | 1, false, "usb 1-1: can't set config #1, error -32", false, 2, 11},
        {"probe", 0, true, "fake 1-1:1.0: probe with driver fake failed with error -22", false, 2, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // These locals hide the fixture's members, so each case counts from zero.
        FakeHcd hcd;
        AcmDevice dev;
        // Key 0 scripts no failure; the probe case relies on the driver's refusal instead.
        if (c.fails) dev.fail[c.fails] = stall;
        dev.attach(hcd);
        UsbHostListeners listeners;
        UsbRecorder rec(listeners);
        UsbCore core(hcd, listeners);
        FakeDriver driver;
        driver.accept = !c.driver_refuses;
        core.set_driver(&driver);
        core.plug();
        // Waits on busy() alone: the cases that end neither bound nor failed would keep
        // enumerate() looping for its full 4 s.
        for (int i = 0; i < 400 && core.busy(); ++i) run_for(10 * kMs);
        EXPECT_FALSE(core.busy());
        EXPECT_FALSE(core.bound());
        EXPECT_EQ(core.failed(), c.failed);
        EXPECT_EQ(driver.probes, c.driver_refuses ? 1u : 0u);
        ASSERT_FALSE(rec.log().empty());
        EXPECT_EQ(lines(rec).back(), c.last_line);
        EXPECT_EQ(std::count(hcd.events.begin(), hcd.events.end(), "reset"), long(c.resets));
        EXPECT_EQ(hcd.controls.size(), c.controls);
        // Ends the connection and lets time pass while this case's objects still exist, before
        // they are destroyed.
        core.unplug();
        run_for(1 * kMs);
    }
}

TEST_F(UsbCoreTest, UnplugEndsTheConnectionAndTheNextOneStartsOver) {
    // Pulled during the first reset: nothing more reaches the controller.
    core.plug();
    // Falls short of the 170 ms at which the first request would go out.
    run_for(120 * kMs);
    ASSERT_EQ(hcd.events.back(), "reset");
    core.unplug();
    EXPECT_EQ(hcd.events.back(), "disconnect");
    // The driver is told even though it was never probed, so the second unplug below brings the
    // count to 2.
    EXPECT_EQ(driver.disconnects, 1u);
    // Long enough that an enumeration still alive would have sent its requests.
    run_for(1 * kSec);
    EXPECT_TRUE(hcd.controls.empty());
    EXPECT_FALSE(core.busy());

    // Enumerated, then pulled: the device is gone; the next one gets the next address.
    enumerate();
    ASSERT_TRUE(core.bound());
    // Still 2: the attempt pulled during reset used up no address.
    EXPECT_EQ(core.device().address, 2);
    core.unplug();
    EXPECT_FALSE(core.bound());
    EXPECT_EQ(driver.disconnects, 2u);
    EXPECT_EQ(lines(rec).back(), "usb 1-1: USB disconnect, device number 2");
    // Leaves only the next connection's requests, so index 1 is its SET_ADDRESS.
    hcd.controls.clear();
    enumerate();
    ASSERT_TRUE(core.bound());
    EXPECT_EQ(core.device().address, 3);
    ASSERT_GE(hcd.controls.size(), 2u);
    EXPECT_EQ(hcd.controls[1].setup, setup_of(0x00, 5, 3, 0, 0));
}

TEST_F(UsbCoreTest, UsbfsRequestsReportStatusAndData) {
    enumerate();
    ASSERT_TRUE(core.bound());
    dev.fail[0x01u << 16 | 0x0000] = {usb_status::kEPIPE, {}};  // CLEAR_FEATURE refused
    struct Done {
        // Starts at 1, neither success nor a negative error, so a callback that never ran shows
        // up.
        int status = 1;
        Bytes data;
    } get, refused;
    core.control_request(0x80, 6, 0x0100, 0, 8, {}, [&](int st, Bytes d) { get = {st, std::move(d)}; });
    core.control_request(0x02, 1, 0, 0x82, 0, {}, [&](int st, Bytes d) { refused = {st, std::move(d)}; });
    // Requests made from outside count as busy too, not just enumeration.
    EXPECT_TRUE(core.busy());
    run_for(1 * kMs);
    EXPECT_FALSE(core.busy());
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.data, Bytes(dev.device.begin(), dev.device.begin() + 8));  // wLength caps the reply
    EXPECT_EQ(refused.status, usb_status::kEPIPE);
    EXPECT_TRUE(refused.data.empty());
}

}  // namespace
}  // namespace sim::test
