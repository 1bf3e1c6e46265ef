// The page CRC (CRC-32/MPEG-2) and the built-in image.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "upload/tornel_bin.hpp"
#include "upload/uploader.hpp"

namespace {

// Wraps CalcCRC for string input; the length comes from size(), so no terminator is read and the
// empty string passes length 0.
uint32_t crcOf(const std::string& text) {
    return qorvex::CalcCRC(reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<uint32_t>(text.size()));
}

TEST(CalcCRC, PublishedCheckValues) {
    struct Row {
        const char* input;
        uint32_t crc;
    };
    // The empty row shows that no bytes leave the register at its initial value, with no final
    // XOR, the same result the null-pointer test below expects.
    const Row rows[] = {
        {"123456789", 0x0376E6E7},
        {"abc", 0x9B73448C},
        {"", 0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(crcOf(row.input), row.crc) << "input \"" << row.input << "\"";
    }
}

TEST(CalcCRC, NullDataWithZeroLengthIsTheInitialValue) {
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
        // Worked example for index 1: the byte sent is 0xFE, so 0xFF ^ 0xFE picks table[1], and
        // the XOR with 0xFFFFFF00 cancels the shifted initial value, leaving 0x04C11DB7.
        const unsigned char byte = static_cast<unsigned char>(0xFF ^ row.index);
        EXPECT_EQ(qorvex::CalcCRC(&byte, 1) ^ 0xFFFFFF00u, row.entry) << "entry " << row.index;
    }
}

TEST(CalcCRC, TrailingZerosOfAPaddedPageChangeTheCrc) {
    // Because the register does not start at zero, zero padding still changes it, so which length
    // the CRC covers matters.
    std::vector<unsigned char> page(2048, 0);
    std::memcpy(page.data(), "page data", 9);
    const uint32_t shortCrc = qorvex::CalcCRC(page.data(), 9);
    const uint32_t fullCrc = qorvex::CalcCRC(page.data(), 2048);
    EXPECT_NE(shortCrc, fullCrc);
}

TEST(CalcCRC, EveryBytePositionCounts) {
    const std::string base = "abcdefgh";
    const uint32_t reference = crcOf(base);
    // Flips the lowest bit of each byte in turn against the unchanged reference.
    for (size_t i = 0; i < base.size(); ++i) {
        std::string changed = base;
        changed[i] ^= 0x01;
        EXPECT_NE(crcOf(changed), reference) << "bit flip at " << i;
    }
}

// The image the build was configured with, read back from the build's cache.
std::string configuredImagePath() {
    // If the cache file cannot be opened, getline fails at once and the empty string is returned.
    std::ifstream cache(std::string(QORVEX_BINARY_DIR) + "/CMakeCache.txt");
    const std::string key = "QORVEX_FIRMWARE_IMAGE:FILEPATH=";
    for (std::string line; std::getline(cache, line);) {
        // Only a line that begins with the key matches, and the first such line wins.
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
    return {};
}

TEST(BuiltInImage, HoldsTheConfiguredFileByteForByte) {
    std::string path = configuredImagePath();
    ASSERT_FALSE(path.empty()) << "QORVEX_FIRMWARE_IMAGE not in the build's cache";
    // A relative path in the cache is resolved against the source directory.
    if (path[0] != '/') path = std::string(QORVEX_SOURCE_DIR) + "/" + path;
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "cannot read " << path;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    // ASSERT ends the test on a length mismatch, so the memcmp below never reads past either
    // buffer.
    ASSERT_EQ(tornel_bin_len, bytes.size());
    EXPECT_EQ(0, std::memcmp(tornel_bin, bytes.data(), bytes.size()));
}

TEST(BuiltInImage, PlaceholderHasTheDriveImageLength) {
    const std::string path = configuredImagePath();
    // Matches on the file name anywhere in the path, so any other image skips this test.
    if (path.find("tornel_placeholder.bin") == std::string::npos) {
        GTEST_SKIP() << "built with another image: " << path;
    }
    EXPECT_EQ(tornel_bin_len, 87792u);
    // 24 is the marker's length without its terminating zero.
    EXPECT_EQ(0, std::memcmp(tornel_bin, "TORNEL PLACEHOLDER IMAGE", 24));
}

}  // namespace
