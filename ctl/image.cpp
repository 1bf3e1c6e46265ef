#include "ctl/image.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <qorvex/upload/tornel_bin.hpp>
#include <qorvex/upload/uploader.hpp>

#include "ctl/status.hpp"

namespace tornelctl {

uint32_t applicationRegionBytes() { return kFlashEnd - qorvex::Uploader::kStartAddress; }

uint32_t Image::pages() const {
    return (size + qorvex::Uploader::kPageSize - 1) / static_cast<uint32_t>(qorvex::Uploader::kPageSize);
}

std::string Image::describe() const {
    return (file.empty() ? std::string("the built-in image") : file) + " (" + std::to_string(size) + " bytes, " +
           std::to_string(pages()) + (pages() == 1 ? " page)" : " pages)");
}

Image loadImage(const std::string& path) {
    Image image;
    if (path.empty()) {
        image.data = tornel_bin;
        image.size = tornel_bin_len;
        return image;
    }
    image.file = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw usageError("cannot read image " + path + ": " + std::strerror(errno));
    image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw usageError("cannot read image " + path + ": " + std::strerror(errno));
    if (image.bytes.empty()) throw usageError("image " + path + " is empty: there is nothing to write");
    if (image.bytes.size() > applicationRegionBytes()) {
        char region[96];
        std::snprintf(region, sizeof region, "0x%08X to 0x%08X", qorvex::Uploader::kStartAddress, kFlashEnd);
        throw usageError("image " + path + " is " + std::to_string(image.bytes.size()) +
                         " bytes; a drive holds at most " + std::to_string(applicationRegionBytes()) +
                         " bytes of firmware (" + std::to_string(applicationRegionBytes() / qorvex::Uploader::kPageSize) +
                         " pages of 2048): its bootloader writes the application from " + region +
                         ", between itself and the end of the flash");
    }
    image.data = image.bytes.data();
    image.size = static_cast<uint32_t>(image.bytes.size());
    return image;
}

}  // namespace tornelctl
