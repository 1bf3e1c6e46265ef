/*
 * Turns a firmware file's bytes into one flat image laid out from the start of the application
 * region, then checks and summarizes that image. readFirmwareImage picks the format by content:
 * the ELF magic goes to readElf, a ':' after blank lines goes to readHex, and anything else is a
 * raw binary placed as-is at the region start. The ELF and HEX readers only collect Pieces and
 * hand them to place, which refuses bytes outside the region or given twice and fills the gaps.
 * checkVectorTable and summarizeImage then read the finished image: its stack pointer and reset
 * address, its whole CRC and the per-page CRCs the uploader would send. Every refusal is an
 * ImageError whose cause says what kind of fault it is and whose message names the line, header or
 * range at fault.
 */
#include <qorvex/upload/firmware_image.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <qorvex/upload/uploader.hpp>

#include "driver/bytes.hpp"

namespace qorvex {
namespace {

// Byte 0 of every image stands for kRegionStart: place indexes by address minus this value, and a
// raw binary is put here whole.
constexpr uint32_t kRegionStart = Uploader::kStartAddress;
constexpr uint32_t kRegionEnd = Uploader::kFlashEnd;  // one past the last byte

// "0x08005000"; wider when an address arithmetic of a malformed file went past 32 bits.
std::string hex(uint64_t value) {
    char text[24];
    // %08 pads to at least eight digits, so 0x5000 prints as "0x00005000"; 24 bytes hold "0x",
    // sixteen digits and the terminator.
    std::snprintf(text, sizeof text, "0x%08" PRIX64, value);
    return text;
}

// "0x08005000-0x0800500F" for `length` bytes from `first` (length > 0).
std::string range(uint64_t first, uint64_t length) { return hex(first) + "-" + hex(first + length - 1); }

const std::string& regionText() {
    // Built once, on first use; the length end minus start makes its last address kRegionEnd - 1.
    static const std::string text = range(kRegionStart, kRegionEnd - kRegionStart);
    return text;
}

// Marked noreturn so callers can use it where a value would otherwise have to be returned.
[[noreturn]] void fail(ImageError::Cause cause, const std::string& message) {
    throw ImageError(cause, message);
}

// A run of bytes the file places at `address`, taken from a buffer the caller keeps
// (the input for ELF, the decoded records for HEX). `origin` names where it came from.
struct Piece {
    uint64_t address;
    std::size_t length;
    // Index into the `base` buffer passed to place, not a pointer: the HEX pool still grows and
    // may move while pieces are collected.
    std::size_t offset;
    std::string origin;
};

// Lays the pieces out from kRegionStart after checking that every byte lies in the
// region and none is given twice.
FirmwareImage place(ImageFormat format, std::vector<Piece> pieces, const unsigned char* base,
                    const char* emptyMessage) {
    // Empty pieces go first, so a file with only zero-length records counts as empty and no
    // `length - 1` below can wrap.
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [](const Piece& p) { return p.length == 0; }),
                 pieces.end());
    if (pieces.empty()) fail(ImageError::Cause::Empty, emptyMessage);

    // Everything the file places outside the region, below it and above it, so that an
    // image linked for the wrong address is refused with the whole extent at fault.
    uint64_t lowest = UINT64_MAX, highest = 0;
    // UINT64_MAX marks "nothing seen yet" for the first addresses; the tests at 447 and 448 rely
    // on it.
    uint64_t belowFirst = UINT64_MAX, belowLast = 0, aboveFirst = UINT64_MAX, aboveLast = 0;
    const Piece* firstOutside = nullptr;
    for (const Piece& p : pieces) {
        const uint64_t last = p.address + p.length - 1;  // no overflow: both below 2^33
        lowest = std::min(lowest, p.address);
        highest = std::max(highest, last);
        bool outside = false;
        if (p.address < kRegionStart) {
            belowFirst = std::min(belowFirst, p.address);
            // Only the part below the region counts: a piece from 16 bytes below kRegionStart
            // running 32 bytes adds just kRegionStart - 16 to kRegionStart - 1 here.
            belowLast = std::max(belowLast, std::min<uint64_t>(last, kRegionStart - 1));
            outside = true;
        }
        if (last >= kRegionEnd) {
            // Likewise only the part at or past kRegionEnd; the max clips a piece that starts
            // inside the region.
            aboveFirst = std::min(aboveFirst, std::max<uint64_t>(p.address, kRegionEnd));
            aboveLast = std::max(aboveLast, last);
            outside = true;
        }
        // The pieces are still in file order here, so this is the first offender as the file lists
        // it.
        if (outside && firstOutside == nullptr) firstOutside = &p;
    }
    if (firstOutside != nullptr) {
        std::string where;
        if (belowFirst != UINT64_MAX) where = range(belowFirst, belowLast - belowFirst + 1);
        if (aboveFirst != UINT64_MAX)
            where += (where.empty() ? "" : " and ") + range(aboveFirst, aboveLast - aboveFirst + 1);
        const bool both = belowFirst != UINT64_MAX && aboveFirst != UINT64_MAX;
        fail(ImageError::Cause::Placement,
             where + (both ? " lie" : " lies") + " outside the application region " +
                 regionText() + ", between the bootloader and the end of the flash (the " +
                 imageFormatName(format) + " file places bytes at " +
                 range(lowest, highest - lowest + 1) + "; first outside: " +
                 firstOutside->origin + ")");
    }

