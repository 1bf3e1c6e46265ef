#pragma once
// Drive firmware files as the toolchain writes them (raw binary, Intel HEX, ELF), read
// into the bytes the uploader writes from Uploader::kStartAddress, and checked before
// anything is sent.
//
// The checks exist because the classic way to brick a drive is an image linked for the
// wrong address: built for the start of flash instead of the application region after
// the bootloader, or not firmware at all. The bootloader takes any bytes and its page
// CRCs only prove that they arrived, so a wrong image is reported as written and the
// drive then never starts. HEX and ELF files say where each byte belongs, and anything
// outside the application region is refused; a raw binary says nothing, so its first
// two words are checked as the vector table the drive will boot from.
//
// Every function here works on bytes only, except readFirmwareImageFile; none prints.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorvex {

enum class ImageFormat { Raw, IntelHex, Elf };

// "raw binary", "Intel HEX" or "ELF".
const char* imageFormatName(ImageFormat format);

// A file or buffer that cannot be an image for the drive. The message says what is
// wrong without naming the file (the caller knows it), except for Cause::File.
class ImageError : public std::runtime_error {
public:
    enum class Cause {
        File,       // the file cannot be opened or read, or is too large to be an image
        Format,     // not well-formed: a HEX syntax or checksum error (with its line
                    // number), an ELF that is not 32-bit little-endian ARM or whose
                    // tables lie beyond the file, input larger than kMaxImageFileBytes
        Placement,  // bytes outside the application region, or given twice (with the
                    // address range)
        Empty,      // nothing to write
    };

    ImageError(Cause cause, const std::string& message, int systemError = 0)
        : std::runtime_error(message), cause_(cause), systemError_(systemError) {}

    Cause cause() const noexcept { return cause_; }
    // The errno of a failed open or read (Cause::File); otherwise 0.
    int systemError() const noexcept { return systemError_; }

private:
    Cause cause_;
    int systemError_;
};

// The largest file or buffer taken as an image. A drive holds 108 KiB and its HEX file
// is under 300 KiB, but an ELF file carries its debug information too, often several
// MiB; anything larger is refused before it is read.
constexpr std::size_t kMaxImageFileBytes = std::size_t{32} << 20;

struct FirmwareImage {
    ImageFormat format = ImageFormat::Raw;
    // The lowest and highest address (inclusive) that the file gives a byte for. A raw
    // binary starts at Uploader::kStartAddress.
    uint32_t firstAddress = 0;
    uint32_t lastAddress = 0;
    // The bytes to write from Uploader::kStartAddress up to lastAddress; addresses the
    // file leaves out (before firstAddress, or between its records or segments) are
    // 0xFF, as erased flash reads.
    std::vector<unsigned char> bytes;
    // Where the file says the program starts: an ELF file's e_entry (when not 0) or a
    // HEX file's type-05 record. A raw binary has none.
    std::optional<uint32_t> entryPoint;

    // Whether the bytes fit the application region (Uploader::kApplicationRegionBytes).
    // Only a raw binary can be too large: a HEX or ELF file that places bytes beyond
    // the region is refused when it is read.
    bool fits() const;
};

// Reads an image from a file's contents. The format is chosen by content, never by a
// file name: an ELF file starts with 0x7F 'E' 'L' 'F', an Intel HEX file with ':' (after
// any blank lines), and anything else is a raw binary (no raw image can start like
// either, as its first word would be no word-aligned stack pointer in RAM).
//
// - Raw binary: the bytes as they are, starting at Uploader::kStartAddress. Its size is
//   not checked here (see fits()), so that an oversized one can still be described.
// - Intel HEX: records 00 (data), 01 (end of file), 02 (extended segment address),
//   04 (extended linear address) and 05 (start linear address), each with its
//   checksum checked; lines end in LF or CRLF, and blank lines are skipped. The
//   end-of-file record is required (a file without it may be cut short), and anything
//   but blank lines after it is refused (two files run together).
// - ELF: 32-bit little-endian ARM; the file bytes (p_filesz) of each PT_LOAD program
//   header, placed at its physical address, which is where the bytes lie in flash
//   (initialised data runs from RAM but is stored in flash).
//
// A HEX or ELF image must place each byte inside the application region, from
// Uploader::kStartAddress up to Uploader::kFlashEnd, and no byte twice.
// Throws ImageError (Format, Placement or Empty) with the line number, program header
// or address range at fault.
FirmwareImage readFirmwareImage(const unsigned char* data, std::size_t size);

// The same, from a file. A file larger than kMaxImageFileBytes is refused before it is
// read, and a pipe or device is read no further than that. Throws ImageError: Cause::File (naming
// the path) when it cannot be read, else as readFirmwareImage.
FirmwareImage readFirmwareImageFile(const std::string& path);

// The drive boots the application the way a Cortex-M core does: the bootloader at the
// start of flash hands over to the vector table at Uploader::kStartAddress, whose
// first word is loaded as the stack pointer and whose second is jumped to. The stack
// pointer lies in the drive's RAM and is usually its end; the reset address lies in the
// application and has its lowest bit set, as every Cortex-M branch target does (Thumb
// code). The page size and CRC of the uploader are those of such a part as well.
constexpr uint32_t kRamStart = 0x20000000;  // a stack pointer lies above it
constexpr uint32_t kRamEnd = 0x20020000;    // and at most here (128 KiB of RAM)

struct VectorCheck {
    bool ok = false;
    // The first two words at Uploader::kStartAddress; absent when the image is shorter.
    std::optional<uint32_t> stackPointer;
    std::optional<uint32_t> resetAddress;
    // Why the image is refused, in a sentence that names no front end's option; empty
    // when ok.
    std::string problem;
};

// Checks the first two words of the image as the drive's vector table (see above).
// An image that does not start at Uploader::kStartAddress fails it too.
VectorCheck checkVectorTable(const FirmwareImage& image);

struct PageCrc {
    uint32_t address;  // where the page is written
    uint32_t crc;      // CalcCRC of the page as the uploader sends it
};

struct ImageSummary {
    ImageFormat format = ImageFormat::Raw;
    uint32_t firstAddress = 0;
    uint32_t lastAddress = 0;
    uint32_t size = 0;  // bytes written, from Uploader::kStartAddress
    // One entry a page: the uploader sends whole pages, the last one padded with zeros,
    // and the bootloader checks each against its CRC.
    std::vector<PageCrc> pages;
    uint32_t crc = 0;  // CalcCRC of the image's bytes, without the padding
    // The file's entry point, else the reset address of the vector table; absent when
    // there is neither.
    std::optional<uint32_t> entryPoint;
    bool entryPointFromFile = false;
    bool fits = false;
    VectorCheck vectors;
};

ImageSummary summarizeImage(const FirmwareImage& image);

}  // namespace qorvex
