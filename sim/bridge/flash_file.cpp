/*
 * Mirrors the flash's backed regions in a file that is just their bytes, one region after another,
 * without header or addresses. Loading and saving therefore have to walk backed() in the same
 * order. The constructor takes over an existing file or creates one from the present flash
 * content, and from then on each reported change rewrites the whole file.
 */
#include "bridge/flash_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "chip/flash.h"
#include "core/log.h"

namespace sim {

namespace {
uint32_t total_size(const Flash &f) {
    uint32_t n = 0;
    for (const Flash::Region &r : f.backed()) n += r.size;
    return n;
}
}  // namespace

FlashFile::FlashFile(Flash &flash, std::string path) : flash_(flash), path_(std::move(path)) {
    const uint32_t size = total_size(flash_);
    if (size == 0) fatal("--flash %s: this firmware image places no data in flash", path_.c_str());
    if (FILE *f = std::fopen(path_.c_str(), "rb")) {
        // The spare byte exposes a longer file: for size 1024, a 5000-byte file reads as 1025 and
        // is refused.
        std::vector<uint8_t> bytes(size + 1);
        const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        if (got != size)
            fatal("--flash %s: the file holds %zu bytes, the image's flash data %u: not this firmware's flash",
                  path_.c_str(), got, size);
        uint32_t off = 0;
        for (const Flash::Region &r : flash_.backed()) {
            flash_.load(r.base, bytes.data() + off, r.size);
            off += r.size;
        }
        loaded_ = true;
    } else if (errno != ENOENT) {
        fatal("--flash %s: %s", path_.c_str(), std::strerror(errno));
    } else {
        save();
    }
    // Registered last, so the load above cannot trigger a save. The callback keeps this object's
    // address.
    flash_.on_change([this](uint32_t, uint32_t) { save(); });
}

void FlashFile::save() const {
    std::vector<uint8_t> bytes;
    for (const Flash::Region &r : flash_.backed()) {
        const size_t at = bytes.size();
        bytes.resize(at + r.size);
        flash_.read(r.base, bytes.data() + at, r.size);
    }
    // Written beside the file and renamed over it, so that a run stopped at
    // any moment leaves either the old or the new content.
    const std::string tmp = path_ + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    // fclose() is checked because buffered bytes may fail to be written only there; the rename
    // comes after it.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), path_.c_str()) != 0)
        fatal("--flash %s: cannot write: %s", path_.c_str(), std::strerror(errno));
}

}  // namespace sim
