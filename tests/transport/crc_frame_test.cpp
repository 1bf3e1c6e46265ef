// The CRC-32/MPEG-2 trailer against known values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <qorvex/transport/crc.hpp>

namespace {

using Bytes = std::vector<unsigned char>;

// Bit-by-bit reference, independent of the table.
uint32_t slowCrc(const Bytes& data) {
    // Same parameters as the table-driven code: start from all ones, feed bits most significant
    // first, no final inversion.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        // Each byte enters the top eight bits because the register shifts left, most significant
        // bit first.
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// trailer is the four bytes addCrcToBuf writes after the data: the CRC least significant byte
// first, e.g. 0x0376E6E7 becomes E7 E6 76 03.
struct Row {
    const char* name;
    Bytes data;
    uint32_t crc;
    Bytes trailer;
};

const Row kRows[] = {
    {"check string", Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x0376E6E7u,
     Bytes{0xE7, 0xE6, 0x76, 0x03}},
    {"empty", Bytes{}, 0xFFFFFFFFu, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
    {"reset frame", Bytes{0x09, 0x00}, 0x58E6E6F3u, Bytes{0xF3, 0xE6, 0xE6, 0x58}},
};

TEST(Crc, KnownValuesAndTheirTrailers) {
    Crc crc;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        std::vector<char> buf(row.data.begin(), row.data.end());
        // The four extra bytes start as 0x5A filler, so the trailer check proves each of them was
        // overwritten.
        buf.resize(row.data.size() + 4, 0x5A);
        const auto n = static_cast<unsigned int>(row.data.size());
        EXPECT_EQ(crc.calcCrc(buf.data(), n), row.crc);
        EXPECT_EQ(crc.addCrcToBuf(buf.data(), n), n + 4);
        EXPECT_EQ(Bytes(buf.begin() + n, buf.end()), row.trailer);
        // Writing the trailer must leave the data bytes in front of it unchanged.
        EXPECT_TRUE(
            std::equal(row.data.begin(), row.data.end(), buf.begin(),
                       [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
    }
}

TEST(Crc, TableMatchesTheBitwiseDefinitionForEveryByteAndHighBytes) {
    Crc crc;
    Bytes data;
    // i * 7 + 0x80 wraps modulo 256, so most bytes have their high bit set and a signed char would
    // read them as negative.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<unsigned char>(i * 7 + 0x80));
    for (size_t n : {size_t{1}, size_t{2}, size_t{17}, data.size()}) {
        Bytes part(data.begin(), data.begin() + static_cast<long>(n));
        std::vector<char> buf(part.begin(), part.end());
        EXPECT_EQ(crc.calcCrc(buf.data(), static_cast<unsigned int>(n)), slowCrc(part)) << n;
    }
    for (int b = 0; b < 256; ++b) {
        // Values 128 to 255 become negative chars here, so the table lookup must not sign-extend.
        char one = static_cast<char>(b);
        EXPECT_EQ(crc.calcCrc(&one, 1), slowCrc(Bytes{static_cast<unsigned char>(b)})) << b;
    }
}

TEST(Crc, CheckAcceptsTheTrailerAndRejectsAnySingleBitFlip) {
    Crc crc;
    char buf[13] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(crc.addCrcToBuf(buf, 9), 13u);
    EXPECT_TRUE(crc.checkCrcBuf(buf, 13));
    for (int bit = 0; bit < 13 * 8; ++bit) {
        // Flips one bit, checks, then flips it back, so each pass tests a single flip across both
        // data and trailer bits.
        buf[bit / 8] = static_cast<char>(buf[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(crc.checkCrcBuf(buf, 13)) << "bit " << bit;
        buf[bit / 8] = static_cast<char>(buf[bit / 8] ^ (1 << (bit % 8)));
    }
    EXPECT_TRUE(crc.checkCrcBuf(buf, 13));
}

TEST(Crc, ShortOrZeroBuffersNeverPass) {
    Crc crc;
    char empty[4] = {'\xff', '\xff', '\xff', '\xff'};  // the trailer of an empty frame
    // Up to four bytes can hold nothing but a trailer, so every length from 0 to 4 must fail.
    for (unsigned int n = 0; n <= 4; ++n) EXPECT_FALSE(crc.checkCrcBuf(empty, n)) << n;
    EXPECT_FALSE(crc.checkCrcBuf(nullptr, 0));  // does not touch the buffer
    char zeros[32] = {};
    for (unsigned int n = 5; n <= sizeof zeros; ++n) EXPECT_FALSE(crc.checkCrcBuf(zeros, n)) << n;
}

}  // namespace
