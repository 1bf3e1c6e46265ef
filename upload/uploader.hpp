#pragma once
// Writes a drive firmware image into one drive through its bootloader, one
// generic CAN-FD frame at a time through the adapter, plus the page CRC and the
// progress bar the upload rests on.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <utility>

namespace qorvex {

class Kestrix;

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first, start 0xFFFFFFFF,
// no final XOR). The bootloader checks every page against it.
uint32_t CalcCRC(const unsigned char* data, uint32_t length);

// Redraws the one-line progress bar for `fraction` (0 to 1) in place; at 1 the line is
// ended so that later text starts on a fresh line.
void printProgress(double fraction);

class Uploader {
public:
    static constexpr int32_t kPageSize = 2048;
    static constexpr int32_t kFrameSize = 64;
    static constexpr int32_t kFramesPerPage = kPageSize / kFrameSize;
    static constexpr int kInitTries = 4;
    static constexpr uint32_t kStartAddress = 0x08005000;
    // The bootloader writes the application from kStartAddress to the end of the drive's
    // 128 KiB of flash: 110,592 bytes, 54 pages. A larger image does not fit; every front
    // end refuses it before anything is sent.
    static constexpr uint32_t kFlashEnd = 0x08020000;
    static constexpr uint32_t kApplicationRegionBytes = kFlashEnd - kStartAddress;

    // Uploads `imageLength` bytes at `image`. `kestrix` and the bytes are not owned and
    // must outlive the uploader. The library carries no image: the programs of this
    // source tree that write the built-in one pass tornel_bin (upload/tornel_bin.hpp).
    Uploader(Kestrix* kestrix, const unsigned char* image, uint32_t imageLength);

    // Writes the whole image into drive `id` and starts it. With `wait` the drive is
    // taken to be in its bootloader already, so no reset request is sent. True when
    // every page's write command was answered "OK" and the boot command sent (its
    // answer is only reported). An answer is always its own request's: after a missed
    // one the adapter link is put back in step before the next request (Bus::exchange),
    // so a late answer can never make a page count as written. Leaves the adapter at
    // 1 Mbps.
    bool perform(int32_t id, bool wait);

    // The steps of perform, in order.
    void sendResetCmd();
    bool sendInitCmd(bool wait);
    bool sendPageProgCmd();
    bool sendPage();
    bool sendWriteCmd(const unsigned char* buffer, int32_t length);
    bool sendBootCmd();

    // While `*flag` is non-zero, perform stops before its next exchange and returns
    // false without a message of its own; the caller tells the user. The flag is
    // meant to be set from a signal handler; null (the default) never stops.
    void setStopFlag(const volatile std::sig_atomic_t* flag) { stopFlag = flag; }
    // The same for a stop that another thread requests: perform stops while `*token` is
    // true. Null (the default) never stops.
    void setStopToken(const std::atomic<bool>* token) { stopToken = token; }
    // Asked on perform's thread before every exchange: true stops the upload there, as a
    // stop request does. Empty (the default): never.
    using CancelCallback = std::function<bool()>;
    void setCancelCallback(CancelCallback callback) { cancelCallback = std::move(callback); }
    bool stopRequested() const {
        return (stopFlag != nullptr && *stopFlag != 0) ||
               (stopToken != nullptr && stopToken->load()) || (cancelCallback && cancelCallback());
    }

    // Called on perform's thread after each page is written, with the pages written so
    // far and the page count, for callers that show progress their own way; the
    // progress bar is then not printed. Empty (the default): the bar is printed.
    using PageCallback = std::function<void(int32_t pagesWritten, int32_t pageCount)>;
    void setPageCallback(PageCallback callback) { pageCallback = std::move(callback); }

    // The step perform reached: when it returned false, the one that failed; when it
    // returned true, Done, or Boot when the boot command went unanswered.
    enum class Step { Detection, PageProgram, PageData, PageWrite, Boot, Done };
    Step getStep() const { return step; }
    // The page (from 0) that PageData or PageWrite was about.
    int32_t getStepPage() const { return stepPage; }

    int32_t getFileSize() const { return fileSize; }
    int32_t getPageCount() const { return pageCount; }
    int32_t getCurrentPage() const { return currentPage; }

private:
    // One exchange with the bootloader: sends `length` bytes and leaves the drive's
    // answer in `answer` (zeroed first). True when the drive answered at all.
    bool exchange(const unsigned char* data, int32_t length, int32_t timeoutMs,
                  unsigned char (&answer)[kFrameSize]);

    Kestrix* kestrix;
    int32_t fileSize = 0;
    int32_t pageCount = 0;
    int32_t currentPage = 0;
    int32_t driveId = 0;
    const unsigned char* image;
    uint32_t imageLength;
    const volatile std::sig_atomic_t* stopFlag = nullptr;
    const std::atomic<bool>* stopToken = nullptr;
    CancelCallback cancelCallback;
    PageCallback pageCallback;
    // Last, so that the members before keep their places.
    Step step = Step::Detection;
    int32_t stepPage = 0;
};

}  // namespace qorvex
