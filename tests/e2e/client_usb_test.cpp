// A person at client, attached to board-sim's USB serial port as Linux would
// present it (/dev/ttyACM0), types commands and reads the replies on the
// screen and in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "process.h"

namespace {

using e2e::slurp;

}  // namespace

TEST(ClientOnUsb, TypesCommandsAndLogsRepliesWithoutEchoes) {
    const std::string dir = e2e::temp_dir("client");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyACM0", log = dir + "/log.txt";
    e2e::Process sim(e2e::board_sim({"--usb-link", link, "--speed", "realtime"}), true);
    ASSERT_TRUE(e2e::wait_for_path(link, 10000)) << sim.wait_for("", 100);

    e2e::Process client({WITH_TTYACM0, link, CLIENT_BIN, log}, true);
    client.drop_carriage_returns();
    ASSERT_NE(client.wait_for("Get current settings...\n OK\n", 10000).find("settings...\n OK\n"), std::string::npos)
        << client.screen();

    client.type("T");
    std::string screen = client.wait_for("\nT", 5000);
    const size_t end = screen.find("\nT");
    ASSERT_NE(end, std::string::npos) << screen;
    const size_t start = screen.rfind("0 ", end);
    ASSERT_NE(start, std::string::npos) << screen;
    const std::string time_line = screen.substr(start, end - start + 1);  // "0 <ms>\n"
    EXPECT_EQ(time_line.find_first_not_of("0123456789 \n"), std::string::npos) << time_line;

    client.type("u");
    screen = client.wait_for("\nUSB connected\nu", 5000);
    EXPECT_NE(screen.find("\nUSB connected\nu"), std::string::npos) << screen;

    client.type("q");
    EXPECT_NE(client.wait_for("Exit! (0)", 5000).find("Exit! (0)"), std::string::npos) << client.screen();
    EXPECT_EQ(client.stop(0, 5000), 0);
    // The log has the replies, not the echoes of the keys typed.
    EXPECT_EQ(slurp(log), time_line + "\nUSB connected\n");

    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0);
    unlink(log.c_str());
    rmdir(dir.c_str());
}
