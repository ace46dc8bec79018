// The chip's flash data kept in a file on the host, so that what the firmware
// programmed (its calibration record) survives a restart of the simulator as
// it survives a power cycle of the chip. The file holds the simulated flash
// regions in address order, byte for byte; it is read once at start (before
// the firmware runs) and rewritten after every completed erase or programming.
#pragma once
#include <stdexcept>
#include <string>

namespace sim {

class Flash;

// Why the flash file cannot be used: "--flash FILE: why".
class FlashFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FlashFile {
public:
    // Loads `path` into the flash if it exists, else takes the flash as the
    // image left it; either way writes the file once, so that a file system
    // that cannot take it is found before the board runs. Throws
    // FlashFileError for a path that is not a regular file (a folder, a
    // device, a FIFO), a file of another size than the flash data, or one
    // that cannot be read or written.
    FlashFile(Flash &flash, std::string path);
    FlashFile(const FlashFile &) = delete;
    FlashFile &operator=(const FlashFile &) = delete;

    bool loaded() const { return loaded_; }  // an existing file was read
    const std::string &path() const { return path_; }
    // Writes the flash beside the file and renames it over the file, so that
    // a run stopped at any moment leaves the old or the new content. Returns
    // the errno of a failure (nothing is left beside the file then), else 0.
    int save() const;

private:
    Flash &flash_;
    std::string path_;
    bool loaded_ = false;
};

}  // namespace sim
