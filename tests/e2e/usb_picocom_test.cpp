// A person at picocom on board-sim's USB serial port (its /dev/ttyACM0)
// types commands and sees the replies; the speed picocom sets reaches USART1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "process.h"

namespace {

// Waits until `needle` appears on the screen after offset `from`.
std::string wait_after(e2e::Process &p, size_t from, const std::string &needle, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (p.screen().find(needle, from) != std::string::npos) break;
        p.wait_for(std::string(1, '\x7f'), 50);  // reads the screen for 50 ms (DEL is never shown)
    }
    return p.screen().substr(from);
}

}  // namespace

TEST(UsbLink, PicocomTypesTimeAndStatusAndSeesTheReplies) {
    const std::string dir = e2e::temp_dir("usb");
    ASSERT_FALSE(dir.empty());
    const std::string usb = dir + "/ttyACM0", uart = dir + "/ttyUSART1";
    e2e::Process sim(e2e::board_sim({"--usb-link", usb, "--uart1-link", uart, "--speed", "realtime"}), true);
    ASSERT_TRUE(e2e::wait_for_path(usb, 10000)) << sim.wait_for("", 100);
    // The host has enumerated the device once cdc-acm has bound it.
    ASSERT_NE(sim.wait_for("ttyACM0: USB ACM device", 5000).find("ttyACM0: USB ACM device"), std::string::npos)
        << sim.screen();

    e2e::Process picocom({"/usr/bin/picocom", "-b", "115200", usb}, true);
    // Keys typed before picocom has set its terminal up would be lost.
    ASSERT_NE(picocom.wait_for("Terminal ready", 5000).find("Terminal ready"), std::string::npos)
        << picocom.screen();
    size_t from = picocom.screen().size();
    picocom.type("T");
    std::string shown = wait_after(picocom, from, "\nT", 5000);
    const size_t end = shown.find("\nT");
    ASSERT_NE(end, std::string::npos) << shown;
    const size_t start = shown.rfind("0 ", end);
    ASSERT_NE(start, std::string::npos) << shown;
    const std::string ms = shown.substr(start + 2, end - start - 2);
    ASSERT_FALSE(ms.empty()) << shown;
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << shown;

    from = picocom.screen().size();
    picocom.type("u");
    shown = wait_after(picocom, from, "\nUSB connected\nu", 5000);
    EXPECT_NE(shown.find("\nUSB connected\nu"), std::string::npos) << shown;

    // picocom asked for 115200: USART1 runs at that speed while it has the port.
    e2e::Process serial({"/usr/bin/picocom", "-b", "115200", uart}, true);
    ASSERT_NE(serial.wait_for("Terminal ready", 5000).find("Terminal ready"), std::string::npos) << serial.screen();
    std::string on_uart;
    for (int i = 0; i < 25 && on_uart.find("\nUSB connected\nu") == std::string::npos; ++i) {
        serial.type("u");
        on_uart = serial.wait_for("\nUSB connected\nu", 200);
    }
    EXPECT_NE(on_uart.find("\nUSB connected\nu"), std::string::npos) << on_uart << sim.screen();
    serial.type("\x01\x18");
    serial.stop(0, 3000);

    picocom.type("\x01\x18");  // C-a C-x: leave picocom
    picocom.stop(0, 3000);
    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0);
    struct stat st;
    EXPECT_NE(lstat(usb.c_str(), &st), 0) << "board-sim leaves its link behind";
    rmdir(dir.c_str());
}
