// Firmware files as users hand them in: arbitrary bytes are read as an image, then
// summarized and checked, and what is accepted must keep the image's invariants. A HEX
// input is read a second time with each record's checksum put right, so that mutations
// reach the records' meaning and not only the checksum test.

#include <cstddef>
#include <cstdint>
#include <string>

#include <qorvex/upload/firmware_image.hpp>
#include <qorvex/upload/uploader.hpp>

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Rewrites the last two hex digits of every well-formed-looking record line.
std::string withChecksums(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        size_t last = end;
        if (last > begin && text[last - 1] == '\r') --last;
        const size_t digits = last - begin - (last > begin ? 1 : 0);
        bool hex = last > begin && text[begin] == ':' && digits >= 10 && digits % 2 == 0;
        for (size_t i = begin + 1; hex && i < last; ++i) hex = digit(text[i]) >= 0;
        if (hex) {
            unsigned sum = 0;
            for (size_t i = begin + 1; i + 2 < last; i += 2)
                sum += static_cast<unsigned>(digit(text[i]) * 16 + digit(text[i + 1]));
            static const char kHex[] = "0123456789ABCDEF";
            const unsigned checksum = (0x100u - (sum & 0xFFu)) & 0xFFu;
            text[last - 2] = kHex[checksum >> 4];
            text[last - 1] = kHex[checksum & 0xF];
        }
        begin = end + 1;
    }
    return text;
}

void readAndCheck(const unsigned char* data, size_t size) {
    qorvex::FirmwareImage image;
    try {
        image = qorvex::readFirmwareImage(data, size);
    } catch (const qorvex::ImageError& e) {
        if (std::string(e.what()).empty()) __builtin_trap();
        return;
    }
    constexpr uint32_t kStart = qorvex::Uploader::kStartAddress;
    if (image.bytes.empty() || image.firstAddress < kStart ||
        image.lastAddress - kStart + 1 != image.bytes.size())
        __builtin_trap();
    if (image.format == qorvex::ImageFormat::Raw) {
        if (image.bytes.size() != size || image.firstAddress != kStart) __builtin_trap();
    } else if (image.lastAddress >= qorvex::Uploader::kFlashEnd || !image.fits()) {
        __builtin_trap();
    }

    const qorvex::ImageSummary summary = qorvex::summarizeImage(image);
    const size_t pages = (image.bytes.size() + qorvex::Uploader::kPageSize - 1) /
                         static_cast<size_t>(qorvex::Uploader::kPageSize);
    if (summary.pages.size() != pages || summary.size != image.bytes.size()) __builtin_trap();
    const qorvex::VectorCheck& check = summary.vectors;
    if (check.ok == !check.problem.empty()) __builtin_trap();
    if (check.ok && (!check.stackPointer || !check.resetAddress)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readAndCheck(data, size);
    if (size > 0 && data[0] == ':') {
        const std::string repaired = withChecksums(data, size);
        readAndCheck(reinterpret_cast<const unsigned char*>(repaired.data()), repaired.size());
    }
    return 0;
}