    // stable_sort keeps file order among pieces at the same address, so the duplicate message
    // names the earlier one first.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.address < b.address; });
    const Piece* reaching = &pieces.front();  // the piece that reaches furthest so far
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        const uint64_t reachEnd = reaching->address + reaching->length;
        // Sorted by address, a piece overlaps exactly when it starts before the furthest end
        // reached so far. Example: one piece at 0x100 of 0x20 bytes, the next at 0x110 of 0x40;
        // reachEnd is 0x120, end is min(0x120, 0x150) = 0x120, and 0x110-0x11F is reported twice
        // given.
        if (p.address < reachEnd) {
            const uint64_t end = std::min<uint64_t>(reachEnd, p.address + p.length);
            fail(ImageError::Cause::Placement,
                 range(p.address, end - p.address) + " is given twice (" + reaching->origin +
                     " and " + p.origin + ")");
        }
        if (p.address + p.length > reachEnd) reaching = &p;
    }

    FirmwareImage image;
    image.format = format;
    // After the region check both bounds lie inside the region.
    image.firstAddress = static_cast<uint32_t>(lowest);
    image.lastAddress = static_cast<uint32_t>(highest);
    // The array runs from kRegionStart, not from the lowest address, so a gap before the first
    // piece and between pieces is filled with 0xFF.
    image.bytes.assign(static_cast<std::size_t>(highest + 1 - kRegionStart), 0xFF);
    for (const Piece& p : pieces)
        std::memcpy(image.bytes.data() + (p.address - kRegionStart), base + p.offset, p.length);
    return image;
}

// ---- Intel HEX ----

