#include <qorvex/upload/uploader.hpp>

#include "transport/crc32.hpp"

namespace qorvex {

// The bootloader checks each page with the same sum as the link trailer.
uint32_t CalcCRC(const unsigned char* data, uint32_t length) { return crc32Mpeg2(data, length); }

}  // namespace qorvex
