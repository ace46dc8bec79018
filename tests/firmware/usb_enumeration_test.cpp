// Enumeration as Linux does it, against the firmware on the simulated chip:
// the order of the requests, every descriptor byte, the strings in UTF-16,
// and what the cdc-acm probe sends.
#include <algorithm>
#include <vector>

#include "cdcacm.h"
#include "uart.h"
#include "usb_fixture.h"

using namespace sim;
using sim::test::UsbTest;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kDevice = {0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x40, 0x83,
                       0x04, 0x40, 0x57, 0x00, 0x02, 0x01, 0x02, 0x03, 0x01};

const Bytes kConfig = {
    0x09, 0x02, 0x43, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration: 67 bytes, 2 interfaces, 100 mA
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00,  // interface 0: CDC, ACM, AT commands, 1 endpoint
    0x05, 0x24, 0x00, 0x10, 0x01,                          // header, CDC 1.10
    0x05, 0x24, 0x01, 0x00, 0x01,                          // call management: data interface 1
    0x04, 0x24, 0x02, 0x00,                                // ACM, no optional requests
    0x05, 0x24, 0x06, 0x00, 0x01,                          // union: control 0, subordinate 1
    0x07, 0x05, 0x83, 0x03, 0x10, 0x00, 0xFF,              // endpoint 0x83 interrupt, 16 bytes, 255 ms
    0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00,  // interface 1: CDC data, 2 endpoints
    0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x01,              // endpoint 0x01 bulk OUT, 64 bytes
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x01,              // endpoint 0x82 bulk IN, 64 bytes
};

Bytes utf16_descriptor(const char *s) {
    Bytes b = {0, 0x03};
    for (; *s; ++s) {
        b.push_back(uint8_t(*s));
        b.push_back(0);
    }
    b[0] = uint8_t(b.size());
    return b;
}

}  // namespace

TEST_F(UsbTest, RequestsComeInLinuxOrderWithTheAnswersLinuxExpects) {
    struct Row {
        bool reset;
        uint8_t type, request;
        uint16_t value, index, length;
        int status;
        uint8_t address;
        size_t answer;  // bytes received (IN) or sent (OUT)
    };
    const Row expected[] = {
        {true, 0, 0, 0, 0, 0, 0, 0, 0},
        {false, 0x80, 6, 0x0100, 0, 64, 0, 0, 18},      // device descriptor, 64 asked, 18 given
        {true, 0, 0, 0, 0, 0, 0, 0, 0},                 // the second reset
        {false, 0x00, 5, 2, 0, 0, 0, 0, 0},             // SET_ADDRESS 2, still at address 0
        {false, 0x80, 6, 0x0100, 0, 18, 0, 2, 18},      // at the new address
        {false, 0x80, 6, 0x0600, 0, 10, -32, 2, 0},     // device qualifier: stalled (full speed only)
        {false, 0x80, 6, 0x0200, 0, 9, 0, 2, 9},
        {false, 0x80, 6, 0x0200, 0, 67, 0, 2, 67},
        {false, 0x80, 6, 0x0300, 0, 255, 0, 2, 4},      // languages
        {false, 0x80, 6, 0x0302, 0x0409, 255, 0, 2, 16},  // product
        {false, 0x80, 6, 0x0301, 0x0409, 255, 0, 2, 18},  // manufacturer
        {false, 0x80, 6, 0x0303, 0x0409, 255, 0, 2, 10},  // serial number
        {false, 0x00, 9, 1, 0, 0, 0, 2, 0},             // SET_CONFIGURATION 1
        {false, 0x21, 0x20, 0, 0, 7, 0, 2, 7},          // the probe's SET_LINE_CODING
    };
    const auto &t = usb_rec.transfers();
    ASSERT_EQ(t.size(), std::size(expected)) << usb_rec.log_text();
    for (size_t i = 0; i < t.size(); ++i) {
        const Row &e = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].reset, e.reset);
        if (e.reset) continue;
        EXPECT_EQ(t[i].request_type(), e.type);
        EXPECT_EQ(t[i].request(), e.request);
        EXPECT_EQ(t[i].value(), e.value);
        EXPECT_EQ(t[i].index(), e.index);
        EXPECT_EQ(t[i].length(), e.length);
        EXPECT_EQ(t[i].status, e.status);
        EXPECT_EQ(t[i].address, e.address);
        EXPECT_EQ(t[i].data.size(), e.answer);
    }
    // 9600 bit/s, 1 stop bit, no parity, 8 data bits.
    EXPECT_EQ(t.back().data, (Bytes{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(board.chip().usb().error_count(), 0u) << board.chip().usb().last_error();
}

TEST_F(UsbTest, DescriptorsAreByteExact) {
    const UsbHost::DeviceInfo &d = host().device();
    EXPECT_EQ(d.device, kDevice);
    EXPECT_EQ(d.config, kConfig);
    EXPECT_EQ(d.langids, (std::vector<uint16_t>{0x0409}));
    EXPECT_EQ(d.string_descriptors.at(1), utf16_descriptor("Dalvorik"));
    EXPECT_EQ(d.string_descriptors.at(2), utf16_descriptor("Korvane"));
    EXPECT_EQ(d.string_descriptors.at(3), utf16_descriptor("0001"));
    EXPECT_EQ(d.strings.at(1), u"Dalvorik");
    EXPECT_EQ(d.strings.at(2), u"Korvane");
    EXPECT_EQ(d.strings.at(3), u"0001");
    // String 0 as read: bLength 4, type 3, language 0x0409.
    const auto &t = usb_rec.transfers();
    const auto langs = std::find_if(t.begin(), t.end(), [](const auto &x) { return !x.reset && x.value() == 0x0300; });
    ASSERT_NE(langs, t.end());
    EXPECT_EQ(langs->data, (Bytes{0x04, 0x03, 0x09, 0x04}));
}

// The probe's 9600 8N1 reaches USART1, with its trace on USART1 itself.
TEST_F(UsbTest, ProbeSetsUsartOneTo9600) {
    EXPECT_EQ(linecoding.dwDTERate, 9600u);
    EXPECT_EQ(linecoding.bCharFormat, 0);
    EXPECT_EQ(linecoding.bParityType, 0);
    EXPECT_EQ(linecoding.bDataBits, 8);
    EXPECT_EQ(enumeration_trace, "SET_LINE_CODING, len=7\n");
    // USART1 runs at 9600 8N1 from then on.
    EXPECT_EQ(exchange("u", 5 * kMs), "\nUSB disconnected\nu");
    for (const UartFrame &f : uart1_rec.frames()) EXPECT_EQ(f.fmt.str(), "9600 8N1");
    EXPECT_EQ(USB_connected, 0);
}
