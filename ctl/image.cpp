#include "ctl/image.hpp"

#include <cstdio>

#include "upload/tornel_bin.hpp"
#include <qorvex/upload/uploader.hpp>

#include "ctl/files.hpp"
#include "ctl/status.hpp"

namespace tornelctl {
namespace {

// The raw binary that does not fit, as tornelctl has always said it.
Failure tooLarge(const std::string& path, const std::string& size) {
    return usageError("image " + path + " is " + size + " bytes; a drive holds at most " +
                      std::to_string(applicationRegionBytes()) + " bytes of firmware (" +
                      std::to_string(applicationRegionBytes() / qorvex::Uploader::kPageSize) +
                      " pages of 2048): its bootloader writes the application from " +
                      addressText(qorvex::Uploader::kStartAddress) + " to " +
                      addressText(qorvex::Uploader::kFlashEnd) +
                      ", between itself and the end of the flash");
}

// The library's message names no file: "the image is empty: ..." becomes "image PATH is
// empty: ...", anything else is put after "image PATH: ".
std::string withPath(const std::string& path, const std::string& message) {
    const std::string lead = "the image ";
    if (message.compare(0, lead.size(), lead) == 0)
        return "image " + path + " " + message.substr(lead.size());
    return "image " + path + ": " + message;
}

}  // namespace

uint32_t applicationRegionBytes() { return qorvex::Uploader::kApplicationRegionBytes; }

std::string addressText(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

uint32_t Image::pages() const {
    return (size() + qorvex::Uploader::kPageSize - 1) /
           static_cast<uint32_t>(qorvex::Uploader::kPageSize);
}

std::string Image::describe() const {
    const std::string format = firmware.format == qorvex::ImageFormat::Raw
                                   ? ""
                                   : std::string(qorvex::imageFormatName(firmware.format)) + ", ";
    return (file.empty() ? std::string("the built-in image") : file) + " (" + format +
           std::to_string(size()) + " bytes, " + std::to_string(pages()) +
           (pages() == 1 ? " page)" : " pages)");
}

qorvex::FirmwareImage readImageFile(const std::string& path, const StopCheck& stopped) {
    // One byte past the library's cap tells a file too large to be any image; a device
    // that never ends (/dev/zero) is not read for ever.
    const FileBytes file = readUpTo(path, qorvex::kMaxImageFileBytes, "image", stopped);
    const auto* data = reinterpret_cast<const unsigned char*>(file.bytes.data());
    if (file.overLimit) {
        // What it would be is still worth saying: a raw binary is told by the drive's
        // bound, as any raw binary too large is.
        bool raw = false;
        try {
            raw = qorvex::readFirmwareImage(data, qorvex::kMaxImageFileBytes).format ==
                  qorvex::ImageFormat::Raw;
        } catch (const qorvex::ImageError&) {
        }
        if (raw)
            throw tooLarge(path, file.regular
                                     ? std::to_string(file.size)
                                     : "more than " + std::to_string(applicationRegionBytes()));
        throw usageError("image " + path + " holds more than " +
                         std::to_string(qorvex::kMaxImageFileBytes) +
                         " bytes; no image file is larger");
    }
    try {
        return qorvex::readFirmwareImage(data, file.bytes.size());
    } catch (const qorvex::ImageError& e) {
        throw usageError(withPath(path, e.what()));
    }
}

Image loadImage(const std::string& path, const StopCheck& stopped, bool force) {
    Image image;
    if (path.empty()) {
        image.firmware.bytes.assign(tornel_bin, tornel_bin + tornel_bin_len);
        image.firmware.firstAddress = qorvex::Uploader::kStartAddress;
        image.firmware.lastAddress =
            qorvex::Uploader::kStartAddress + static_cast<uint32_t>(tornel_bin_len - 1);
        return image;
    }
    image.file = path;
    image.firmware = readImageFile(path, stopped);
    if (!image.firmware.fits()) {
        // Only a raw binary can be too large (a HEX or ELF file is refused when read).
        throw tooLarge(path, std::to_string(image.firmware.bytes.size()));
    }
    if (!force) {
        const qorvex::VectorCheck check = qorvex::checkVectorTable(image.firmware);
        if (!check.ok)
            throw usageError("image " + path + " does not look like the drive's firmware: " +
                             check.problem +
                             ". The drive would not start from it; --force writes it anyway");
    }
    return image;
}

}  // namespace tornelctl
