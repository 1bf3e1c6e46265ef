#include <array>

#include <qorvex/upload/uploader.hpp>

namespace qorvex {
namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
        }
        table[i] = c;
    }
    return table;
}

}  // namespace

// The upload's own copy; the link CRC of the UART and SPI transports keeps another.
constexpr std::array<uint32_t, 256> crc_table = makeTable();
static_assert(crc_table[1] == 0x04C11DB7 && crc_table[2] == 0x09823B6E &&
                  crc_table[255] == 0xB1F740B4,
              "CRC-32/MPEG-2 table");

uint32_t CalcCRC(const unsigned char* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        crc = (crc << 8) ^ crc_table[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

}  // namespace qorvex
