// Firmware files are read by content into the bytes written from the application
// region's start, every malformed or misplaced file is refused with the line, program
// header or address range at fault, the vector table is checked, and the summary's
// page CRCs are the ones the uploader sends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qorvex/upload/firmware_image.hpp>
#include <qorvex/upload/uploader.hpp>

#include "support/capture.hpp"
#include "support/fake_bootloader.hpp"
#include "support/fake_bus.hpp"
#include "support/firmware_files.hpp"

namespace {

using qorvex::FirmwareImage;
using qorvex::ImageError;
using qorvex::ImageFormat;
using Bytes = std::vector<unsigned char>;
using Cause = ImageError::Cause;

// Every expected address below is counted from this start; the refusal messages give the
// application region as 0x08005000-0x0801FFFF.
constexpr uint32_t kStart = qorvex::Uploader::kStartAddress;

// Copies each character as one byte, so HEX text built from the record helpers can be handed to
// the readers as input.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Reads the first four bytes as a little-endian word, which is the stack pointer of a vector
// table; the caller must pass at least four bytes, as the vector test does by checking the size
// first.
uint32_t le32(const Bytes& b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

using fwfiles::data;
using fwfiles::ElfFile;
using fwfiles::ElfSegment;
using fwfiles::endOfFile;
using fwfiles::linear;
using fwfiles::putLe;
using fwfiles::record;
using fwfiles::segment;
using fwfiles::start;
using fwfiles::vectors;

// An 8-byte vector table whose stack pointer is the end of RAM and whose reset address is odd and
// inside the region, so it passes the vector check; the raw row expects it to span kStart to
// kStart + 7.
const Bytes kGoodVectors = vectors(0x20020000, 0x08005145);

// Code at the region's start, initialised data stored after it in flash but run from
// RAM, and zeroed data in RAM only.
ElfFile firmwareElf() {
    // Three program headers of type 1, the type the refusal messages call PT_LOAD, each given as
    // type, virtual address, physical address, file bytes and a last size field.
    ElfFile elf;
    // Twelve file bytes, the vector table then 1 2 3 4, placed at kStart to kStart + 0x0B.
    elf.segments.push_back({1, kStart, kStart, vectors(0x20020000, 0x08005145, {1, 2, 3, 4}), 0});
    // Runs at a RAM address but is stored at kStart + 0x20, so offsets 0x0C-0x1F stay 0xFF (the 20
    // bytes in the expectations) and its 4 bytes land at 0x20-0x23.
    elf.segments.push_back({1, 0x20000000, kStart + 0x20, {0xD1, 0xD2, 0xD3, 0xD4}, 0x10});
    // Has no file bytes, so it adds nothing to the image and does not stretch lastAddress.
    elf.segments.push_back({1, 0x20000010, 0x20000010, {}, 0x100});
    return elf;
}

// Field offsets of the first program header in ElfFile::build's layout.
constexpr size_t kPh0 = 52;
// Writes the value low byte first at the given offset, to patch an already built ELF file; nothing
// checks that at + 3 lies inside the file.
void setLe32(Bytes& file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Joins the parts in order, to spell out expected image bytes made of data runs and 0xFF or zero
// fill.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Refusals reach the tests as a thrown ImageError, which each test catches.
FirmwareImage read(const Bytes& input) { return qorvex::readFirmwareImage(input.data(), input.size()); }

// ---- Reading ----

TEST(ReadFirmwareImage, ValidFilesOfEachFormat) {
    // The record ends in one newline character; dropping it and adding CR LF gives the same record
    // with a CRLF ending.
    std::string crlf = linear(0x0800);
    crlf = crlf.substr(0, crlf.size() - 1) + "\r\n";
    // A data record (type 00) at offset 0x5000 that ends in CR LF, to follow the CRLF
    // linear-address record.
    std::string crlfData = record(0x00, 0x5000, kGoodVectors, "\r\n");

    struct Row {
        const char* name;
        Bytes input;
        ImageFormat format;
        // Inclusive addresses of the first and last byte, so an 8-byte image spans kStart to
        // kStart + 7.
        uint32_t first, last;
        Bytes bytes;
        // Left empty when the file names no start or entry address.
        std::optional<uint32_t> entry;
    };
    // In the CRLF row the data runs over 0x5000-0x5007 and 0x5010-0x5011, so the 8 bytes at
    // 0x5008-0x500F are filled with 0xFF and the last address is kStart + 0x11. Its type 05 record
    // gives the entry 0x08005145 from the bytes 08 00 51 45, most significant first. In the
    // out-of-order row the record at 0x5008 comes before the one at 0x5000 and still ends up after
    // it.
    const Row rows[] = {
        {"raw binary from the region's start", kGoodVectors, ImageFormat::Raw, kStart,
         kStart + 7, kGoodVectors, std::nullopt},
        {"HEX: CRLF lines, a gap filled with 0xFF, a start address",
         bytesOf(crlf + crlfData + record(0x00, 0x5010, {0xAA, 0xBB}, "\r\n") +
                 record(0x05, 0, {0x08, 0x00, 0x51, 0x45}, "\r\n") +
                 record(0x01, 0, {}, "\r\n")),
         ImageFormat::IntelHex, kStart, kStart + 0x11,
         concat({kGoodVectors, Bytes(8, 0xFF), {0xAA, 0xBB}}), 0x08005145},
        {"HEX: a segment base replaced by a linear one, blank lines, no final newline",
         bytesOf(segment(0x1000) + "\n" + linear(0x0800) + data(0x5000, kGoodVectors) +
                 "  \n" + ":00000001FF"),
         ImageFormat::IntelHex, kStart, kStart + 7, kGoodVectors, std::nullopt},
        {"HEX: records out of order, lower-case digits",
         bytesOf(linear(0x0800) + ":02500800c0de08\n" + data(0x5000, kGoodVectors) + endOfFile()),
         ImageFormat::IntelHex, kStart, kStart + 9, concat({kGoodVectors, {0xC0, 0xDE}}),
         std::nullopt},
        // Under a linear base a record runs on past a 64 KiB boundary; the next one sets
        // the upper half anew.
        {"HEX: a record across 64 KiB, then a new upper address",
         bytesOf(linear(0x0800) + data(0x5000, kGoodVectors) + data(0xFFFE, {1, 2, 3, 4}) +
                 linear(0x0801) + data(0x0002, {5}) + endOfFile()),
         ImageFormat::IntelHex, kStart, 0x08010002,
         [] {
             // Spans kStart to 0x08010002 inclusive, filled with 0xFF where no record writes.
             Bytes b(0x08010003 - kStart, 0xFF);
             std::copy(kGoodVectors.begin(), kGoodVectors.end(), b.begin());
             const Bytes tail = {1, 2, 3, 4, 5};
             // The bytes 1 2 3 4 go to 0x0800FFFE-0x08010001, running over the 64 KiB boundary
             // under the first linear base, and 5 goes to 0x08010002 under the second. Together
             // they are the last five bytes of the image.
             std::copy(tail.begin(), tail.end(), b.end() - 5);
             return b;
         }(),
         std::nullopt},
        // Placed by physical address: the data segment's bytes follow the code in flash,
        // and a segment with no file bytes writes nothing.
        {"ELF: code, data stored in flash, zeroed RAM", firmwareElf().build(), ImageFormat::Elf,
         kStart, kStart + 0x23,
         concat({kGoodVectors, {1, 2, 3, 4}, Bytes(20, 0xFF), {0xD1, 0xD2, 0xD3, 0xD4}}),
         0x08005145},
        {"ELF: entry 0 is none, other header types are skipped",
         [] {
             // Entry 0 must read back as no entry point.
             ElfFile elf = firmwareElf();
             elf.entry = 0;
             // A type 4 header placed first, at 0x08000000 outside the region. The row is still
             // accepted with the same bytes, so only loadable headers are placed. It becomes
             // program header 0.
             elf.segments.insert(elf.segments.begin(), {4, 0, 0x08000000, {9, 9, 9, 9}, 0});
             return elf.build();
         }(),
         ImageFormat::Elf, kStart, kStart + 0x23,
         concat({kGoodVectors, {1, 2, 3, 4}, Bytes(20, 0xFF), {0xD1, 0xD2, 0xD3, 0xD4}}),
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FirmwareImage image;
        // A refused row is reported and the loop moves on, so one bad row does not hide the checks
        // of the rest.
        try {
            image = read(row.input);
        } catch (const ImageError& e) {
            ADD_FAILURE() << "refused: " << e.what();
            continue;
        }
        EXPECT_EQ(image.format, row.format);
        EXPECT_EQ(image.firstAddress, row.first);
        EXPECT_EQ(image.lastAddress, row.last);
        EXPECT_EQ(image.bytes, row.bytes);
        EXPECT_EQ(image.entryPoint, row.entry);
        // Every accepted row is expected to fit the region and to pass the vector check. The
        // check's problem text is printed if it fails.
        EXPECT_TRUE(image.fits());
        EXPECT_TRUE(qorvex::checkVectorTable(image).ok) << qorvex::checkVectorTable(image).problem;
    }
}

TEST(ReadFirmwareImage, Refusals) {
    const std::string head = linear(0x0800) + data(0x5000, kGoodVectors);
    // Changes the ElfFile model before it is built. For example, moving header 1 to kStart + 8
    // overlaps header 0's bytes 1 2 3 4 at 0x08005008-0x0800500B, and a physical address of
    // 0xFFFFFFFE with 4 bytes must be reported as ending at 0x100000001, not wrapped.
    auto elfWith = [](std::function<void(ElfFile&)> change) {
        ElfFile elf = firmwareElf();
        change(elf);
        return elf.build();
    };
    // Patches a file that is already built, reaching header fields the model does not expose. In
    // the ELF32 layout, offset 28 is the program header table offset and 42 the low byte of the
    // entry size. kPh0 + 4 is header 0's file offset and kPh0 + 20 its memory size, which is set
    // to 4 against its 12 file bytes.
    auto patched = [](std::function<void(Bytes&)> change) {
        Bytes file = firmwareElf().build();
        change(file);
        return file;
    };
    // Flips the low bit of the last checksum digit, so the record reads as checksum 0xA2 while its
    // contents give 0xA3, as the expected message says.
    std::string badSum = data(0x5008, {1, 2});
    badSum[badSum.size() - 2] ^= 1;

    struct Row {
        const char* name;
        Bytes input;
        // The kind of refusal, checked apart from the message text.
        Cause cause;
        std::vector<std::string> says;  // each appears in the message
    };
    const Row rows[] = {
        {"empty input", {}, Cause::Empty, {"empty"}},
        {"input beyond the file cap", Bytes(qorvex::kMaxImageFileBytes + 1, 0), Cause::Format,
         {"33554433 bytes", "32 MiB"}},

        {"HEX: bad checksum", bytesOf(head + badSum + endOfFile()), Cause::Format,
         {"line 3", "bad checksum 0xA2", "give 0xA3"}},
        {"HEX: unknown record type", bytesOf(head + record(0x03, 0, {0, 0, 0, 0}) + endOfFile()),
         Cause::Format, {"line 3", "record type 03"}},
        {"HEX: a character that is no hex digit", bytesOf(head + ":0200000G\n" + endOfFile()),
         Cause::Format, {"line 3", "'G' (column 9)"}},
        {"HEX: a control byte", bytesOf(head + ":02\x01" "0000\n" + endOfFile()), Cause::Format,
         {"line 3", "byte 0x01"}},
        {"HEX: odd number of digits", bytesOf(head + ":0000000100F\n"), Cause::Format,
         {"line 3", "odd number of hex digits (11)"}},
        {"HEX: line too short", bytesOf(head + ":000001\n"), Cause::Format,
         {"line 3", "too short"}},
        {"HEX: length byte disagrees with the line", bytesOf(head + ":03500000010203\n" + endOfFile()),
         Cause::Format, {"line 3", "says 3 data bytes, the line holds 2"}},
        {"HEX: a line of text", bytesOf(head + "hello\n"), Cause::Format,
         {"line 3", "not a record", "'h'"}},
        {"HEX: end-of-file record with data", bytesOf(head + record(0x01, 0, {0})), Cause::Format,
         {"line 3", "end-of-file record holds 1 data bytes"}},
        {"HEX: linear address of three bytes", bytesOf(record(0x04, 0, {8, 0, 0}) + endOfFile()),
         Cause::Format, {"line 1", "extended linear address"}},
        {"HEX: two different start addresses",
         bytesOf(head + start(0x08005145) + start(0x08005201) + endOfFile()), Cause::Format,
         {"line 4", "0x08005201", "0x08005145"}},
        {"HEX: missing end-of-file record", bytesOf(head), Cause::Format,
         {"no end-of-file record", "after line 2"}},
        {"HEX: a record after the end-of-file record",
         bytesOf(head + endOfFile() + "\n" + data(0x5008, {1})), Cause::Format,
         {"line 5", "after the end-of-file record of line 3"}},
        {"HEX: only an end-of-file record", bytesOf(endOfFile()), Cause::Empty, {"no data"}},
        {"HEX: linked for the start of flash",
         bytesOf(linear(0x0800) + data(0x0000, kGoodVectors) + data(0x1FF8, Bytes(8, 0)) + endOfFile()),
         Cause::Placement,
         {"0x08000000-0x08001FFF lies outside the application region 0x08005000-0x0801FFFF",
          "first outside: line 2"}},
        {"HEX: a record across the region's start",
         bytesOf(linear(0x0800) + data(0x4FF8, Bytes(16, 0)) + endOfFile()), Cause::Placement,
         {"0x08004FF8-0x08004FFF lies outside", "places bytes at 0x08004FF8-0x08005007"}},
        {"HEX: past the end of the flash",
         bytesOf(head + linear(0x0801) + data(0xFFF8, Bytes(16, 0)) + endOfFile()),
         Cause::Placement, {"0x08020000-0x08020007 lies outside", "line 4"}},
        {"HEX: below and above the region",
         bytesOf(linear(0x0800) + data(0x0010, {1}) + linear(0x0802) + data(0x0100, {2}) + endOfFile()),
         Cause::Placement, {"0x08000010-0x08000010 and 0x08020100-0x08020100 lie outside"}},
        {"HEX: a segment base puts bytes in the first MiB",
         bytesOf(segment(0x1000) + data(0x0000, kGoodVectors) + endOfFile()), Cause::Placement,
         {"0x00010000-0x00010007 lies outside"}},
        // 02 bases wrap the offset within the segment: the record's tail lies at its start.
        {"HEX: a segment record wraps within 64 KiB",
         bytesOf(segment(0x1000) + data(0xFFFC, Bytes(8, 0)) + endOfFile()), Cause::Placement,
         {"0x00010000-0x0001FFFF lies outside"}},
        {"HEX: bytes given twice",
         bytesOf(head + data(0x5010, Bytes(8, 1)) + data(0x5004, Bytes(16, 2)) + endOfFile()),
         Cause::Placement, {"0x08005004-0x08005007 is given twice (line 2 and line 4)"}},
        {"HEX: bytes given twice by records out of order",
         bytesOf(linear(0x0800) + data(0x5010, Bytes(8, 1)) + data(0x5000, Bytes(32, 2)) +
                 data(0x5018, Bytes(4, 3)) + endOfFile()),
         Cause::Placement, {"0x08005010-0x08005017 is given twice (line 3 and line 2)"}},

        {"ELF: too short for its header", Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1}, Cause::Format,
         {"7 bytes", "too short"}},
        {"ELF: 64-bit", elfWith([](ElfFile& e) { e.elfClass = 2; }), Cause::Format, {"64-bit"}},
        {"ELF: big-endian", elfWith([](ElfFile& e) { e.byteOrder = 2; }), Cause::Format,
         {"big-endian"}},
        {"ELF: not ARM", elfWith([](ElfFile& e) { e.machine = 3; }), Cause::Format,
         {"machine 3", "not ARM"}},
        {"ELF: program header table past the end",
         patched([](Bytes& f) { setLe32(f, 28, static_cast<uint32_t>(f.size()) - 40); }),
         Cause::Format, {"program header table", "past the end of the file"}},
        {"ELF: program headers too small", patched([](Bytes& f) { f[42] = 16; }), Cause::Format,
         {"16 bytes each"}},
        {"ELF: PT_LOAD bytes past the end", patched([](Bytes& f) { f.resize(f.size() - 1); }),
         Cause::Format, {"program header 1", "past the end of the file"}},
        // An offset near 4 GiB must not wrap round to a small one.
        {"ELF: PT_LOAD offset that would wrap",
         patched([](Bytes& f) { setLe32(f, kPh0 + 4, 0xFFFFFFF8); }), Cause::Format,
         {"program header 0", "file offset 4294967288"}},
        {"ELF: more bytes in the file than in memory",
         patched([](Bytes& f) { setLe32(f, kPh0 + 20, 4); }), Cause::Format,
         {"program header 0", "12 bytes in the file but only 4 in memory"}},
        {"ELF: linked for the start of flash",
         elfWith([](ElfFile& e) { e.segments[0].paddr = 0x08000000; e.segments[1].paddr = 0x08000020; }),
         Cause::Placement,
         {"0x08000000-0x08000023 lies outside the application region", "program header 0"}},
        // The virtual address is where the data runs; only the physical one is in flash.
        {"ELF: data placed by its RAM address",
         elfWith([](ElfFile& e) { e.segments[1].paddr = e.segments[1].vaddr; }), Cause::Placement,
         {"0x20000000-0x20000003 lies outside", "program header 1"}},
        {"ELF: a segment near 4 GiB",
         elfWith([](ElfFile& e) { e.segments[1].paddr = 0xFFFFFFFE; }), Cause::Placement,
         {"0xFFFFFFFE-0x100000001 lies outside"}},
        {"ELF: overlapping segments",
         elfWith([](ElfFile& e) { e.segments[1].paddr = kStart + 8; }), Cause::Placement,
         {"0x08005008-0x0800500B is given twice (program header 0 and program header 1)"}},
        {"ELF: no loadable bytes",
         elfWith([](ElfFile& e) { e.segments.erase(e.segments.begin(), e.segments.begin() + 2); }),
         Cause::Empty, {"no loadable segment"}},
    };
    // Every row must throw. The cause must match and each listed phrase must appear somewhere in
    // the message, so the wording may change around them.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            read(row.input);
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.cause(), row.cause) << e.what();
            for (const std::string& text : row.says)
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos)
                    << "\"" << text << "\" not in: " << e.what();
        }
    }
}

