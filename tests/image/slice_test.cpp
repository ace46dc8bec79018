// The image under the test side's slicing: board-sim at --speed realtime
// hands the board slices as short as the wall clock is behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "host/rig.h"
#include "image_fixture.h"

using namespace sim;

namespace {

// In a child process of its own (one image backend per process): the board
// with the USB cable plugged in, run for `span` in slices of `slice`.
// Exit status 0 when the host bound.
int run_sliced(Time slice, Time span) {
    const pid_t pid = fork();
    if (pid == 0) {
        test::ImageBackend backend(FIRMWARE_ELF);
        if (!backend.cpu) _exit(2);
        Rig board;
        board.usb_host().plug();
        const Time end = board.now() + span;
        while (board.now() < end && !board.usb_host().bound()) board.run_for(std::min(slice, end - board.now()));
        _exit(board.usb_host().bound() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The USB host enumerates the image in any slicing. Slices of a few
// microseconds put the host's next SETUP inside the firmware's handling of a
// status stage, where the clear of CTR_RX took the SETUP's flag with the
// OUT's and the enumeration stopped there.
TEST(ImageSlices, UsbHostBindsHoweverTheTestSideSlicesTheRun) {
    for (Time slice : {Time(3 * kUs), Time(7 * kUs), Time(1 * kMs)})
        EXPECT_EQ(run_sliced(slice, 400 * kMs), 0) << "not bound in slices of " << slice << " ns";
}

}  // namespace
