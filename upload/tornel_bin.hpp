#pragma once
// The drive firmware image built into the program. Its bytes come from the file named
// by the CMake option QORVEX_FIRMWARE_IMAGE; the source defining them is generated.

#include <cstdint>

extern const unsigned char tornel_bin[];
extern const uint32_t tornel_bin_len;
