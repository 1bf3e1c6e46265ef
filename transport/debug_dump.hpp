#pragma once
// The diagnostic dump of a frame that the UART and SPI transports offer.

namespace qorvex {

// Prints "Got <n>bytes.", the buffer as text up to its first zero byte (never past
// `length`), every byte as 0x<hex>, and a rule of 55 '#'. Nothing for length <= 0.
void printDebugDump(const char* buffer, int length);

}  // namespace qorvex
