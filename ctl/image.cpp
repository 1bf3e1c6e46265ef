#include "ctl/image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "upload/tornel_bin.hpp"
#include <qorvex/upload/uploader.hpp>

#include "ctl/files.hpp"
#include "ctl/status.hpp"

namespace tornelctl {

uint32_t applicationRegionBytes() { return qorvex::Uploader::kApplicationRegionBytes; }

uint32_t Image::pages() const {
    return (size + qorvex::Uploader::kPageSize - 1) /
           static_cast<uint32_t>(qorvex::Uploader::kPageSize);
}

std::string Image::describe() const {
    return (file.empty() ? std::string("the built-in image") : file) + " (" + std::to_string(size) +
           " bytes, " + std::to_string(pages()) + (pages() == 1 ? " page)" : " pages)");
}

Image loadImage(const std::string& path, const StopCheck& stopped) {
    Image image;
    if (path.empty()) {
        image.data = tornel_bin;
        image.size = tornel_bin_len;
        return image;
    }
    image.file = path;
    // One byte past the region is enough to know the file does not fit; a device that
    // never ends (/dev/zero) is not read for ever.
    const FileBytes file = readUpTo(path, applicationRegionBytes(), "image", stopped);
    image.bytes.assign(file.bytes.begin(), file.bytes.end());
    if (image.bytes.empty())
        throw usageError("image " + path + " is empty: there is nothing to write");
    if (image.bytes.size() > applicationRegionBytes()) {
        // A regular file says how large it is; anything else was read as far as the limit.
        const std::string size = file.regular
                                     ? std::to_string(file.size)
                                     : "more than " + std::to_string(applicationRegionBytes());
        char region[96];
        std::snprintf(region, sizeof region, "0x%08X to 0x%08X", qorvex::Uploader::kStartAddress,
                      qorvex::Uploader::kFlashEnd);
        throw usageError("image " + path + " is " + size + " bytes; a drive holds at most " +
                         std::to_string(applicationRegionBytes()) + " bytes of firmware (" +
                         std::to_string(applicationRegionBytes() / qorvex::Uploader::kPageSize) +
                         " pages of 2048): its bootloader writes the application from " + region +
                         ", between itself and the end of the flash");
    }
    image.data = image.bytes.data();
    image.size = static_cast<uint32_t>(image.bytes.size());
    return image;
}

}  // namespace tornelctl
