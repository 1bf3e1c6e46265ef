// tornelctl image describes a HEX, an ELF and a raw file without an adapter: the format,
// the address range, the pages with the CRCs the uploader sends, the entry point and
// stack pointer, whether it fits and passes the vector-table check, as text and as JSON;
// a file that is no image is a usage error.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <qorvex/upload/uploader.hpp>

#include "support/ctl_process.hpp"
#include "support/firmware_files.hpp"

namespace {

using ctltest::has;
using ctltest::Result;
using fwfiles::Bytes;
using nlohmann::json;

// Page size and start address come from the uploader itself, so the expected addresses and CRCs
// follow it.
constexpr uint32_t kStart = qorvex::Uploader::kStartAddress;
constexpr std::size_t kPage = qorvex::Uploader::kPageSize;

// The ofstream is a temporary that closes at the end of its statement, so the file is complete
// before the tool reads it.
std::string write(const ctltest::TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The vector table puts stack pointer 0x20020000 and reset address 0x08005101 first, and filler
// bytes i * 13 + 5 follow from the table's end; a size below the table's length leaves the table
// unchanged.
Bytes binary(std::size_t size) {
    Bytes bytes = fwfiles::vectors(0x20020000, 0x08005101);
    for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<uint8_t>(i * 13 + 5));
    return bytes;
}

// Eight uppercase hex digits, zero-padded, with a 0x prefix, as the tool prints addresses and
// CRCs.
std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// CalcCRC of page `index` as the uploader sends it: the last one padded with zeros.
uint32_t pageCrc(const Bytes& image, std::size_t index) {
    // For a 5000-byte image, page 2 covers bytes 4096 to 4999 (904 bytes), and the resize then
    // pads it with zeros to 2048 bytes before the CRC.
    Bytes page(image.begin() + static_cast<std::ptrdiff_t>(index * kPage),
               image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), (index + 1) * kPage)));
    page.resize(kPage, 0);
    return qorvex::CalcCRC(page.data(), static_cast<uint32_t>(page.size()));
}

