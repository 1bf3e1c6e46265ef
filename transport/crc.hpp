#pragma once
// The CRC-32/MPEG-2 trailer of UART and SPI frames: polynomial 0x04C11DB7, initial
// value 0xFFFFFFFF, no reflection, no final XOR. The trailer travels behind the frame,
// least significant byte first.

#include <cstdint>

class Crc {
public:
    // Bytes of the trailer; a frame buffer needs this much room behind the frame.
    static constexpr int kTrailerSize = 4;

    // CRC of the first `length` bytes; 0xFFFFFFFF for an empty buffer.
    uint32_t calcCrc(char* buffer, unsigned int length);
    // Writes the CRC of the frame into buffer[length ..] and returns
    // length + kTrailerSize. The buffer must have room for the trailer.
    unsigned int addCrcToBuf(char* buffer, unsigned int length);
    // True when the last kTrailerSize of `length` bytes are the trailer of the bytes
    // before them; always false for kTrailerSize bytes or fewer.
    bool checkCrcBuf(char* buffer, unsigned int length);
};
