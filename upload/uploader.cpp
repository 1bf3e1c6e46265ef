#include <qorvex/upload/uploader.hpp>

#include <array>
#include <cstring>
#include <iostream>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/log_stream.hpp>

#include "driver/bytes.hpp"
#include "transport/clock.hpp"

namespace qorvex {
namespace {

// Host timeouts of the bootloader exchanges.
constexpr int32_t kResetTimeoutMs = 100;
constexpr int32_t kInitTimeoutMs = 50;
constexpr int32_t kProgramTimeoutMs = 500;
// Pause after each write command's exchange.
constexpr int64_t kAfterWriteUs = 50;

constexpr unsigned char kResetRequest[] = {0x13, 0x00};

// A bootloader command: its id and a 32-bit value.
using Command = std::array<unsigned char, 5>;
constexpr Command command(unsigned char id, uint32_t value) {
    Command c{};
    c[0] = id;
    putLe32(c.data() + 1, value);
    return c;
}

constexpr Command kInitCommand = command(0xA1, Uploader::kStartAddress);
constexpr Command kPageProgCommand = command(0xA2, 0);
constexpr Command kBootCommand = command(0xA3, 0);
constexpr unsigned char kWriteCommandId = 0xA4;

// The answer is the text "OK": 'O', 'K' and then the end of the text. The buffer was
// zeroed before the exchange, so an answer of exactly two bytes ends in 0 as well.
bool isOk(const unsigned char (&answer)[Uploader::kFrameSize]) {
    return answer[0] == 'O' && answer[1] == 'K' && answer[2] == 0;
}

}  // namespace

Uploader::Uploader(Kestrix* kestrix, const unsigned char* image, uint32_t imageLength)
    : kestrix(kestrix), image(image), imageLength(imageLength) {}

bool Uploader::exchange(const unsigned char* data, int32_t length, int32_t timeoutMs,
                        unsigned char (&answer)[kFrameSize]) {
    std::memset(answer, 0, sizeof answer);
    return kestrix->sendGenericFDCanFrame(static_cast<uint16_t>(driveId), length, data, answer,
                                          timeoutMs);
}

bool Uploader::perform(int32_t id, bool wait) {
    // The 50 us pause after each page write lasts well over twice that under the
    // default timer slack, 43 times an upload.
    const TimerSlackGuard preciseTimers;
    fileSize = static_cast<int32_t>(imageLength);
    pageCount = (fileSize + kPageSize - 1) / kPageSize;
    currentPage = 0;
    step = Step::Detection;
    stepPage = 0;
    driveId = id;

    if (stopRequested()) return false;
    if (!wait) sendResetCmd();

    // The bootloader talks at 1 Mbps only; the reset request above went out at the
    // rate the running firmware uses.
    if (kestrix->getCurrentBaudrate() != BAUD_1M) kestrix->configKestrixBaudrate(BAUD_1M, false);

    bool detected = false;
    for (int attempt = 0; attempt < kInitTries && !detected; ++attempt) {
        if (stopRequested()) return false;
        detected = sendInitCmd(wait);
    }
    if (!detected) return false;

    step = Step::PageProgram;
    if (stopRequested() || !sendPageProgCmd()) return false;

    while (currentPage < pageCount) {
        if (!sendPage()) {
            if (!stopRequested()) logStream() << std::endl;
            return false;
        }
        if (pageCallback) {
            pageCallback(currentPage, pageCount);
        } else {
            printProgress(static_cast<double>(currentPage) / static_cast<double>(pageCount));
        }
    }

    if (stopRequested()) return false;
    step = Step::Boot;
    if (sendBootCmd()) step = Step::Done;
    return true;
}

void Uploader::sendResetCmd() {
    logStream() << "[KESTRIX] Entering bootloader mode..." << std::endl;
    unsigned char answer[kFrameSize];
    if (!exchange(kResetRequest, sizeof kResetRequest, kResetTimeoutMs, answer)) {
        logStream() << "[KESTRIX] Error while sendind bootloader enter command! Checking if not "
                     "already in bootloader mode..."
                  << std::endl;
    }
}

bool Uploader::sendInitCmd(bool wait) {
    if (!wait) logStream() << "[KESTRIX] Detecting bootloader mode..." << std::endl;
    unsigned char answer[kFrameSize];
    try {
        exchange(kInitCommand.data(), kInitCommand.size(), kInitTimeoutMs, answer);
    } catch (const char*) {
        // A run of failed exchanges is expected while the drive restarts into its
        // bootloader; the answer stays zero and counts as no answer. Not so once the
        // adapter itself has gone: nothing can answer any more, and a waiting run would
        // go round on failed writes for ever.
        if (kestrix->bus && kestrix->bus->deviceGone()) throw;
    }
    if (isOk(answer)) {
        logStream() << "[KESTRIX] Bootloader detected!" << std::endl;
        return true;
    }
    if (!wait) logStream() << "[KESTRIX] Bootloader mode could not be entered!" << std::endl;
    return false;
}

bool Uploader::sendPageProgCmd() {
    unsigned char answer[kFrameSize];
    exchange(kPageProgCommand.data(), kPageProgCommand.size(), kProgramTimeoutMs, answer);
    if (isOk(answer)) return true;
    logStream() << "\n[KESTRIX] Error while sending page program command!" << std::flush;
    return false;
}

bool Uploader::sendPage() {
    unsigned char page[kPageSize] = {};
    const int32_t offset = kPageSize * currentPage;
    const int32_t available = fileSize - offset;
    std::memcpy(page, image + offset,
                static_cast<size_t>(available < kPageSize ? available : kPageSize));

    step = Step::PageData;
    stepPage = currentPage;
    unsigned char answer[kFrameSize];
    for (int32_t frame = 0; frame < kFramesPerPage; ++frame) {
        if (stopRequested()) return false;
        exchange(page + kFrameSize * frame, kFrameSize, kProgramTimeoutMs, answer);
        if (!isOk(answer)) {
            logStream() << "\n[KESTRIX] Sending Page " << currentPage << " failed!" << std::flush;
            return false;
        }
    }
    ++currentPage;
    if (stopRequested()) return false;
    step = Step::PageWrite;
    return sendWriteCmd(page, kPageSize);
}

bool Uploader::sendWriteCmd(const unsigned char* buffer, int32_t length) {
    const uint32_t crc = CalcCRC(buffer, static_cast<uint32_t>(length));
    const Command write = command(kWriteCommandId, crc);
    unsigned char answer[kFrameSize];
    exchange(write.data(), write.size(), kProgramTimeoutMs, answer);
    pauseUs(kAfterWriteUs);
    if (isOk(answer)) return true;
    logStream() << "\n[KESTRIX] CRC fail!" << std::flush;
    return false;
}

bool Uploader::sendBootCmd() {
    unsigned char answer[kFrameSize];
    exchange(kBootCommand.data(), kBootCommand.size(), kProgramTimeoutMs, answer);
    if (isOk(answer)) return true;
    logStream() << "\n[KESTRIX] Error while sending boot command!" << std::endl;
    return false;
}

}  // namespace qorvex
