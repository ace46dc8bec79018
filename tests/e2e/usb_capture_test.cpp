// board-sim --usb-pcap with a program on its USB link, judged by tshark, an
// independent decoder of usbmon captures: no malformed packet, the
// enumeration and the class requests by name, and the bulk data it shows are
// the bytes the program wrote and read, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "process.h"

namespace {

using e2e::read_until;

std::string run(const std::string &cmd) {
    std::string out;
    if (std::FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The payloads of the bulk transfers on one endpoint, in capture order, as
// bytes: OUT data is in the submissions, IN data in the completions.
std::string bulk_data(const std::string &pcap, const char *endpoint, const char *urb_type) {
    const std::string hex = run("tshark -r '" + pcap + "' -Y \"usb.transfer_type == 0x03 && usb.endpoint_address == " +
                                endpoint + " && usb.urb_type == '" + urb_type +
                                "' && usb.capdata\" -T fields -e usb.capdata 2>/dev/null");
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == '\n' || hex[i] == ':') {
            ++i;
            continue;
        }
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return bytes;
}

TEST(UsbCapture, SessionOnTheLinkDecodesInTsharkWithItsBytes) {
    ASSERT_EQ(std::system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is missing: run scripts/bootstrap";
    const std::string dir = e2e::temp_dir("pcap");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyACM0", pcap = dir + "/usb.pcap";
    e2e::Process sim(e2e::board_sim({"--usb-link", link, "--usb-pcap", pcap}), true);
    ASSERT_NE(sim.wait_for("ttyACM0: USB ACM device", 10000).find("ttyACM0: USB ACM device"), std::string::npos)
        << sim.screen();

    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    // A short reply, then one longer than a packet (the flash record).
    std::string got;
    ASSERT_EQ(write(fd, "u", 1), 1);
    ASSERT_TRUE(read_until(fd, got, "\nUSB connected\nu", 5000)) << got;
    ASSERT_EQ(write(fd, "F", 1), 1);
    ASSERT_TRUE(read_until(fd, got, "\nF", 5000)) << got;
    EXPECT_GT(got.size(), 128u);
    close(fd);
    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0) << sim.screen();

    const std::string detail = run("tshark -r '" + pcap + "' -V 2>&1");
    EXPECT_EQ(detail.find("Malformed"), std::string::npos) << detail.substr(0, 4000);
    EXPECT_EQ(detail.find("[Expert Info (Error"), std::string::npos);
    for (const char *s : {"DEVICE DESCRIPTOR", "CONFIGURATION DESCRIPTOR", "SET ADDRESS", "SET CONFIGURATION",
                          "SET LINE CODING", "SET CONTROL LINE STATE", "bString: Korvane"})
        EXPECT_NE(detail.find(s), std::string::npos) << s;
    EXPECT_EQ(bulk_data(pcap, "0x01", "S"), "uF");
    EXPECT_EQ(bulk_data(pcap, "0x82", "C"), got);
    std::filesystem::remove_all(dir);
}

}  // namespace
