// The adapter's command frames as pure byte codecs: requests and answers as hex
// strings, with the acceptance rules at their edges. Kestrix's own use of them over a
// link is in kestrix_frames_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/adapter_frames.hpp"
#include "driver/bytes.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads whitespace-separated hex tokens and keeps the low eight bits of each. Extraction stops at
// the first token that is not hex, and an empty string gives no bytes.
Bytes bytesOf(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    unsigned value = 0;
    while (in >> std::hex >> value) out.push_back(static_cast<uint8_t>(value));
    return out;
}

// Writes lowercase two-digit pairs joined by single spaces, the spelling the tables use, so {0x78,
// 0x56} becomes "78 56".
std::string hexOf(const uint8_t* bytes, std::size_t n) {
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        if (i > 0) out += ' ';
        out += two;
    }
    return out;
}

std::string hexOf(const Bytes& bytes) { return hexOf(bytes.data(), bytes.size()); }

// n bytes counting up from `first`, as hex.
std::string counting(int n, int first = 1) {
    // Values wrap at 256. counting(64) is 01 through 40, and counting(64, 0x40) is 40 through 7f.
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i));
    return hexOf(b);
}

// A receive buffer as the transports leave it: the answer, then zeros.
Bytes rxBuffer(const std::string& hex) {
    Bytes b = bytesOf(hex);
    // Padding with zeros to 256 bytes means a decoder that reads past `received` sees zeros rather
    // than leftover memory. The rows rely on this to show that such bytes are ignored or read as
    // 0.
    b.resize(256, 0);
    return b;
}

// Output buffers are filled with this byte, so any byte still holding it after an encode was not
// written.
constexpr uint8_t kUntouched = 0xee;

// ---- little-endian fields --------------------------------------------------------

