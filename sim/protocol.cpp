// Small pure pieces of the simulator's protocol: register sizes, the CRC, versions,
// bootloader steps and CAN-FD bus time.

#include <array>
#include <cstdio>
#include <cstdlib>

#include "sim/protocol.hpp"

namespace ksim {

// Byte width of a register's value, or 0 for an id it does not know. U32 and F are both 4 bytes;
// the names only separate integers from floats. The explicit cases are tried before the ranges
// below.
uint16_t registerSize(uint16_t id) {
    constexpr uint8_t U8 = 1, U16 = 2, U32 = 4, F = 4;
    switch (id) {
        case 0x001:
        case 0x002: return U32;
        case 0x003: return U16;
        case 0x004: return U8;
        case 0x010: return 24;
        case 0x011: return U32;
        case 0x012:
        case 0x013:
        case 0x014:
        case 0x015:
        case 0x016:
        case 0x017: return F;
        case 0x018: return U16;
        case 0x019:
        case 0x01A:
        case 0x01B:
        case 0x01C: return F;
        case 0x01D: return U16;
        case 0x01E:
        case 0x01F:
        case 0x020: return U8;
        case 0x021: return F;
        case 0x022: return U32;
        case 0x023:
        case 0x024: return F;
        case 0x025:
        case 0x026: return U8;
        case 0x030:
        case 0x031:
        case 0x032:
        case 0x034: return F;
        case 0x040:
        case 0x041:
        case 0x042:
        case 0x044: return F;
        case 0x050:
        case 0x051: return F;
        case 0x062:
        case 0x063:
        case 0x064: return F;
        case 0x140:
        case 0x141: return U8;
        case 0x142: return U16;
        case 0x150:
        case 0x151:
        case 0x152: return F;
        case 0x160: return U8;
        case 0x161: return U16;
        case 0x600: return U8;
        case 0x700: return F;
        case 0x800: return U32;
        case 0x801: return 8;
        case 0x802: return U32;
        case 0x803:
        case 0x804: return U8;
        case 0x805: return U16;
        case 0x806:
        case 0x807: return F;
        case 0x808: return U8;
        case 0x810: return U32;
        case 0xEF00: return U32;
        case 0xEF01: return F;
        default: break;
    }
    // 0x086 falls outside both the cases and this range, so it yields 0.
    if (id >= 0x080 && id <= 0x08D && id != 0x086) return U8;
    if (id >= 0x100 && id <= 0x105) return F;
    if (id >= 0x110 && id <= 0x115) return F;
    if (id >= 0x120 && id <= 0x125) return F;
    if (id >= 0x809 && id <= 0x80E) return U32;
    return 0;
}

namespace {
// Builds, at compile time, an MSB-first table for polynomial 0x04C11DB7. Entry i is byte i placed
// in the top byte, after eight shift-and-divide steps.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();
}  // namespace

// Uses the usual CRC-32/MPEG-2 settings: initial value 0xFFFFFFFF, no bit reflection and no final
// XOR. Empty input returns 0xFFFFFFFF.
uint32_t crc32Mpeg2(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// Packs major into the top byte and tag into the lowest. For example, 2.4.0 with tag 'r' becomes
// 0x02040072, so comparing values orders versions major first.
uint32_t Version::value() const {
    return uint32_t(tag) | uint32_t(revision) << 8 | uint32_t(minor) << 16 | uint32_t(major) << 24;
}

std::string Version::text() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
    // Tag 'r' or 'R' is left out of the text, so "2.4.0" round-trips through parseVersion. Any
    // other tag is appended, as in "2.4.0.a".
    if (tag != 'r' && tag != 'R') s += std::string(".") + char(tag);
    return s;
}

Version makeVersion(uint8_t major, uint8_t minor, uint8_t revision, char tag) {
    // The braced list runs tag first, the reverse of the argument order, matching the byte order
    // of value().
    return Version{uint8_t(tag), revision, minor, major};
}

// Each of the three parts must start with a digit, since strtoul itself would skip blanks and take
// a sign. Each part must be at most 255; an overlong number saturates and fails that test. An
// optional tag is exactly one character after a dot. "2.4", "2.4.0." and "2.4.0.ab" fail, and
// "2.4.0.r" equals "2.4.0".
std::optional<Version> parseVersion(const std::string& text) {
    unsigned part[3];
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
        char* end = nullptr;
        unsigned long v = std::strtoul(text.c_str() + pos, &end, 10);
        if (v > 255) return std::nullopt;
        part[i] = unsigned(v);
        pos = size_t(end - text.c_str());
        if (i < 2) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
    }
    char tag = 'r';
    if (pos < text.size()) {
        if (text[pos] != '.' || pos + 2 != text.size()) return std::nullopt;
        tag = text[pos + 1];
    }
    return makeVersion(uint8_t(part[0]), uint8_t(part[1]), uint8_t(part[2]), tag);
}