// A raw binary is never taken for HEX or ELF unless it starts like one, and then it
// could not have passed the vector check anyway.
TEST(ReadFirmwareImage, FormatIsChosenByTheFirstBytes) {
    struct Row {
        const char* name;
        Bytes input;
        ImageFormat format;
    };
    // ELF needs all four magic bytes at the very start. HEX needs the colon as the first character
    // after any CR and LF, while a leading space keeps the input raw.
    const Row rows[] = {
        {"'E' 'L' 'F' without 0x7F", bytesOf("ELF\x7f....."), ImageFormat::Raw},
        {"a colon later on", bytesOf("x:00000001FF\n"), ImageFormat::Raw},
        {"0x7F 'E' 'L' only", Bytes{0x7F, 'E', 'L'}, ImageFormat::Raw},
        {"a HEX file", bytesOf(linear(0x0800) + data(0x5000, {1}) + endOfFile()), ImageFormat::IntelHex},
        {"a HEX file after blank lines", bytesOf("\r\n\n" + linear(0x0800) + data(0x5000, {1}) + endOfFile()),
         ImageFormat::IntelHex},
        // 0x20 is a word-aligned low byte, so a space may begin a raw image.
        {"a space, then a colon", bytesOf(" :01\x20"), ImageFormat::Raw},
    };
    // Every row must be accepted, so a raw input that only looks like the start of another format
    // is never refused for it.
    for (const Row& row : rows) EXPECT_EQ(read(row.input).format, row.format) << row.name;
}

