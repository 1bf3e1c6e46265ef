#pragma once
// The firmware image to write: the library's built-in one or a raw binary file, checked
// before anything is sent.

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/files.hpp"

namespace tornelctl {

// The largest image a drive holds: the library's bound (Uploader::kApplicationRegionBytes).
uint32_t applicationRegionBytes();

struct Image {
    std::vector<unsigned char> bytes;  // a file's contents; empty for the built-in image
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    std::string file;  // empty: the built-in image

    uint32_t pages() const;
    // "the built-in image (87792 bytes, 43 pages)" or "image.bin (… bytes, … pages)".
    std::string describe() const;
};

// The built-in image when `path` is empty, else the file's bytes. Throws Failure (usage)
// when the file cannot be read, is empty, or does not fit the application region, and
// Interrupted when a stop request ends the wait for a FIFO's writer.
Image loadImage(const std::string& path, const StopCheck& stopped);

}  // namespace tornelctl
