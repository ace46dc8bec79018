// A person at picocom on board-sim's USART1 link types commands and sees the
// instrument's replies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "process.h"

namespace {

}  // namespace

TEST(Uart1Link, PicocomTypesTimeAndSeesItsReply) {
    const std::string dir = e2e::temp_dir("uart1");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyUSART1";
    // No USB cable: a Linux host's cdc-acm probe would set USART1 to 9600.
    e2e::Process sim(e2e::board_sim({"--uart1-link", link, "--usb-link", "none", "--speed", "realtime"}), true);
    ASSERT_TRUE(e2e::wait_for_path(link, 10000)) << sim.wait_for("", 100);

    e2e::Process picocom({"/usr/bin/picocom", "-q", "-b", "115200", "-d", "8", "-y", "n", "-p", "1", link}, true);
    // picocom has the port once the instrument's echo comes back.
    std::string shown;
    for (int i = 0; i < 50 && shown.find("dmdm") == std::string::npos; ++i) {
        picocom.type("dm");
        shown = picocom.wait_for("dmdm", 200);
    }
    ASSERT_NE(shown.find("dmdm"), std::string::npos) << shown;

    picocom.type("T");
    shown = picocom.wait_for("\nT", 5000);
    const size_t end = shown.find("\nT");
    ASSERT_NE(end, std::string::npos) << shown;
    // "<wraps> <milliseconds>\nT": no wrap yet, a time since start-up.
    const size_t start = shown.rfind("0 ", end);
    ASSERT_NE(start, std::string::npos) << shown;
    const std::string ms = shown.substr(start + 2, end - start - 2);
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << shown;
    EXPECT_GT(std::stol(ms), 0);

    picocom.type("\x01\x18");  // C-a C-x: leave picocom
    picocom.stop(0, 3000);
    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0);
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "board-sim leaves its link behind";
    rmdir(dir.c_str());
}

TEST(Uart1Link, WrongBaudRateShowsAsAMismatchNotAsBytes) {
    const std::string dir = e2e::temp_dir("uart1");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyUSART1";
    // No USB cable: a Linux host's cdc-acm probe would set USART1 to 9600.
    e2e::Process sim(e2e::board_sim({"--uart1-link", link, "--usb-link", "none", "--speed", "realtime"}), true);
    ASSERT_TRUE(e2e::wait_for_path(link, 10000));
    e2e::Process picocom({"/usr/bin/picocom", "-q", "-b", "9600", link}, true);
    std::string report;
    for (int i = 0; i < 50 && report.find("mismatch") == std::string::npos &&
                    report.find("receiver at") == std::string::npos;
         ++i) {
        picocom.type("T");
        report = sim.wait_for("receiver at", 200);
    }
    EXPECT_NE(report.find("9600"), std::string::npos) << report;
    EXPECT_NE(report.find("115200"), std::string::npos) << report;
    EXPECT_EQ(picocom.screen().find("\nT"), std::string::npos) << picocom.screen();
    picocom.type("\x01\x18");
    picocom.stop(0, 3000);
    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0);
    rmdir(dir.c_str());
}