BootStep classifyBootStep(const uint8_t* data, size_t length) {
    // Every 64-byte frame counts as page data, whatever it holds.
    if (length == 64) return BootStep::Data;
    if (length == 2 && data[0] == 0x13 && data[1] == 0x00) return BootStep::Reset;
    if (length == 5) {
        switch (data[0]) {
            case 0xA1: return BootStep::Init;
            case 0xA2: return BootStep::PageProg;
            case 0xA3: return BootStep::Boot;
            case 0xA4: return BootStep::Write;
            default: break;
        }
    }
    return BootStep::Other;
}

namespace {
// Counts stuff bits over `bits` (true = recessive 1) with the classic rule: after five
// equal bits one opposite bit is inserted, which itself starts a new run.
unsigned countStuffBits(const std::vector<bool>& bits) {
    // After a stuff bit, `last` flips to the stuffed value and `run` restarts at 1, so a following
    // real bit equal to the stuff bit extends that run. For example, six zeros give one stuff bit
    // after the fifth; the sixth zero differs from the stuffed 1 and starts a new run.
    unsigned stuffed = 0, run = 0;
    bool last = false;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (i == 0 || bits[i] != last) {
            last = bits[i];
            run = 1;
        } else if (++run == 5) {
            ++stuffed;
            last = !last;  // the stuff bit
            run = 1;
        }
    }
    return stuffed;
}

void pushBits(std::vector<bool>& bits, uint32_t value, int count) {
    // Most significant bit first, as the bits go on the bus.
    for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1u);
}
}  // namespace

// Returns the frame's duration in microseconds: arbitration bits at 1 Mbit/s, data-phase bits at
// `dataRateMbps`. The DLC is the smallest payload size of at least `dataLength`, so 10 bytes give
// DLC 9 and 12 sent bytes. More than 64 bytes gives DLC 15, and only the first 64 count.
double canFdFrameMicros(uint16_t canId, const uint8_t* data, size_t dataLength, int dataRateMbps) {
    static const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    unsigned dlc = 15;
    for (unsigned i = 0; i < 16; ++i)
        if (sizes[i] >= dataLength) {
            dlc = i;
            break;
        }
    size_t padded = sizes[dlc];

    // Arbitration phase (nominal rate): SOF, 11-bit id, RRS, IDE, FDF, res, BRS.
    std::vector<bool> arb;
    arb.push_back(false);
    pushBits(arb, canId & 0x7FF, 11);
    arb.push_back(false);  // RRS
    arb.push_back(false);  // IDE
    arb.push_back(true);   // FDF
    arb.push_back(false);  // res
    arb.push_back(true);   // BRS
    // Data phase: ESI, DLC, data, then the CRC field with its fixed stuff bits.
    std::vector<bool> dat;
    dat.push_back(false);  // ESI
    pushBits(dat, dlc, 4);
    // Padding bytes past `dataLength` count as zeros.
    for (size_t i = 0; i < padded; ++i) pushBits(dat, i < dataLength ? data[i] : 0, 8);
    std::vector<bool> all = arb;
    all.insert(all.end(), dat.begin(), dat.end());
    unsigned stuff = countStuffBits(all);
    // Share the dynamic stuff bits between the phases by their lengths.
    double arbStuff = double(stuff) * double(arb.size()) / double(all.size());
    double datStuff = double(stuff) - arbStuff;

    // CRC-17 for payloads up to 16 bytes, CRC-21 above. The fixed stuff bits, one per four bits of
    // stuff count and CRC, add 5.25 or 6.25.
    unsigned crcBits = padded <= 16 ? 17 : 21;
    double dataBits = double(dat.size()) + datStuff + 4 /* stuff count */ + crcBits +
                      (crcBits + 4) / 4.0 + 1 /* CRC delimiter */;
    double nominalBits = double(arb.size()) + arbStuff + 1 /* ACK */ + 1 /* ACK delimiter */ +
                         7 /* EOF */ + 3 /* IFS */;
    // A rate of zero or below is treated as 1 Mbit/s.
    int rate = dataRateMbps > 0 ? dataRateMbps : 1;
    return nominalBits / 1.0 + dataBits / double(rate);
}

}  // namespace ksim
