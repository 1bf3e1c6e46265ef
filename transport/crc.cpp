/*
 * Builds a 256-entry lookup table at compile time and uses it for a byte-at-a-time,
 * most-significant-bit-first CRC. The Crc class wraps that one sum. addCrcToBuf appends it as a
 * trailer with the low byte first, and checkCrcBuf reads the trailer back in the same order and
 * compares it with a fresh sum of the body.
 */
#include <qorvex/transport/crc.hpp>

#include <array>

#include "transport/crc32.hpp"

namespace qorvex {
namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

// Entry i is i << 24 shifted through the polynomial eight times, MSB first.
constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ kPolynomial : reg << 1;
        table[i] = reg;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = makeTable();
static_assert(crc_table[0] == 0 && crc_table[1] == 0x04C11DB7u && crc_table[2] == 0x09823B6Eu &&
                  crc_table[255] == 0xB1F740B4u,
              "CRC-32/MPEG-2 table");

}  // namespace

uint32_t crc32Mpeg2(const uint8_t* data, std::size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    // Each step XORs the data byte into the register's top eight bits, and one table lookup stands
    // in for eight single-bit shifts.
    for (std::size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ crc_table[((crc >> 24) ^ data[i]) & 0xFFu];
    return crc;
}

}  // namespace qorvex

namespace {
constexpr unsigned int kTrailer = Crc::kTrailerSize;
}  // namespace

uint32_t Crc::calcCrc(char* buffer, unsigned int length) {
    return qorvex::crc32Mpeg2(reinterpret_cast<const uint8_t*>(buffer), length);
}

// Example: for a 6-byte frame the CRC goes into buffer[6..9], its low byte in buffer[6], and the
// call returns 10.
unsigned int Crc::addCrcToBuf(char* buffer, unsigned int length) {
    const uint32_t c = calcCrc(buffer, length);
    for (unsigned int i = 0; i < kTrailer; ++i)
        buffer[length + i] = static_cast<char>((c >> (8 * i)) & 0xFFu);
    return length + kTrailer;
}

bool Crc::checkCrcBuf(char* buffer, unsigned int length) {
    // With four bytes or fewer there is no body to check, so such a buffer is never accepted.
    if (length <= kTrailer) return false;
    const unsigned int body = length - kTrailer;
    uint32_t stored = 0;
    // Rebuilds the stored value low byte first, the same order addCrcToBuf writes it.
    for (unsigned int i = 0; i < kTrailer; ++i)
        stored |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[body + i])) << (8 * i);
    return stored == calcCrc(buffer, body);
}
