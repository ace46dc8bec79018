// board-sim --image with images other than the instrument's firmware:
//   - a small image of our own that uses the chip differently (HSI through
//     the PLL at 48 MHz, a bare polled USB CDC device that echoes): the
//     models cannot tell whose firmware runs, so the simulated Linux host
//     enumerates it and gets every byte back;
//   - the instrument's firmware.elf with one fault that only running the
//     image can show (its reset handler copies .data from RAM onto itself
//     instead of from flash): the host build of the firmware never runs the
//     start-up code, so every host-backend test passes whatever it does,
//     and the image tier must catch it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf32.h"
#include "process.h"

namespace {

using e2e::read_bytes;
using e2e::slurp;

int open_raw(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fd;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

TEST(OwnImage, HostEnumeratesThePolledEchoAt48MHzAndGetsEveryByteBack) {
    const std::string dir = e2e::temp_dir("own-image");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/ttyACM0";
    e2e::Process sim({BOARD_SIM, "--image", USB_ECHO_ELF, "--usb-link", link, "--speed", "max"}, true);
    const std::string bound = "cdc_acm 1-1:1.0: ttyACM0: USB ACM device";
    ASSERT_NE(sim.wait_for(bound, 10000).find(bound), std::string::npos) << sim.screen();
    EXPECT_NE(sim.screen().find("idVendor=1209, idProduct=0001, bcdDevice= 1.00"), std::string::npos)
        << sim.screen();
    EXPECT_NE(sim.screen().find("usb 1-1: Product: USB echo"), std::string::npos) << sim.screen();

    const int fd = open_raw(link);
    ASSERT_GE(fd, 0);
    // Every byte value, in writes of 1, 63, 64, 65, 191 and 640 bytes (short
    // packets, full ones, a full one that ends a write, and several packets
    // in one transfer), each read back before the next: a byte too many
    // shifts what the next write gets back, and after the last nothing more
    // may come.
    std::string all;
    for (int i = 0; i < 1024; ++i) all += char((i * 7 + i / 256) & 0xFF);
    size_t at = 0;
    for (size_t len : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(191), size_t(640)}) {
        SCOPED_TRACE(len);
        const std::string chunk = all.substr(at, len);
        at += len;
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
        const std::string back = read_bytes(fd, chunk.size(), 3000);
        EXPECT_TRUE(back == chunk) << back.size() << " bytes back of " << chunk.size();
    }
    EXPECT_EQ(read_bytes(fd, 1, 300), "");
    close(fd);
    EXPECT_EQ(sim.stop(SIGTERM, 5000), 0) << sim.screen();
    // The image uses the chip as the reference manual allows: no misuse at all.
    EXPECT_EQ(sim.screen().find("sim: warning"), std::string::npos) << sim.screen();
    std::filesystem::remove_all(dir);
}

// The firmware with its reset handler's .data source pointing at .data
// itself: the words of the reset handler's literal pool that hold
// _data_loadaddr now hold _data. (Where the empty constructor tables start
// at the same address their start and end change alike, so they stay empty.)
// Returns "" or what went wrong.
std::string write_data_not_copied(const std::string &from, const std::string &to) {
    std::string error;
    const auto image = elf32::Image::load(from, &error);
    if (!image) return error;
    const elf32::Symbol *reset = image->find_symbol("reset_handler");
    const elf32::Symbol *load = image->find_symbol("_data_loadaddr");
    const elf32::Symbol *data = image->find_symbol("_data");
    if (!reset || !load || !data) return "reset_handler, _data_loadaddr or _data missing";
    const uint32_t start = reset->value & ~1u;
    std::string bytes = slurp(from);
    for (const elf32::Section &s : image->sections()) {
        if (s.type == elf32::SHT_NOBITS || start < s.addr || start >= s.addr + s.size) continue;
        int patched = 0;
        for (uint32_t a = (start + 3) & ~3u; a + 4 <= start + reset->size; a += 4) {
            if (image->read_word(a) != load->value) continue;
            const uint32_t off = s.offset + (a - s.addr);
            for (int b = 0; b < 4; ++b) bytes[off + b] = char(data->value >> (8 * b));
            ++patched;
        }
        if (!patched) return "no literal _data_loadaddr in reset_handler";
        std::ofstream(to, std::ios::binary) << bytes;
        return "";
    }
    return "reset_handler in no section";
}

struct RunResult {
    int status;
    std::string out;
};

RunResult run_image(const std::string &dir, const std::string &image) {
    const std::string cmd = std::string(BOARD_SIM) + " --image '" + image + "' --usb-link '" + dir +
                            "/ttyACM0' --speed max --duration 2 >'" + dir + "/out.txt' 2>&1";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/out.txt")};
}

// In two virtual seconds the Linux host binds cdc-acm to the firmware
// (0.25 s after start-up); the broken copy never gets there: with its
// globals left as RAM was at power-up it goes astray, and the image backend
// stops the run with the fault.
TEST(BrokenImage, DataNotCopiedIsCaughtByTheImageTier) {
    const std::string dir = e2e::temp_dir("broken-image");
    ASSERT_FALSE(dir.empty());
    const std::string broken = dir + "/firmware-data-not-copied.elf";
    ASSERT_EQ(write_data_not_copied(FIRMWARE_ELF, broken), "");
    const std::string bound = "ttyACM0: USB ACM device";

    const RunResult good = run_image(dir, FIRMWARE_ELF);
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(good.out.find(bound), std::string::npos) << good.out;

    const RunResult bad = run_image(dir, broken);
    EXPECT_NE(bad.status, 0) << bad.out;
    EXPECT_NE(bad.out.find("sim: fatal at t="), std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find(bound), std::string::npos) << bad.out;
    std::filesystem::remove_all(dir);
}

}  // namespace