TEST(CtlImage, DescribesHexElfAndRawFilesAsTextAndJson) {
    ctltest::TempDir dir;
    const Bytes image = binary(5000);
    fwfiles::ElfFile elf;  // its entry point: 0x08005145
    elf.segments.push_back({1, kStart, kStart, image, 0});
    // The bytes i * 7 + 1 give a first word that is no stack pointer, so the vector-table check
    // fails; read little-endian, the second word is 0x1D, 0x24, 0x2B, 0x32, which is the expected
    // reset address 0x322B241D.
    Bytes random(3000);
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 7 + 1);
    struct Case {
        std::string file, format, entry;
        Bytes bytes;
        bool vectorsOk;
    };
    const std::vector<Case> cases = {
        {write(dir, "fw.hex", [&] {
             const std::string text = fwfiles::hexFile(kStart, image);
             return Bytes(text.begin(), text.end());
         }()),
         "Intel HEX", "0x08005101 (reset address)", image, true},
        {write(dir, "fw.elf", elf.build()), "ELF", "0x08005145 (the file's)", image, true},
        {write(dir, "random.bin", random), "raw binary", "0x322B241D (reset address)", random, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // For 5000 bytes, the last address is 0x08005000 + 4999 = 0x08006387 and the pages come to
        // 3; for 3000 bytes, the last address is 0x08005BB7 and the pages come to 2.
        const uint32_t last = kStart + static_cast<uint32_t>(c.bytes.size() - 1);
        const std::size_t pages = (c.bytes.size() + kPage - 1) / kPage;
        const Result text = ctltest::runTool({"image", c.file});
        EXPECT_RUN(text, 0);
        EXPECT_TRUE(has(text.out, c.file + ": " + c.format + ", 0x08005000 to " + hex8(last) + "\n"))
            << text.out;
        EXPECT_TRUE(has(text.out, "  bytes          " + std::to_string(c.bytes.size()) + " (" +
                                      std::to_string(pages) + " pages of 2048)\n"))
            << text.out;
        // This CRC covers the image unpadded, unlike the padded per-page CRCs checked below.
        EXPECT_TRUE(has(text.out, "  CRC-32/MPEG-2  " +
                                      hex8(qorvex::CalcCRC(c.bytes.data(),
                                                           static_cast<uint32_t>(c.bytes.size()))) +
                                      "\n"))
            << text.out;
        EXPECT_TRUE(has(text.out, "  entry point    " + c.entry + "\n")) << text.out;
        EXPECT_TRUE(has(text.out, "  fits           yes (at most 110592 bytes)\n")) << text.out;
        EXPECT_EQ(has(text.out, "  vector table   ok\n"), c.vectorsOk) << text.out;
        EXPECT_EQ(has(text.out, "(flash needs --force)\n"), !c.vectorsOk) << text.out;
        for (std::size_t i = 0; i < pages; ++i) {
            char line[64];
            // Each page line is its one-based number, left-aligned in six columns, then its
            // address and its CRC.
            std::snprintf(line, sizeof line, "  %-6zu%s  %s\n", i + 1,
                          hex8(kStart + static_cast<uint32_t>(i * kPage)).c_str(),
                          hex8(pageCrc(c.bytes, i)).c_str());
            EXPECT_TRUE(has(text.out, line)) << line << text.out;
        }

        const Result r = ctltest::runTool({"--json", "image", c.file});
        EXPECT_RUN(r, 0);
        // json::parse throws if standard output holds anything besides one document.
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc["command"], "image");
        EXPECT_EQ(doc["format"], c.format);
        EXPECT_EQ(doc["first_address"], kStart);
        EXPECT_EQ(doc["last_address"], last);
        EXPECT_EQ(doc["bytes"], c.bytes.size());
        EXPECT_EQ(doc["fits"], true);
        EXPECT_EQ(doc["vector_table"]["ok"], c.vectorsOk);
        EXPECT_EQ(doc["vector_table"]["problem"].is_string(), !c.vectorsOk);
        ASSERT_EQ(doc["pages"].size(), pages);
        for (std::size_t i = 0; i < pages; ++i) {
            EXPECT_EQ(doc["pages"][i]["address"], kStart + i * kPage);
            EXPECT_EQ(doc["pages"][i]["crc"], pageCrc(c.bytes, i));
        }
    }
    // The ELF file's entry point is its own; the HEX file has none, so the reset address.
    const json elfDoc = json::parse(ctltest::runTool({"--json", "image", cases[1].file}).out);
    EXPECT_EQ(elfDoc["entry_point"], 0x08005145u);
    EXPECT_EQ(elfDoc["entry_point_source"], "file");
    EXPECT_EQ(elfDoc["stack_pointer"], 0x20020000u);
    const json hexDoc = json::parse(ctltest::runTool({"--json", "image", cases[0].file}).out);
    EXPECT_EQ(hexDoc["entry_point"], 0x08005101u);
    EXPECT_EQ(hexDoc["entry_point_source"], "vector table");
}

TEST(CtlImage, AFileThatIsNoImageIsAUsageError) {
    ctltest::TempDir dir;
    struct Case {
        std::string file, message;
    };
    // 'Z' is no hex digit, so the record cannot be parsed.
    const std::string bad = write(dir, "bad.hex", Bytes{':', '0', '0', 'Z', '\n'});
    const std::vector<Case> cases = {
        {bad, "image " + bad + ": "},
        {dir.file("missing.hex"), "cannot read image " + dir.file("missing.hex")},
        {write(dir, "empty.bin", {}), "is empty: there is nothing to write"},
    };
    for (const Case& c : cases) {
        const Result r = ctltest::runTool({"image", c.file});
        EXPECT_RUN(r, 2);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        // Even a refused file yields a JSON document on standard output, with ok set to false and
        // status 2.
        const Result j = ctltest::runTool({"--json", "image", c.file});
        EXPECT_RUN(j, 2);
        EXPECT_EQ(json::parse(j.out)["ok"], false);
    }
    // An empty path gets its own message, distinct from the unreadable-file cases.
    const Result r = ctltest::runTool({"image", ""});
    EXPECT_RUN(r, 2);
    EXPECT_TRUE(has(r.err, "FILE: the path is empty")) << r.err;
}

}  // namespace