// ---- The vector table ----

TEST(CheckVectorTable, StackPointerAndResetAddress) {
    // says is a phrase looked for in the problem text when the row is refused.
    struct Row {
        const char* name;
        Bytes image;
        bool ok;
        std::string says;
    };
    // The stack pointer must be word-aligned, above 0x20000000 and at most 0x20020000. The reset
    // address must be odd and inside 0x08005000-0x0801FFFF, so 0x0801FFFF is the highest accepted
    // reset address.
    const Row rows[] = {
        {"end of RAM, reset in the application", vectors(0x20020000, 0x08005145), true, ""},
        {"lowest stack, last odd address of the region", vectors(0x20000004, 0x0801FFFF), true, ""},
        {"stack pointer in flash", vectors(0x08005000, 0x08005145), false,
         "the first word, 0x08005000, is no stack pointer in RAM (above 0x20000000, at most 0x20020000)"},
        {"stack pointer at the start of RAM", vectors(0x20000000, 0x08005145), false,
         "0x20000000, is no stack pointer in RAM"},
        {"stack pointer past the end of RAM", vectors(0x20020004, 0x08005145), false,
         "0x20020004, is no stack pointer in RAM"},
        {"erased flash", vectors(0xFFFFFFFF, 0xFFFFFFFF), false, "0xFFFFFFFF, is no stack pointer"},
        {"stack pointer not word-aligned", vectors(0x2001FFFE, 0x08005145), false,
         "the first word, 0x2001FFFE, is no stack pointer: it is not word-aligned"},
        {"reset into the bootloader", vectors(0x20020000, 0x08000145), false,
         "the second word, 0x08000145, is no reset address in the application region "
         "0x08005000-0x0801FFFF"},
        {"reset at the end of the flash", vectors(0x20020000, 0x08020001), false,
         "0x08020001, is no reset address in the application region"},
        {"reset just below the region", vectors(0x20020000, 0x08004FFF), false,
         "0x08004FFF, is no reset address in the application region"},
        {"reset without the Thumb bit", vectors(0x20020000, 0x08005144), false,
         "the second word, 0x08005144, is no reset address: its lowest bit is clear"},
        {"seven bytes", Bytes{0, 0, 2, 0x20, 0x45, 0x51, 0}, false,
         "the image is 7 bytes, too short for a vector table"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each image is read as a raw binary, so bytes that fail the check still make an image to
        // check.
        const qorvex::VectorCheck check = qorvex::checkVectorTable(read(row.image));
        EXPECT_EQ(check.ok, row.ok);
        if (row.ok) {
            EXPECT_EQ(check.problem, "");
        } else {
            EXPECT_NE(check.problem.find(row.says), std::string::npos) << check.problem;
        }
        // When the image holds at least 8 bytes, the first word is reported as the stack pointer
        // even if it is refused. A shorter image reports neither word.
        if (row.image.size() >= 8) {
            EXPECT_EQ(check.stackPointer, le32(row.image));
        } else {
            EXPECT_FALSE(check.stackPointer.has_value());
            EXPECT_FALSE(check.resetAddress.has_value());
        }
    }
}

// HEX and ELF images are checked on their bytes at the region's start, including the
// 0xFF of a file that leaves it out.
TEST(CheckVectorTable, OnTheBytesAtTheRegionStartOfHexAndElf) {
    struct Row {
        const char* name;
        Bytes input;
        std::string says;  // empty: passes
    };
    // The late-start row has no bytes at 0x08005000 at all, and the check refuses it by naming
    // where the image starts.
    const Row rows[] = {
        {"HEX with a good table", bytesOf(linear(0x0800) + data(0x5000, kGoodVectors) + endOfFile()), ""},
        {"HEX with a reset into the bootloader",
         bytesOf(linear(0x0800) + data(0x5000, vectors(0x20020000, 0x08000101)) + endOfFile()),
         "0x08000101, is no reset address"},
        {"HEX starting a page late",
         bytesOf(linear(0x0800) + data(0x5800, kGoodVectors) + endOfFile()),
         "the image starts at 0x08005800, not at 0x08005000"},
        {"ELF without the Thumb bit", [] {
             ElfFile elf = firmwareElf();
             elf.segments[0].bytes = vectors(0x20020000, 0x08005144, {1, 2, 3, 4});
             return elf.build();
         }(),
         "0x08005144, is no reset address: its lowest bit is clear"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const qorvex::VectorCheck check = qorvex::checkVectorTable(read(row.input));
        // For the passing row, says is empty and find returns 0, so the second expectation holds
        // for any problem text; only ok is really tested there.
        EXPECT_EQ(check.ok, row.says.empty());
        EXPECT_NE(check.problem.find(row.says), std::string::npos) << check.problem;
    }
}

// ---- The summary ----

Bytes pattern(size_t size) {
    // Starts with the good vector table, so every size from 8 bytes up passes the vector check and
    // gives the reset address as entry.
    Bytes b = kGoodVectors;
    // The i >> 9 term makes the byte pattern change from one page to the next, so a page CRC taken
    // at the wrong offset would differ.
    for (size_t i = b.size(); i < size; ++i) b.push_back(static_cast<unsigned char>(i * 37 + (i >> 9)));
    b.resize(size);
    return b;
}

// Pages are ceil(size / 2048): 2048 bytes make 1 page, 2049 make 2, and 6244 make 4. The whole
// region makes 54 pages, which matches 0x08005000-0x0801FFFF being 110592 bytes.
TEST(SummarizeImage, PagesAreZeroPaddedAndCrcedAsTheUploaderSendsThem) {
    struct Row {
        size_t size;
        size_t pages;
    };
    for (const Row row : {Row{8, 1}, Row{2048, 1}, Row{2049, 2}, Row{3 * 2048 + 100, 4},
                          Row{qorvex::Uploader::kApplicationRegionBytes, 54}}) {
        SCOPED_TRACE(row.size);
        const Bytes bytes = pattern(row.size);
        const qorvex::ImageSummary summary = qorvex::summarizeImage(read(bytes));
        ASSERT_EQ(summary.pages.size(), row.pages);
        EXPECT_EQ(summary.size, row.size);
        for (size_t p = 0; p < row.pages; ++p) {
            // The expected page is zero-padded past the image's end, so the last page's CRC covers
            // zeros, not erased-flash 0xFF.
            Bytes page(2048, 0);
            for (size_t i = 0; i < 2048 && p * 2048 + i < bytes.size(); ++i) page[i] = bytes[p * 2048 + i];
            EXPECT_EQ(summary.pages[p].address, kStart + 2048 * p);
            EXPECT_EQ(summary.pages[p].crc, qorvex::CalcCRC(page.data(), 2048)) << "page " << p;
        }
        // The whole-image CRC covers only the image's own bytes, without page padding.
        EXPECT_EQ(summary.crc, qorvex::CalcCRC(bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_TRUE(summary.fits);
        EXPECT_TRUE(summary.vectors.ok);
        EXPECT_EQ(summary.entryPoint, 0x08005145u);  // the reset address, for a raw binary
        EXPECT_FALSE(summary.entryPointFromFile);
    }
}

// The page CRCs shown beforehand are the ones the drive's bootloader will be sent.
TEST(SummarizeImage, PageCrcsMatchTheUploadersWriteCommands) {
    // The data covers 0x5000-0x5007 and 0x5FF0-0x6003, so the image ends at 0x08006003. It touches
    // the pages at 0x5000, 0x5800 and 0x6000, three pages, with the gap read as 0xFF.
    const std::string hex = linear(0x0800) + data(0x5000, kGoodVectors) + data(0x5FF0, Bytes(20, 0x5A)) +
                            start(0x08005145) + endOfFile();
    const FirmwareImage image = read(bytesOf(hex));
    const qorvex::ImageSummary summary = qorvex::summarizeImage(image);

    qtest::FakeKestrix fake(false, qorvex::BAUD_1M);
    qtest::FakeBootloader drive;
    // Every generic message the fake adapter receives is answered by the simulated bootloader,
    // which records it.
    fake.script.generic = [&](uint16_t id, const qtest::Bytes& d) { return drive(id, d); };
    // The uploader is given the image's bytes from the region start, the same bytes the summary
    // was made from.
    qorvex::Uploader uploader(fake.kestrix.get(), image.bytes.data(),
                              static_cast<uint32_t>(image.bytes.size()));
    {
        // Captures the uploader's console output for the length of the upload, so the test prints
        // nothing.
        qtest::StdoutCapture quiet;
        ASSERT_TRUE(uploader.perform(0x10, false));
        quiet.finish();
    }
    const auto writes = drive.messagesOf(qtest::BootMessage::Kind::Write);
    ASSERT_EQ(writes.size(), summary.pages.size());
    ASSERT_EQ(summary.pages.size(), 3u);
    for (size_t p = 0; p < writes.size(); ++p) {
        const uint32_t crc = summary.pages[p].crc;
        // Each write command carries 0xA4 followed by that page's CRC, low byte first.
        EXPECT_EQ(writes[p].data, (qtest::Bytes{0xA4, uint8_t(crc), uint8_t(crc >> 8),
                                                uint8_t(crc >> 16), uint8_t(crc >> 24)}))
            << "page " << p;
    }
    EXPECT_EQ(summary.entryPoint, 0x08005145u);
    EXPECT_TRUE(summary.entryPointFromFile);
    EXPECT_EQ(summary.format, ImageFormat::IntelHex);
    EXPECT_EQ(summary.lastAddress, 0x08006003u);
}

// Raw input has no addresses to refuse, so an oversized raw binary is read but reported as not
// fitting.
TEST(SummarizeImage, OnlyARawBinaryCanBeTooLarge) {
    const Bytes big = pattern(qorvex::Uploader::kApplicationRegionBytes + 1);
    const FirmwareImage image = read(big);
    EXPECT_FALSE(image.fits());
    const qorvex::ImageSummary summary = qorvex::summarizeImage(image);
    EXPECT_FALSE(summary.fits);
    // 110593 bytes make 54 full pages plus one byte. The last byte lands at kStart + 110592 =
    // 0x08020000, which the test equates with kFlashEnd.
    EXPECT_EQ(summary.pages.size(), 55u);
    EXPECT_EQ(summary.lastAddress, qorvex::Uploader::kFlashEnd);
}

TEST(SummarizeImage, NoEntryPointWithoutFileEntryOrVectorTable) {
    // Three bytes hold no vector table and name no entry, yet they still make one page.
    const qorvex::ImageSummary summary = qorvex::summarizeImage(read(Bytes{1, 2, 3}));
    EXPECT_FALSE(summary.entryPoint.has_value());
    EXPECT_FALSE(summary.vectors.ok);
    EXPECT_EQ(summary.pages.size(), 1u);
}

// ---- Files ----

class ImageFile : public ::testing::Test {
protected:
    // mkdtemp replaces the X's with a unique name and creates the directory, so parallel runs do
    // not share files.
    void SetUp() override {
        char dirTemplate[] = "/tmp/qorvex-image-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
    }
    // Removes the directory and all it holds through the shell; the path is quoted because it
    // holds the temporary name.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // A failed ASSERT here returns only from this helper, so the calling test goes on running.
    void write(const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    std::string dir;
};

// The .bin name is ignored; the HEX content decides the format.
TEST_F(ImageFile, ReadByContentNotByName) {
    const std::string path = dir + "/firmware.bin";
    write(path, linear(0x0800) + data(0x5000, kGoodVectors) + endOfFile());
    const FirmwareImage image = qorvex::readFirmwareImageFile(path);
    EXPECT_EQ(image.format, ImageFormat::IntelHex);
    EXPECT_EQ(image.bytes, kGoodVectors);
}

TEST_F(ImageFile, FileRefusals) {
    // Made sparse with ftruncate, so its size passes the cap without writing 32 MiB of data.
    const std::string sparse = dir + "/huge.elf";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(qorvex::kMaxImageFileBytes) + 1), 0);
        ::close(fd);
    }
    const std::string empty = dir + "/empty.hex";
    write(empty, "");
    struct Row {
        const char* name;
        std::string path;
        Cause cause;
        // The errno behind a file refusal, or 0 when the refusal comes from size or content.
        int error;
        std::string says;
    };
    // The sparse file is refused from its size alone, while /dev/zero is refused once more than 32
    // MiB has been read. Neither carries a system error.
    const Row rows[] = {
        {"missing", dir + "/none.hex", Cause::File, ENOENT,
         "cannot read image " + dir + "/none.hex: No such file or directory"},
        {"a directory", dir, Cause::File, EISDIR, "Is a directory"},
        // Refused by its size, before it is read.
        {"larger than the cap", sparse, Cause::File, 0, "is 33554433 bytes"},
        {"a device that never ends", "/dev/zero", Cause::File, 0, "holds more than 32 MiB"},
        {"empty", empty, Cause::Empty, 0, "empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            qorvex::readFirmwareImageFile(row.path);
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.cause(), row.cause) << e.what();
            EXPECT_EQ(e.systemError(), row.error);
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
