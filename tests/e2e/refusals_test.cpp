// board-sim refuses what it cannot take before the board starts, with a
// message and exit status 2, and leaves nothing of its own behind; an output
// it cannot write makes its exit status non-zero.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "process.h"

namespace {

using e2e::slurp;

using e2e::exists;

class Refusals : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    void TearDown() override {
        if (std::system(("rm -rf " + dir).c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
    // Runs board-sim in the folder with the arguments (a shell command line,
    // after `prefix`, such as a ulimit); returns its exit status, or -1 when
    // it did not exit by itself within 20 s. Its messages go to `out`.
    int run(const std::string &args, const std::string &prefix = "") {
        const std::string cmd = "cd " + dir + " && " + prefix + "timeout -s KILL 20 " + BOARD_SIM + " " + args +
                                " >out.txt 2>&1";
        const int status = std::system(cmd.c_str());
        out = slurp(dir + "/out.txt");
        if (!WIFEXITED(status)) return -1;
        return WEXITSTATUS(status) == 137 ? -1 : WEXITSTATUS(status);
    }

    std::string dir = e2e::temp_dir("refusals");
    std::string out;
};

// A --flash file that cannot be this image's flash, or cannot be written:
// refused before the firmware runs (it would write its record), and no
// FILE.tmp is left.
TEST_F(Refusals, FlashFileThatCannotServe) {
    std::ofstream(dir + "/short.bin") << "short";
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char *file, *prefix, *message;
    };
    const Case cases[] = {
        {"short.bin", "", "--flash short.bin: the file holds 5 bytes, the image's flash data 4096: not this firmware's flash"},
        {"folder", "", "--flash folder: not a regular file"},
        {"/dev/zero", "", "--flash /dev/zero: not a regular file"},
        {"/dev/null", "", "--flash /dev/null: not a regular file"},
        {"fifo", "", "--flash fifo: not a regular file"},
        {"missing/flash.bin", "", "--flash missing/flash.bin: cannot write: No such file or directory"},
        // A file system that takes 512 bytes (and the messages) but not the 4096.
        {"full.bin", "ulimit -f 1; ", "--flash full.bin: cannot write: File too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(run(std::string("--usb-link none --speed max --duration 0.2 --trace trace.txt --flash ") + c.file,
                      c.prefix),
                  2);
        EXPECT_EQ(out, std::string("board-sim: ") + c.message + "\n");
        EXPECT_EQ(slurp(dir + "/trace.txt"), "") << "the firmware ran";
        EXPECT_FALSE(exists(dir + "/" + c.file + ".tmp"));
    }
    EXPECT_EQ(slurp(dir + "/short.bin"), "short");
    EXPECT_FALSE(exists(dir + "/full.bin"));
}

// A --flash file on a read-only file system, new or already there with the
// right size: refused like one that cannot be written. The file system is
// made read-only in a mount namespace of board-sim's own (unshare -m),
// which needs the right to mount.
TEST_F(Refusals, FlashFileOnAReadOnlyFileSystem) {
    ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/kept").c_str(), 0755), 0);
    const std::string record(4096, '\xff');
    std::ofstream(dir + "/kept/flash.bin", std::ios::binary) << record;
    const auto in_namespace = [](const std::string &mount) {
        return "unshare -m --propagation private sh -c '" + mount + " && exec \"$0\" \"$@\"' ";
    };
    if (std::system(("cd " + dir + " && " + in_namespace("mount -t tmpfs -o ro none ro") + "true 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no mount namespace here (unshare -m and mount need CAP_SYS_ADMIN)";
    struct Case {
        const char *name, *mount;
    };
    const Case cases[] = {
        {"a new file on a read-only tmpfs", "mount -t tmpfs -o ro none ro"},
        {"a file of the right size on a read-only bind mount", "mount --bind kept ro && mount -o remount,bind,ro ro"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run("--usb-link none --speed max --duration 0.2 --trace trace.txt --flash ro/flash.bin",
                      in_namespace(c.mount)),
                  2);
        EXPECT_EQ(out, "board-sim: --flash ro/flash.bin: cannot write: Read-only file system\n");
        EXPECT_EQ(slurp(dir + "/trace.txt"), "") << "the firmware ran";
    }
    EXPECT_EQ(slurp(dir + "/kept/flash.bin"), record);
    EXPECT_FALSE(exists(dir + "/kept/flash.bin.tmp"));
    EXPECT_FALSE(exists(dir + "/ro/flash.bin"));
}

// Options that cannot be taken: a duration that is no finite time, one link
// path for both links, a link path that is a file. Nothing is made.
TEST_F(Refusals, OptionsThatCannotBeTaken) {
    std::ofstream(dir + "/file") << "mine";
    struct Case {
        const char *args, *message;
    };
    const Case cases[] = {
        {"--usb-link none --duration inf", "--duration takes a number of seconds above 0, at most 10000000"},
        {"--usb-link none --duration nan", "--duration takes a number of seconds above 0, at most 10000000"},
        {"--usb-link none --duration 1e30", "--duration takes a number of seconds above 0, at most 10000000"},
        {"--usb-link none --duration 0", "--duration takes a number of seconds above 0, at most 10000000"},
        {"--usb-link x --uart1-link ./x", "--usb-link and --uart1-link both name x"},
        {"--usb-link x --uart1-link file", "file exists and is not a symlink; not replacing it"},
        {"--usb-link file", "file exists and is not a symlink; not replacing it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run(std::string("--speed max ") + c.args), 2);
        EXPECT_EQ(out.substr(0, out.find('\n')), std::string("board-sim: ") + c.message);
        EXPECT_FALSE(exists(dir + "/x"));
        EXPECT_FALSE(exists(dir + "/x.lock"));
        EXPECT_FALSE(exists(dir + "/file.lock"));
        EXPECT_EQ(slurp(dir + "/file"), "mine");
    }
}

// A scenario that nlohmann-json cannot read is a refusal like any other.
TEST_F(Refusals, ScenarioThatIsNoJson) {
    std::ofstream(dir + "/s.json") << "{\"board\": {\"shutter\":\n{\"source_volts\": 1e400}}}\n";
    EXPECT_EQ(run("--usb-link none --speed max --duration 0.1 --scenario s.json"), 2);
    EXPECT_EQ(out, "board-sim: s.json:2: board.shutter.source_volts: not JSON: number overflow parsing '1e400'\n");
}

// Outputs on a full disk: the run goes on, says which output it could not
// write, and ends with status 1.
TEST_F(Refusals, OutputsThatCannotBeWritten) {
    for (const char *option : {"--trace", "--vcd", "--usb-pcap"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(run(std::string("--speed max --duration 0.3 --usb-link ttyACM0 ") + option + " /dev/full"), 1);
        EXPECT_NE(out.find("board-sim: cannot write /dev/full: No space left on device\n"), std::string::npos) << out;
    }
    EXPECT_EQ(run("--speed max --duration 0.3 --usb-link ttyACM0 --vcd v.vcd --usb-pcap u.pcap --trace t.txt"), 0) << out;
}

}  // namespace
