// The chip's flash data kept in a file on the host, so that what the firmware
// programmed (its calibration record) survives a restart of the simulator as
// it survives a power cycle of the chip. The file holds the simulated flash
// regions in address order, byte for byte; it is read once at start (before
// the firmware runs) and rewritten after every completed erase or programming.
#pragma once
#include <string>

namespace sim {

class Flash;

class FlashFile {
public:
    // Loads `path` into the flash if it exists (its size must match), else
    // creates it from the flash as the image left it. Fails with a message.
    FlashFile(Flash &flash, std::string path);
    FlashFile(const FlashFile &) = delete;
    FlashFile &operator=(const FlashFile &) = delete;

    bool loaded() const { return loaded_; }  // an existing file was read
    const std::string &path() const { return path_; }
    void save() const;

private:
    Flash &flash_;
    std::string path_;
    bool loaded_ = false;
};

}  // namespace sim
