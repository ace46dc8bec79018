// The image backend chosen for a test's board: construct one of these before
// the Rig (a member declared before it), and the board runs the image at
// `path` instead of the firmware compiled into the test. Each test case runs
// in its own process, as for the host backend.
#pragma once
#include <string>

#include "core/machine.h"
#include "image/image_cpu.h"

namespace sim::test {

struct ImageBackend {
    explicit ImageBackend(const std::string &path) { cpu = image::use_image(path, error); }
    image::ImageCpu *cpu = nullptr;  // null when the file was refused (error says why)
    std::string error;
};

}  // namespace sim::test