TEST(LittleEndian, FieldsTable) {
    struct Row {
        uint32_t value;
        const char* le32;
    } rows[] = {
        {0x00000000u, "00 00 00 00"}, {0x000007d0u, "d0 07 00 00"}, {0x12345678u, "78 56 34 12"},
        {0xffffffffu, "ff ff ff ff"}, {0x80000001u, "01 00 00 80"}, {0x08000000u, "00 00 00 08"},
    };
    for (const Row& row : rows) {
        uint8_t out[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        qorvex::putLe32(out, row.value);
        EXPECT_EQ(hexOf(out, 4), row.le32) << std::hex << row.value;
        EXPECT_EQ(qorvex::getLe32(out), row.value) << row.le32;

        // The low 16 bits encode as the first two bytes of the 32-bit form, hence the
        // five-character prefix: 0x12345678 gives 0x5678, "78 56".
        const auto low = static_cast<uint16_t>(row.value);
        uint8_t out16[3] = {kUntouched, kUntouched, kUntouched};
        qorvex::putLe16(out16, low);
        EXPECT_EQ(hexOf(out16, 2), std::string(row.le32).substr(0, 5)) << row.le32;
        EXPECT_EQ(out16[2], kUntouched) << "a 16-bit field writes two bytes";
        EXPECT_EQ(qorvex::getLe16(out16), low) << row.le32;
    }
}

TEST(LittleEndian, UsableInConstantExpressions) {
    constexpr uint8_t bytes[4] = {0x72, 0x04, 0x05, 0x03};
    // These compile only if getLe32 and getLe16 are constexpr. 72 04 05 03 read little-endian is
    // 0x03050472.
    static_assert(qorvex::getLe32(bytes) == 0x03050472u, "read at compile time");
    static_assert(qorvex::getLe16(bytes + 2) == 0x0305, "read at compile time");
    // A version's number is read at run time: a constant expression may not switch a
    // union to its other member under every compiler.
    EXPECT_EQ(qorvex::makeVersion('r', 4, 5, 3).i, 0x03050472u);  // tag lowest, major highest
    // 'd' is 0x64 in ASCII and fills the low byte; 0, 2, 2 fill the next three bytes in argument
    // order, giving 0x02020064.
    EXPECT_EQ(qorvex::makeVersion('d', 0, 2, 2).i, 0x02020064u);
}

// ---- plain command requests and answers ------------------------------------------

TEST(BusRequest, LayoutTable) {
    // The length counts the id byte, so a frame is the id plus length - 1 payload bytes,
    // zero-filled without a payload (06 with length 2 gives 06 00). Lengths 0 and 129 are refused.
    struct Row {
        uint8_t id;
        const char* payload;  // nullptr: no payload
        uint32_t length;
        const char* frame;  // nullptr: refused
    } rows[] = {
        {0x06, nullptr, 2, "06 00"},
        {0x09, nullptr, 1, "09"},
        {0x02, "05", 2, "02 05"},
        {0x03, "e8 03", 3, "03 e8 03"},
        // Only length - 1 payload bytes are taken.
        {0x03, "e8 03 aa", 3, "03 e8 03"},
        {0x01, nullptr, 0, nullptr},
        {0x01, nullptr, 129, nullptr},
        {0x01, "aa", 200, nullptr},
    };
    for (const Row& row : rows) {
        const Bytes payload = row.payload ? bytesOf(row.payload) : Bytes{};
        // 160 sentinel bytes leave room behind every accepted length, so both a write past the
        // frame and any write on refusal show up.
        Bytes out(160, kUntouched);
        const bool ok = qorvex::encodeBusRequest(row.id, row.payload ? payload.data() : nullptr,
                                                 row.length, out.data());
        const std::string label = std::to_string(row.id) + "/" + std::to_string(row.length);
        if (row.frame == nullptr) {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(out, Bytes(160, kUntouched)) << label << ": nothing written";
            continue;
        }
        ASSERT_TRUE(ok) << label;
        EXPECT_EQ(hexOf(out.data(), row.length), row.frame) << label;
        EXPECT_EQ(out[row.length], kUntouched) << label << ": nothing past the request";
    }
}

TEST(BusRequest, LongestRequestIsTheIdAndZerosWithoutPayload) {
    // One sentinel byte past kMaxBusFrame checks that the longest request stops at its end.
    Bytes out(qorvex::kMaxBusFrame + 1, kUntouched);
    ASSERT_TRUE(qorvex::encodeBusRequest(0x04, nullptr, qorvex::kMaxBusFrame, out.data()));
    Bytes expected(qorvex::kMaxBusFrame, 0);
    expected[0] = 0x04;
    expected.push_back(kUntouched);
    EXPECT_EQ(out, expected);
}

TEST(BusAnswer, AcceptanceTable) {
    // An accepted answer echoes the command id in byte 0 and carries status 1 in byte 1: 02 00
    // fails on the status, 03 01 and 00 01 on the id.
    struct Row {
        uint8_t id;
        const char* answer;
        bool passes;
    } rows[] = {
        {0x02, "02 01", true},
        {0x09, "09 01 ff ff", true},
        {0x02, "02 00", false},
        {0x02, "02 02", false},
        {0x02, "03 01", false},
        {0x02, "00 01", false},
        {0x02, "00 00", false},
        // The discovery answer has no status byte: a first byte of 1 passes any command.
        {0x01, "01 00", true},
        {0x01, "01 0a", true},
        {0x02, "01 00", true},
        {0x09, "01 ff", true},
        {0x01, "00 01", false},
    };
    for (const Row& row : rows) {
        const Bytes answer = rxBuffer(row.answer);
        EXPECT_EQ(qorvex::busAnswerPasses(row.id, answer.data()), row.passes)
            << int(row.id) << ": " << row.answer;
    }
}

// ---- generic frames --------------------------------------------------------------

TEST(GenericRequest, AdapterWaitTable) {
    // The table fixes the wait as the low byte of timeoutMs - 3 from 3 ms up, and as 3 below that.
    // 500 gives 497, whose low byte is 241; 259 gives 256, whose low byte is 0.
    struct Row {
        int32_t timeoutMs;
        uint8_t wait;
    } rows[] = {
        {500, 241}, {50, 47},   {10, 7},  {3, 0},      {2, 3},      {0, 3},
        {-5, 3},    {258, 255}, {259, 0}, {1000, 229}, {4000, 157},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(qorvex::genericAdapterWait(row.timeoutMs), row.wait) << row.timeoutMs;
    }
}

TEST(GenericRequest, LayoutTable) {
    const std::string full = counting(64);
    // The rows fix the layout as 04, data length, adapter wait, the target as two little-endian
    // bytes, then the data: 0x0190 at 500 ms gives 04 02 f1 90 01 aa bb. Only `length` data bytes
    // are taken. Lengths over 64, negative lengths and a nonzero length without data are refused.
    struct Row {
        uint16_t target;
        const char* data;  // nullptr: no data buffer
        int32_t length;
        int32_t timeoutMs;
        std::string frame;  // empty: refused
    } rows[] = {
        {0x0190, "aa bb", 2, 500, "04 02 f1 90 01 aa bb"},
        {10, "", 0, 50, "04 00 2f 0a 00"},
        {10, nullptr, 0, 50, "04 00 2f 0a 00"},
        {0xffff, "5a", 1, 2, "04 01 03 ff ff 5a"},
        {2000, "01 02 03", 2, 259, "04 02 00 d0 07 01 02"},
        {0x1234, full.c_str(), 64, 100, "04 40 61 34 12 " + full},
        {10, full.c_str(), 65, 100, ""},
        {10, "aa", -1, 100, ""},
        {10, nullptr, 1, 100, ""},
    };
    for (const Row& row : rows) {
        const Bytes data = row.data ? bytesOf(row.data) : Bytes{};
        // 96 bytes exceed the longest frame of five header bytes plus 64 data bytes, so the
        // sentinel after each frame is still inside the buffer.
        Bytes out(96, kUntouched);
        const int32_t length = qorvex::encodeGenericRequest(
            row.target, row.data ? data.data() : nullptr, row.length, row.timeoutMs, out.data());
        const std::string label = std::to_string(row.target) + "/" + std::to_string(row.length);
        if (row.frame.empty()) {
            EXPECT_EQ(length, -1) << label;
            EXPECT_EQ(out, Bytes(96, kUntouched)) << label << ": nothing written";
            continue;
        }
        ASSERT_EQ(length, qorvex::kGenericHeader + row.length) << label;
        EXPECT_EQ(hexOf(out.data(), static_cast<std::size_t>(length)), row.frame) << label;
        EXPECT_EQ(out[static_cast<std::size_t>(length)], kUntouched) << label;
    }
}

TEST(GenericAnswer, DecodeTable) {
    const std::string data64 = counting(64, 0x40);
    // An answer passes when at least 2 bytes were received, byte 0 is 04 and byte 1 is 01. Its
    // data are the received bytes after those two, at most 64: 66 received passes with 64 data
    // bytes, and 67 is refused.
    struct Row {
        std::string buffer;
        int32_t received;
        std::optional<std::string> data;  // empty: refused
    } rows[] = {
        {"04 01", 2, ""},
        {"04 01 de ad", 4, "de ad"},
        // Only the bytes received count, whatever else the buffer holds.
        {"04 01 aa bb cc", 3, "aa"},
        {"04 01 " + data64, 66, data64},
        {"04 01 " + data64 + " ff", 67, std::nullopt},
        {"04 00 de ad", 4, std::nullopt},
        {"04 02 de ad", 4, std::nullopt},
        {"05 01 de ad", 4, std::nullopt},
        {"01 01", 2, std::nullopt},
        {"04", 1, std::nullopt},
        {"04 01", 1, std::nullopt},
        {"", 0, std::nullopt},
        {"04 01", -1, std::nullopt},
    };
    for (const Row& row : rows) {
        const Bytes buffer = rxBuffer(row.buffer);
        const auto answer = qorvex::decodeGenericAnswer(buffer.data(), row.received);
        // Labels keep only the first 20 characters because some buffers hold 64 bytes of hex.
        const std::string label = row.buffer.substr(0, 20) + " /" + std::to_string(row.received);
        if (!row.data) {
            EXPECT_FALSE(answer.has_value()) << label;
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << label;
        // The data are a pointer into the receive buffer at offset 2, not a copy.
        EXPECT_EQ(answer->data, buffer.data() + 2) << label;
        EXPECT_EQ(hexOf(answer->data, static_cast<std::size_t>(answer->size)), *row.data) << label;
    }
}

// ---- rate and version ------------------------------------------------------------

TEST(VersionAnswer, DecodeTable) {
    // The version is bytes 2 to 5 read little-endian: 72 04 05 03 gives 0x03050472, and bytes past
    // the sixth are ignored.
    struct Row {
        const char* buffer;
        int32_t received;
        uint32_t version;
    } rows[] = {
        {"02 01 72 00 03 02", 6, 0x02030072u},
        {"02 01 72 04 05 03", 6, 0x03050472u},
        {"02 01 64 00 02 02 99 99", 8, 0x02020064u},
        // Bytes the answer did not reach count as 0, trailer bytes behind it included.
        {"02 01 72 00 03 02", 5, 0x00030072u},
        {"02 01 72 00 aa bb", 4, 0x00000072u},
        {"02 01 72 00 03 02", 2, 0u},
        {"02 01 72 00 03 02", 0, 0u},
        {"02 01 72 00 03 02", -3, 0u},
    };
    for (const Row& row : rows) {
        const Bytes buffer = rxBuffer(row.buffer);
        EXPECT_EQ(qorvex::decodeVersionAnswer(buffer.data(), row.received).i, row.version)
            << row.buffer << " /" << row.received;
    }
}

// ---- discovery -------------------------------------------------------------------

TEST(PingAnswer, DecodeTable) {
    // Builds the sixteen ids 10 to 25, each as two little-endian bytes after the leading 01, 33
    // bytes in all.
    std::string sixteen = "01";
    std::vector<uint16_t> sixteenIds;
    for (uint16_t id = 10; id < 26; ++id) {
        uint8_t le[2];
        qorvex::putLe16(le, id);
        sixteen += " " + hexOf(le, 2);
        sixteenIds.push_back(id);
    }
    struct Row {
        // Ids are two little-endian bytes each, from byte 1 on, and a slot counts only when both
        // of its bytes were received. So 4 received bytes yield 10 alone, and 32 drop the
        // sixteenth id.
        std::string buffer;
        int32_t received;
        std::vector<uint16_t> ids;
    } rows[] = {
        {"01 0a 00 0b 00 00 00", 7, {10, 11}},
        {"01 0a 00 0b 00", 5, {10, 11}},
        {"01 d0 07 d1 07 00 00", 7, {2000, 2001}},
        {"01 ff ff", 3, {0xffff}},
        // Stops at the first 0 id, and at the first slot the answer did not reach.
        {"01 00 00 0a 00", 5, {}},
        {"01 0a 00 0b 00", 4, {10}},
        {"01 0a 00", 2, {}},
        {"01", 1, {}},
        {"", 0, {}},
        {"01 0a 00", -1, {}},
        // Sixteen slots at most, however long the answer.
        {sixteen, 33, sixteenIds},
        {sixteen + " 1a 00 1b 00", 37, sixteenIds},
        {sixteen, 32, {sixteenIds.begin(), sixteenIds.end() - 1}},
    };
    for (const Row& row : rows) {
        const Bytes buffer = rxBuffer(row.buffer);
        EXPECT_EQ(qorvex::decodePingAnswer(buffer.data(), row.received), row.ids)
            << row.buffer.substr(0, 20) << " /" << row.received;
    }
}

}  // namespace
