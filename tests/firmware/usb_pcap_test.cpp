// The usbmon capture of a whole session (enumeration, open, a command and
// its reply, a line-coding change, close) as tshark decodes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bridge/usb_pcap.h"
#include "host/rig.h"
#include "probe/usb_recorder.h"

using namespace sim;

namespace {

// Collects only what the command writes to stdout, so each caller's redirection decides what
// happens to stderr. The exit status is dropped, and a failed popen gives an empty string.
std::string run(const std::string &cmd) {
    std::string out;
    if (std::FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(UsbCapture, SessionDecodesInTsharkWithoutMalformedPackets) {
    // tshark is part of the build's requirements (scripts/bootstrap).
    ASSERT_EQ(std::system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is missing: run scripts/bootstrap";
    char path[] = "/tmp/usb-capture-XXXXXX.pcap";
    // The 5 is the length of ".pcap", the suffix mkstemps keeps while it replaces the six X's
    // before it.
    const int fd = mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    close(fd);

    Rig board;
    board.run_for(20 * kMs);
    UsbHost &host = board.usb_host();
    UsbRecorder usb_rec(host);
    uint64_t records = 0;
    {
        UsbPcap pcap(path);
        // Attached before the plug so that enumeration is captured too, and detached before the
        // block ends, because pcap is destroyed there while the host lives on.
        host.set_monitor(&pcap);
        host.plug();
        ASSERT_TRUE(board.run_until([&] { return host.bound(); }, 2 * kSec));
        host.open();
        host.write("T");
        ASSERT_TRUE(board.run_until([&] { return usb_rec.received().ends_with("\nT"); }, 1 * kSec));
        UsbHost::Termios t = host.termios();
        t.baud = 115200;
        host.set_termios(t);
        host.close();
        ASSERT_TRUE(board.run_until([&] { return host.idle() && !host.is_open(); }, 1 * kSec));
        board.run_for(5 * kMs);
        host.set_monitor(nullptr);
        records = pcap.records();
    }
    // Without this floor an empty capture would pass the next three checks: zero lines equal zero
    // records, and no error text is found.
    ASSERT_GT(records, 40u);

    // Here stderr is discarded because every newline is counted as a record; the detailed run
    // keeps it, so tshark's own messages show up in a failure.
    const std::string summary = run("tshark -r " + std::string(path) + " 2>/dev/null");
    const std::string detail = run("tshark -r " + std::string(path) + " -V 2>&1");
    EXPECT_EQ(count(summary, "\n"), records) << summary;  // one line per record
    EXPECT_EQ(detail.find("Malformed"), std::string::npos) << detail;
    // The bracket is left open after "Error" to match any group of that severity; warnings and
    // notes are let through.
    EXPECT_EQ(detail.find("[Expert Info (Error"), std::string::npos) << detail;
    // What a person reading the capture looks for.
    for (const char *s : {"URB type: URB_SUBMIT ('S')", "URB type: URB_COMPLETE ('C')", "DEVICE DESCRIPTOR",
                          "idVendor: ", "(0x0483)", "(0x5740)", "CONFIGURATION DESCRIPTOR", "wTotalLength: 67",
                          "bString: Dalvorik", "bString: Korvane", "bString: 0001", "SET ADDRESS",
                          "SET CONFIGURATION", "SET LINE CODING", "SET CONTROL LINE STATE",
                          "URB transfer type: URB_BULK (0x03)", "Endpoint: 0x82, Direction: IN",
                          "Endpoint: 0x01, Direction: OUT", "URB transfer type: URB_INTERRUPT (0x01)"})
        EXPECT_NE(detail.find(s), std::string::npos) << s;
    unlink(path);
}
