#pragma once
// Firmware files made from their fields for tests: Intel HEX records with their
// checksums computed here, and 32-bit little-endian ARM ELF files.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fwfiles {

using Bytes = std::vector<unsigned char>;

inline void putLe(Bytes& out, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A vector table (stack pointer, reset address) followed by `extra` bytes of code.
inline Bytes vectors(uint32_t sp, uint32_t reset, Bytes extra = {}) {
    Bytes out;
    putLe(out, sp, 4);
    putLe(out, reset, 4);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// ---- Intel HEX records, with their checksums computed here ----

inline std::string record(unsigned type, unsigned address, const Bytes& data,
                   const char* lineEnd = "\n") {
    std::string text = ":";
    char pair[4];
    unsigned sum = 0;
    auto put = [&](unsigned byte) {
        std::snprintf(pair, sizeof pair, "%02X", byte & 0xFF);
        text += pair;
        sum += byte;
    };
    put(static_cast<unsigned>(data.size()));
    put(address >> 8);
    put(address);
    put(type);
    for (unsigned char b : data) put(b);
    put(0x100 - (sum & 0xFF));
    return text + lineEnd;
}
inline std::string data(unsigned address, const Bytes& bytes) { return record(0x00, address, bytes); }
inline std::string endOfFile() { return record(0x01, 0, {}); }
inline std::string segment(unsigned base) { return record(0x02, 0, {Bytes{uint8_t(base >> 8), uint8_t(base)}}); }
inline std::string linear(unsigned upper) { return record(0x04, 0, {Bytes{uint8_t(upper >> 8), uint8_t(upper)}}); }
inline std::string start(uint32_t address) {
    return record(0x05, 0, {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                            uint8_t(address)});
}

// ---- A 32-bit little-endian ARM ELF file, made from its fields ----

struct ElfSegment {
    uint32_t type = 1;  // PT_LOAD
    uint32_t vaddr = 0;
    uint32_t paddr = 0;
    Bytes bytes;
    uint32_t bss = 0;  // memory size beyond the file bytes
};

struct ElfFile {
    unsigned char elfClass = 1;  // 32-bit
    unsigned char byteOrder = 1;  // little-endian
    uint16_t machine = 40;        // ARM
    uint32_t entry = 0x08005145;
    std::vector<ElfSegment> segments;

    // Header, program header table, then each segment's bytes.
    Bytes build() const {
        Bytes out = {0x7F, 'E', 'L', 'F', elfClass, byteOrder, 1, 0};
        out.resize(16, 0);
        putLe(out, 2, 2);  // ET_EXEC
        putLe(out, machine, 2);
        putLe(out, 1, 4);
        putLe(out, entry, 4);
        putLe(out, 52, 4);  // e_phoff
        putLe(out, 0, 4);   // e_shoff
        putLe(out, 0x05000200, 4);
        putLe(out, 52, 2);
        putLe(out, 32, 2);
        putLe(out, static_cast<uint32_t>(segments.size()), 2);
        putLe(out, 40, 2);
        putLe(out, 0, 2);
        putLe(out, 0, 2);
        uint32_t offset = 52 + 32 * static_cast<uint32_t>(segments.size());
        for (const ElfSegment& s : segments) {
            putLe(out, s.type, 4);
            putLe(out, offset, 4);
            putLe(out, s.vaddr, 4);
            putLe(out, s.paddr, 4);
            putLe(out, static_cast<uint32_t>(s.bytes.size()), 4);
            putLe(out, static_cast<uint32_t>(s.bytes.size()) + s.bss, 4);
            putLe(out, 5, 4);
            putLe(out, 4, 4);
            offset += static_cast<uint32_t>(s.bytes.size());
        }
        for (const ElfSegment& s : segments) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        return out;
    }
};

// A whole HEX file that places `bytes` at `address` (a multiple of 16, so that no
// record runs over a 64 KiB boundary): an extended linear address record wherever the
// upper half changes, data records of 16 bytes, the end-of-file record.
inline std::string hexFile(uint32_t address, const Bytes& bytes) {
    std::string text;
    uint32_t upper = 0xFFFFFFFF;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const uint32_t here = address + static_cast<uint32_t>(at);
        if ((here >> 16) != upper) {
            upper = here >> 16;
            text += linear(upper);
        }
        const std::size_t end = at + 16 < bytes.size() ? at + 16 : bytes.size();
        text += data(here & 0xFFFF, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return text + endOfFile();
}

}  // namespace fwfiles
