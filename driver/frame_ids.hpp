#pragma once
// First payload byte of every CAN-FD frame exchanged with a drive: the motion
// frames of the update loop, the standard response and the register frames.

#include <cstdint>

namespace qorvex {

enum TornelFrameId_E : uint8_t {
    FRAME_POLL = 0x05,
    FRAME_POSITION = 0x10,
    FRAME_VELOCITY = 0x11,
    FRAME_IMPEDANCE = 0x12,
    FRAME_MOTION_TARGETS = 0x14,
    FRAME_WRITE_REGISTER = 0x40,
    FRAME_READ_REGISTER = 0x41,
    FRAME_STD_RESPONSE = 0xA0,
};

}  // namespace qorvex
