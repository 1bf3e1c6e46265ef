// The page CRC (CRC-32/MPEG-2).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <qorvex/upload/uploader.hpp>

namespace {

// Passes the string's bytes without the terminator. The length is cast to uint32_t, which holds
// for the short strings used here.
uint32_t crcOf(const std::string& text) {
    return qorvex::CalcCRC(reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<uint32_t>(text.size()));
}

TEST(CalcCRC, PublishedCheckValues) {
    struct Row {
        const char* input;
        uint32_t crc;
    };
    // Each row pairs an input with its expected CRC. The empty string yields 0xFFFFFFFF, the start
    // value with nothing folded in, which shows that the result is not inverted at the end.
    const Row rows[] = {
        {"123456789", 0x0376E6E7},
        {"abc", 0x9B73448C},
        {"", 0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        // The streamed text names the failing row, since the loop would otherwise report only the
        // two values.
        EXPECT_EQ(crcOf(row.input), row.crc) << "input \"" << row.input << "\"";
    }
}

TEST(CalcCRC, NullDataWithZeroLengthIsTheInitialValue) {
    // A null pointer with zero length must behave like the empty string above and return the
    // untouched start value.
    EXPECT_EQ(qorvex::CalcCRC(nullptr, 0), 0xFFFFFFFFu);
}

// With one input byte b the result is (0xFFFFFFFF << 8) ^ table[0xFF ^ b], so the
// table entries show through the public function.
TEST(CalcCRC, TableEntriesOfTheMsbFirstPolynomial) {
    struct Row {
        unsigned index;
        uint32_t entry;
    };
    const Row rows[] = {{0, 0x00000000}, {1, 0x04C11DB7}, {2, 0x09823B6E}, {255, 0xB1F740B4}};
    for (const Row& row : rows) {
        // Worked case: for index 1 the byte is 0xFE. The register's top byte 0xFF XOR 0xFE selects
        // entry 1, and the register shifted left by 8 leaves 0xFFFFFF00 to be XORed with it.
        const unsigned char byte = static_cast<unsigned char>(0xFF ^ row.index);
        // XOR with 0xFFFFFF00 cancels the shifted start value and leaves the bare table entry.
        // Entry 1 is the polynomial 0x04C11DB7 itself, and entry 2 is that value shifted left by
        // one.
        EXPECT_EQ(qorvex::CalcCRC(&byte, 1) ^ 0xFFFFFF00u, row.entry) << "entry " << row.index;
    }
}

TEST(CalcCRC, TrailingZerosOfAPaddedPageChangeTheCrc) {
    // A 2048-byte page holding 9 data bytes and zero padding, the shape of a short last page.
    std::vector<unsigned char> page(2048, 0);
    std::memcpy(page.data(), "page data", 9);
    const uint32_t shortCrc = qorvex::CalcCRC(page.data(), 9);
    const uint32_t fullCrc = qorvex::CalcCRC(page.data(), 2048);
    // The register starts nonzero, so the padding zeros are folded into the result. A CRC over the
    // data length alone would differ from one over the whole padded page.
    EXPECT_NE(shortCrc, fullCrc);
}

TEST(CalcCRC, EveryBytePositionCounts) {
    const std::string base = "abcdefgh";
    const uint32_t reference = crcOf(base);
    for (size_t i = 0; i < base.size(); ++i) {
        std::string changed = base;
        // Flips the low bit of one byte at a time. A single-bit change anywhere must change the
        // CRC.
        changed[i] ^= 0x01;
        EXPECT_NE(crcOf(changed), reference) << "bit flip at " << i;
    }
}

}  // namespace
