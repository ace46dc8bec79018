// board-sim --flash FILE: the chip's flash data is kept in FILE, so that the
// calibration record written on the first start survives a restart of
// board-sim as it survives a power cycle, and is not written again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"

namespace {

using e2e::slurp;

// Runs board-sim for 0.2 s of virtual time; returns its exit status.
int run_board_sim(const std::string &dir, const std::string &extra) {
    const std::string cmd = e2e::board_sim_command() + " --usb-link none --speed max --duration 0.2 --flash " + dir +
                            "/flash.bin --trace " + dir + "/trace.txt " + extra + " >" + dir + "/out.txt 2>&1";
    return std::system(cmd.c_str());
}

// Register writes to FLASH_KEYR: the firmware unlocking the flash to write.
bool unlocked_flash(const std::string &dir) {
    return slurp(dir + "/trace.txt").find(" 0x40022004 FLASH_KEYR = ") != std::string::npos;
}

TEST(FlashFile, RecordWrittenOnceSurvivesARestart) {
    const std::string dir = e2e::temp_dir("flash");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(run_board_sim(dir, ""), 0) << slurp(dir + "/out.txt");
    EXPECT_TRUE(unlocked_flash(dir));
    const std::string first = slurp(dir + "/flash.bin");
    // The file holds the flash the firmware has: on the host build the block
    // alone, which starts the file; on the image the whole array, the block
    // in page 1 (0x08000800). The record: magic 5A A5 55 AA, then 100000
    // (A0 86 01 00).
    const size_t block = e2e::board_sim_image().empty() ? 0 : 0x800;
    ASSERT_GE(first.size(), block + 84);
    EXPECT_EQ(first.substr(block, 8), std::string("\x5A\xA5\x55\xAA\xA0\x86\x01\x00", 8));

    ASSERT_EQ(run_board_sim(dir, ""), 0) << slurp(dir + "/out.txt");
    EXPECT_FALSE(unlocked_flash(dir)) << "the second start wrote the record again";
    EXPECT_EQ(slurp(dir + "/flash.bin"), first);

    // A file that is not this image's flash is refused before the firmware runs.
    std::ofstream(dir + "/flash.bin", std::ios::binary | std::ios::trunc) << "short";
    EXPECT_NE(run_board_sim(dir, ""), 0);
    EXPECT_NE(slurp(dir + "/out.txt").find("not this firmware's flash"), std::string::npos) << slurp(dir + "/out.txt");
    if (std::system(("rm -rf " + dir).c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
}

}  // namespace
