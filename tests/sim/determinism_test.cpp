// The same run gives the same trace: board-sim with the firmware and a USB
// host that enumerates it, run twice as fast as the host allows, writes every
// register write and handler entry with its virtual time; the two traces must
// be equal byte for byte, however differently loaded the machine was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs board-sim in `dir` and returns its trace.
std::string traced_run(const std::string &dir, const char *speed) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(BOARD_SIM, BOARD_SIM, "--usb-link", "./ttyACM0", "--speed", speed, "--duration", "0.3",
              "--trace", "trace", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "board-sim status " << status;
    return slurp(dir + "/trace");
}

// The first line where two traces part, for the failure message.
std::string first_difference(const std::string &a, const std::string &b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool ga = bool(std::getline(sa, la)), gb = bool(std::getline(sb, lb));
        if (!ga && !gb) return "none";
        if (la != lb || ga != gb) return "line " + std::to_string(n) + ": '" + la + "' / '" + lb + "'";
    }
}

TEST(Determinism, TwoRunsOfTheSameScenarioWriteTheSameTrace) {
    char tmpl[] = "/tmp/determinism-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/b").c_str(), 0700), 0);
    const std::string fast = traced_run(dir + "/a", "max");
    const std::string again = traced_run(dir + "/b", "max");
    // The run covers interrupts and the USB enumeration (writes to the USB
    // block at 0x40005C00, named as the reference manual names its
    // registers), not only the start-up.
    EXPECT_NE(fast.find("enter sys_tick_handler"), std::string::npos);
    EXPECT_NE(fast.find(" w32 0x40005c40 USB_CNTR = 0x"), std::string::npos);
    EXPECT_GT(fast.size(), 10000u);
    EXPECT_TRUE(fast == again) << "traces part at " << first_difference(fast, again);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
