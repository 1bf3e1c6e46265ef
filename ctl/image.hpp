#pragma once
// The firmware image to write: the library's built-in one, or a file (raw binary, Intel
// HEX or ELF) read through the library, checked before anything is sent.

#include <cstdint>
#include <string>

#include <qorvex/upload/firmware_image.hpp>

#include "ctl/files.hpp"

namespace tornelctl {

// The largest image a drive holds: the library's bound (Uploader::kApplicationRegionBytes).
uint32_t applicationRegionBytes();

struct Image {
    // The bytes to write from the start of the application region. The built-in image
    // is copied here too, so that every image is written and described the same way.
    qorvex::FirmwareImage firmware;
    std::string file;  // empty: the built-in image

    const unsigned char* data() const { return firmware.bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(firmware.bytes.size()); }
    uint32_t pages() const;
    // "the built-in image (87792 bytes, 43 pages)", "image.bin (… bytes, … pages)", or
    // for a HEX or ELF file "image.elf (ELF, … bytes, … pages)".
    std::string describe() const;
};

// Reads the file at `path` through the stop-aware reader (a FIFO's wait ends on a stop
// request) and then the library's image reader. Throws Failure (usage) when the file
// cannot be read or is no usable image, naming the path; Interrupted on a stop request.
qorvex::FirmwareImage readImageFile(const std::string& path, const StopCheck& stopped);

// The built-in image when `path` is empty, else the file's. Throws as readImageFile, and
// Failure (usage) when the image does not fit the application region or, unless
// `force`, fails the vector-table check (the message names --force). The built-in image
// is the tool's own and is not checked: it is a placeholder that the simulator and the
// drive's bootloader take as it is.
Image loadImage(const std::string& path, const StopCheck& stopped, bool force);

// "0x08005000".
std::string addressText(uint32_t value);

}  // namespace tornelctl
