#include <qorvex/transport/crc.hpp>

#include <array>

namespace {

// Entry i is i << 24 shifted through the polynomial eight times, MSB first.
constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
        table[i] = reg;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = makeTable();
static_assert(crc_table[0] == 0 && crc_table[1] == 0x04C11DB7u, "CRC table");

}  // namespace

uint32_t Crc::calcCrc(char* buffer, unsigned int length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned int i = 0; i < length; ++i) {
        const auto b = static_cast<uint8_t>(buffer[i]);
        crc = crc_table[((crc >> 24) ^ b) & 0xFFu] ^ (crc << 8);
    }
    return crc;
}

unsigned int Crc::addCrcToBuf(char* buffer, unsigned int length) {
    const uint32_t c = calcCrc(buffer, length);
    for (unsigned int i = 0; i < 4; ++i) buffer[length + i] = static_cast<char>((c >> (8 * i)) & 0xFFu);
    return length + 4;
}

bool Crc::checkCrcBuf(char* buffer, unsigned int length) {
    if (length <= 4) return false;
    const uint32_t c = calcCrc(buffer, length - 4);
    uint32_t stored = 0;
    for (unsigned int i = 0; i < 4; ++i)
        stored |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[length - 4 + i])) << (8 * i);
    return stored == c;
}