int hexDigit(unsigned char c) {
    // Returns -1 for any byte that is no hex digit; readHex checks every digit with it before
    // byteAt uses it.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string lineText(std::size_t line) { return "line " + std::to_string(line); }

std::string describeChar(unsigned char c) {
    char text[16];
    // Printable ASCII is quoted, anything else shown by its code, so a stray control byte cannot
    // garble the message.
    if (c >= 0x20 && c < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02X", c);
    return text;
}

std::string hex8(unsigned value) {
    char text[8];
    // Masking keeps the text at four characters, which the buffer needs; it also turns a computed
    // 0x100 checksum into 0x00.
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

// Reads Intel HEX line by line, keeping only the data bytes in `pool` and where each run goes in
// `pieces`, then lets place lay them out.
FirmwareImage readHex(const unsigned char* data, std::size_t size) {
    using Cause = ImageError::Cause;
    // The largest record: 255 data bytes and its length, address, type and checksum.
    constexpr std::size_t kMaxRecord = 255 + 5;

    std::vector<unsigned char> pool;  // the data bytes of every record, in file order
    std::vector<Piece> pieces;
    // Set by a type 05 record; later copied to the image as its entry point.
    std::optional<uint32_t> start;
    uint64_t base = 0;       // from the last 02 or 04 record
    bool segmented = false;  // the last was an 02: offsets wrap within 64 KiB
    // Line numbers start at 1, so 0 means no end-of-file record yet.
    std::size_t endLine = 0;

    std::size_t line = 0;
    std::size_t pos = 0;
    while (pos < size) {
        ++line;
        const unsigned char* newline =
            static_cast<const unsigned char*>(std::memchr(data + pos, '\n', size - pos));
        // A last line without a newline ends at the end of the data.
        const std::size_t lineEnd = newline != nullptr ? static_cast<std::size_t>(newline - data) : size;
        std::size_t end = lineEnd;
        // Trailing CR, spaces and tabs are trimmed so CRLF files read alike; leading ones are not,
        // so a line starting with a space fails the ':' test.
        while (end > pos && (data[end - 1] == '\r' || data[end - 1] == ' ' || data[end - 1] == '\t'))
            --end;
        const std::size_t begin = pos;
        pos = lineEnd + 1;
        if (end == begin) continue;  // a blank line

        const std::string where = lineText(line);
        // Any non-blank line after the 01 record is refused, another 01 included.
        if (endLine != 0)
            fail(Cause::Format, where + ": a record after the end-of-file record of " +
                                    lineText(endLine));
        if (data[begin] != ':')
            fail(Cause::Format, where + ": not a record (a record starts with ':', not " +
                                    describeChar(data[begin]) + ")");

        const std::size_t digits = end - begin - 1;
        // Every character is checked before the count parity, so a bad character is named with its
        // column, ':' being column 1.
        for (std::size_t i = begin + 1; i < end; ++i)
            if (hexDigit(data[i]) < 0)
                fail(Cause::Format, where + ": " + describeChar(data[i]) + " (column " +
                                        std::to_string(i - begin + 1) + ") is not a hex digit");
        if (digits % 2 != 0)
            fail(Cause::Format, where + ": an odd number of hex digits (" + std::to_string(digits) + ")");
        const std::size_t count = digits / 2;
        if (count < 5)
            fail(Cause::Format, where + ": too short for a record (" + std::to_string(count) +
                                    " bytes; length, address, type and checksum take 5)");
        // Record byte i from the two digits after ':'; the loop above has made every digit valid.
        auto byteAt = [&](std::size_t i) {
            return static_cast<unsigned>(hexDigit(data[begin + 1 + 2 * i]) * 16 +
                                         hexDigit(data[begin + 2 + 2 * i]));
        };
        const unsigned length = byteAt(0);
        // This pins count to length + 5, at most 260, which keeps the record array below from
        // overflowing; a longer line is only described as holding more than 255.
        if (count != length + 5u)
            fail(Cause::Format, where + ": the length byte says " + std::to_string(length) +
                                    " data bytes, the line holds " +
                                    (count <= kMaxRecord ? std::to_string(count - 5) : "more than 255"));
        unsigned char record[kMaxRecord];
        unsigned sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            record[i] = static_cast<unsigned char>(byteAt(i));
            sum += record[i];
        }
        // All bytes, checksum included, must sum to 0 mod 256. Example: 02 00 00 04 08 00 sum to
        // 0x0E, so the checksum must be 0x100 - 0x0E = 0xF2.
        if ((sum & 0xFFu) != 0) {
            const unsigned given = record[count - 1];
            fail(Cause::Format, where + ": bad checksum " + hex8(given) + " (the record's bytes give " +
                                    hex8(0x100u - ((sum - given) & 0xFFu)) + ")");
        }
        // The record's 16-bit address, high byte first.
        const unsigned offset = static_cast<unsigned>(record[1] << 8 | record[2]);
        const unsigned type = record[3];
        const unsigned char* payload = record + 4;

        // Checks the data length of a record type whose length is fixed.
        auto requireLength = [&](unsigned wanted, const char* name) {
            if (length != wanted)
                fail(Cause::Format, where + ": " + name + " record holds " + std::to_string(length) +
                                        " data bytes, not " + std::to_string(wanted));
        };
        switch (type) {
            case 0x00: {
                // An 02 base wraps the offset within its 64 KiB segment, an 04 base does
                // not: such a record is two pieces.
                const std::size_t first =
                    segmented ? std::min<std::size_t>(length, 0x10000u - offset) : length;
                const std::size_t at = pool.size();
                pool.insert(pool.end(), payload, payload + length);
                pieces.push_back(Piece{base + offset, first, at, where});
                if (first < length) pieces.push_back(Piece{base, length - first, at + first, where});
                break;
            }
            case 0x01:
                requireLength(0, "an end-of-file");
                endLine = line;
                break;
            case 0x02:
                requireLength(2, "an extended segment address");
                // A segment base is the value times 16: 0x1000 gives 0x10000.
                base = static_cast<uint64_t>(payload[0] << 8 | payload[1]) << 4;
                segmented = true;
                break;
            case 0x04:
                requireLength(2, "an extended linear address");
                // A linear base is the upper 16 address bits: 0x0800 gives 0x08000000.
                base = static_cast<uint64_t>(payload[0] << 8 | payload[1]) << 16;
                segmented = false;
                break;
            case 0x05: {
                requireLength(4, "a start linear address");
                const uint32_t address = static_cast<uint32_t>(payload[0]) << 24 |
                                         static_cast<uint32_t>(payload[1]) << 16 |
                                         static_cast<uint32_t>(payload[2]) << 8 | payload[3];
                // A repeated start record is accepted when it names the same address.
                if (start && *start != address)
                    fail(Cause::Format, where + ": a second start address, " + hex(address) +
                                            ", differs from the first, " + hex(*start));
                start = address;
                break;
            }
            default:
                fail(Cause::Format, where + ": record type " + hex8(type).substr(2) +
                                        " is not supported (only 00, 01, 02, 04 and 05)");
        }
    }
    // Without the 01 record the file may have been cut short, so it is refused rather than flashed
    // in part.
    if (endLine == 0)
        fail(Cause::Format,
             "no end-of-file record (type 01): the HEX file ends after line " +
                 std::to_string(line) + " and may be cut short");

    // The pool no longer grows, so the pointer stays valid while place copies from it.
    FirmwareImage image =
        place(ImageFormat::IntelHex, std::move(pieces), pool.data(), "the HEX file holds no data");
    image.entryPoint = start;
    return image;
}

// ---- ELF ----

constexpr std::size_t kElfHeaderSize = 52;        // ELF32
constexpr std::size_t kProgramHeaderSize = 32;    // ELF32
constexpr unsigned kElfClass32 = 1, kElfClass64 = 2;
constexpr unsigned kElfLittleEndian = 1, kElfBigEndian = 2;
constexpr unsigned kMachineArm = 40;
constexpr uint32_t kLoadSegment = 1;  // PT_LOAD

// Checks the ELF32 header (class, byte order, machine), then collects the file bytes of each
// loadable segment at its physical address.
FirmwareImage readElf(const unsigned char* data, std::size_t size) {
    using Cause = ImageError::Cause;
    if (size < kElfHeaderSize)
        fail(Cause::Format, "the ELF file is " + std::to_string(size) + " bytes, too short for its header (" +
                                std::to_string(kElfHeaderSize) + ")");
    // Bytes 4 and 5 of the identification are the class and the byte order.
    const unsigned elfClass = data[4], byteOrder = data[5];
    if (elfClass == kElfClass64)
        fail(Cause::Format, "a 64-bit ELF file: the drive runs 32-bit ARM code");
    if (elfClass != kElfClass32)
        fail(Cause::Format, "an ELF file of unknown class " + std::to_string(elfClass));
    if (byteOrder == kElfBigEndian)
        fail(Cause::Format, "a big-endian ELF file: the drive runs little-endian ARM code");
    if (byteOrder != kElfLittleEndian)
        fail(Cause::Format, "an ELF file of unknown byte order " + std::to_string(byteOrder));
    const unsigned machine = getLe16(data + 18);
    if (machine != kMachineArm)
        fail(Cause::Format, "an ELF file for machine " + std::to_string(machine) +
                                ", not ARM (" + std::to_string(kMachineArm) + ")");

    const uint32_t entry = getLe32(data + 24);
    // These are held in 64 bits so that offset + entries * size, at most about 2^32 + 2^32, cannot
    // overflow in the bounds check below.
    const uint64_t tableOffset = getLe32(data + 28);
    const uint64_t entrySize = getLe16(data + 42);
    const uint64_t entries = getLe16(data + 44);
    // Larger entries are allowed: the stride is entrySize and only the first 32 bytes of each are
    // read.
    if (entries > 0 && entrySize < kProgramHeaderSize)
        fail(Cause::Format, "the ELF file's program headers are " + std::to_string(entrySize) +
                                " bytes each, fewer than the " + std::to_string(kProgramHeaderSize) +
                                " of a 32-bit one");
    if (tableOffset + entries * entrySize > size)
        fail(Cause::Format, "the ELF file's program header table (" + std::to_string(entries) +
                                " entries from offset " + std::to_string(tableOffset) +
                                ") runs past the end of the file (" + std::to_string(size) + " bytes)");

    std::vector<Piece> pieces;
    for (uint64_t i = 0; i < entries; ++i) {
        const unsigned char* header = data + tableOffset + i * entrySize;
        if (getLe32(header) != kLoadSegment) continue;
        const uint64_t offset = getLe32(header + 4);
        const uint64_t address = getLe32(header + 12);  // p_paddr: where it lies in flash
        const uint64_t fileSize = getLe32(header + 16);
        const uint64_t memorySize = getLe32(header + 20);
        const std::string where = "program header " + std::to_string(i);
        // A segment with no bytes in the file adds nothing; only fileSize bytes are placed, never
        // the rest of memorySize.
        if (fileSize == 0) continue;
        if (fileSize > memorySize)
            fail(Cause::Format, where + ": " + std::to_string(fileSize) +
                                    " bytes in the file but only " + std::to_string(memorySize) +
                                    " in memory");
        // Both values are below 2^32, so the sum cannot wrap.
        if (offset + fileSize > size)
            fail(Cause::Format, where + ": its bytes, at file offset " + std::to_string(offset) +
                                    " to " + std::to_string(offset + fileSize - 1) +
                                    ", lie past the end of the file (" + std::to_string(size) +
                                    " bytes)");
        pieces.push_back(Piece{address, static_cast<std::size_t>(fileSize),
                               static_cast<std::size_t>(offset), where});
    }
    FirmwareImage image = place(ImageFormat::Elf, std::move(pieces), data,
                                "the ELF file has no loadable segment with bytes in the file");
    // An entry address of 0 is taken as none, so the summary falls back to the reset vector.
    if (entry != 0) image.entryPoint = entry;
    return image;
}

bool isElf(const unsigned char* data, std::size_t size) {
    // The four-byte ELF magic: 0x7F followed by "ELF".
    return size >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

// ':' after any blank lines. A raw binary cannot start so and be firmware: its first
// byte would be the low byte of a stack pointer that is not word-aligned.
bool startsAsHex(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && (data[i] == '\n' || data[i] == '\r')) ++i;
    // Only CR and LF are skipped before the ':'.
    return i < size && data[i] == ':';
}

// Whole MiB, rounded down.
std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

const char* imageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Raw: return "raw binary";
        case ImageFormat::IntelHex: return "Intel HEX";
        case ImageFormat::Elf: return "ELF";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

// The bytes start at kRegionStart, so their count is the extent the image takes in the region.
bool FirmwareImage::fits() const { return bytes.size() <= Uploader::kApplicationRegionBytes; }

FirmwareImage readFirmwareImage(const unsigned char* data, std::size_t size) {
    // The size cap comes before parsing, so no reader sees more than kMaxImageFileBytes.
    if (size == 0) fail(ImageError::Cause::Empty, "the image is empty: there is nothing to write");
    if (size > kMaxImageFileBytes)
        fail(ImageError::Cause::Format, "the image is " + std::to_string(size) +
                                            " bytes; no image file is larger than " +
                                            mib(kMaxImageFileBytes));
    // ELF is tested first; its magic cannot start a HEX file, as 0x7F is neither CR, LF nor ':'.
    if (isElf(data, size)) return readElf(data, size);
    if (startsAsHex(data, size)) return readHex(data, size);
    FirmwareImage image;
    image.format = ImageFormat::Raw;
    image.bytes.assign(data, data + size);
    image.firstAddress = kRegionStart;
    image.lastAddress = static_cast<uint32_t>(kRegionStart + (size - 1));  // size is capped
    return image;
}

FirmwareImage readFirmwareImageFile(const std::string& path) {
    using Cause = ImageError::Cause;
    auto systemFailure = [&](int error) {
        // The errno travels in the ImageError beside the message.
        throw ImageError(Cause::File, "cannot read image " + path + ": " + std::strerror(error), error);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) systemFailure(errno);
    // Closes the descriptor on every way out, the throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) systemFailure(errno);
    // A directory opens read-only without error, so it is refused here with EISDIR instead of
    // failing later at read.
    if (S_ISDIR(info.st_mode)) systemFailure(EISDIR);
    // Only a regular file's size is known in advance; pipes and devices are measured by the read
    // loop.
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kMaxImageFileBytes)
        throw ImageError(Cause::File, "image " + path + " is " + std::to_string(info.st_size) +
                                          " bytes; no image file is larger than " +
                                          mib(kMaxImageFileBytes));

    // One byte past the cap tells that a pipe or device holds too much.
    std::vector<unsigned char> bytes;
    const std::size_t limit = kMaxImageFileBytes + 1;
    unsigned char buffer[65536];
    while (bytes.size() < limit) {
        // Each read asks for no more than what is left up to one byte past the cap, so an
        // oversized stream stops there.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
        // A read cut short by a signal is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) systemFailure(errno);
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    if (bytes.size() > kMaxImageFileBytes)
        throw ImageError(Cause::File, "image " + path + " holds more than " +
                                          mib(kMaxImageFileBytes) + "; no image file is larger");
    return readFirmwareImage(bytes.data(), bytes.size());
}

VectorCheck checkVectorTable(const FirmwareImage& image) {
    VectorCheck check;
    if (image.bytes.size() < 8) {
        check.problem = "the image is " + std::to_string(image.bytes.size()) +
                        " bytes, too short for a vector table (a stack pointer and a reset "
                        "address, 8 bytes)";
        return check;
    }
    const uint32_t sp = getLe32(image.bytes.data());
    const uint32_t reset = getLe32(image.bytes.data() + 4);
    check.stackPointer = sp;
    check.resetAddress = reset;
    // The Thumb bit is cleared before the range check, so an address in the region passes that
    // check and then is tested for the bit itself.
    const uint32_t resetTarget = reset & ~1u;
    // The checks run in this order and only the first failure is reported; when the image starts
    // above the region start, its first bytes are 0xFF filler, not a vector table.
    if (image.firstAddress > kRegionStart) {
        check.problem = "the image starts at " + hex(image.firstAddress) + ", not at " +
                        hex(kRegionStart) + " where the drive looks for its vector table";
    } else if (sp <= kRamStart || sp > kRamEnd) {
        check.problem = "the first word, " + hex(sp) + ", is no stack pointer in RAM (above " +
                        hex(kRamStart) + ", at most " + hex(kRamEnd) + ")";
    } else if (sp % 4 != 0) {
        check.problem = "the first word, " + hex(sp) +
                        ", is no stack pointer: it is not word-aligned";
    } else if (resetTarget < kRegionStart || resetTarget >= kRegionEnd) {
        check.problem = "the second word, " + hex(reset) +
                        ", is no reset address in the application region " + regionText();
    } else if ((reset & 1u) == 0) {
        check.problem = "the second word, " + hex(reset) +
                        ", is no reset address: its lowest bit is clear, and a Cortex-M "
                        "core runs only Thumb code, whose addresses have it set";
    } else {
        check.ok = true;
    }
    return check;
}

ImageSummary summarizeImage(const FirmwareImage& image) {
    ImageSummary summary;
    summary.format = image.format;
    summary.firstAddress = image.firstAddress;
    summary.lastAddress = image.lastAddress;
    summary.size = static_cast<uint32_t>(image.bytes.size());
    // The whole-image CRC covers the bytes as stored, with no padding.
    summary.crc = CalcCRC(image.bytes.data(), summary.size);
    summary.fits = image.fits();
    summary.vectors = checkVectorTable(image);

    constexpr std::size_t kPage = Uploader::kPageSize;
    unsigned char page[kPage];
    // Example: an image of kPage + 10 bytes gives two pages, the second holding 10 image bytes and
    // kPage - 10 zeros. Zero padding here differs from the 0xFF that fills gaps inside the image.
    for (std::size_t offset = 0; offset < image.bytes.size(); offset += kPage) {
        // As Uploader::sendPage: the rest of the last page is zeros.
        const std::size_t n = std::min(kPage, image.bytes.size() - offset);
        std::memcpy(page, image.bytes.data() + offset, n);
        std::memset(page + n, 0, kPage - n);
        summary.pages.push_back(
            PageCrc{static_cast<uint32_t>(kRegionStart + offset), CalcCRC(page, kPage)});
    }

    // An entry point named by the file wins; otherwise the vector table's reset address is given
    // and marked as not from the file.
    if (image.entryPoint) {
        summary.entryPoint = image.entryPoint;
        summary.entryPointFromFile = true;
    } else {
        summary.entryPoint = summary.vectors.resetAddress;
    }
    return summary;
}

}  // namespace qorvex
