#pragma once
// What the USB and UART transports share: a terminal line that the subclass opens and
// configures, requests written whole after stale input is dropped, and answers read
// within a timeout. A subclass adds its opening and its framing only.

#include <cstdint>
#include <mutex>
#include <string>

#include <qorvex/transport/bus.hpp>
#include <qorvex/transport/owner_process.hpp>

namespace qorvex {

class SerialDevice : public Bus {
public:
    // Ends the exclusive mode (TIOCNXCL) and closes the line, which releases its lock.
    // In a child of fork() it only closes its own descriptor: the exclusive mode and the
    // lock belong to the port the parent still uses.
    ~SerialDevice() override;

    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Frames the request (frameRequest), drops input still waiting, writes it and, when
    // asked, waits for the answer (awaitAnswer).
    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override;
    std::string getDeviceName() override { return deviceName_; }
    // Waits 1 ms, then drops output not yet sent.
    void flushReceiveBuffer() override;
    // True after a write found the port gone (EIO, ENXIO, ENODEV): a descriptor on a
    // port that went away never works again.
    bool deviceGone() const override { return gone_; }

protected:
    SerialDevice(BusType_E type, std::string deviceName);

    // Frames `length` bytes of `frame` in place; returns how many bytes to write.
    virtual int frameRequest(char* frame, int length) = 0;
    // Says that a write failed with `err`, in the link's own words.
    virtual void reportWriteFailure(int err) = 0;
    // Waits for the answer to the request just written; true when it came.
    virtual bool awaitAnswer(int responseLength, int timeoutMs, bool faultVerbose) = 0;

    // The step probe on a serial line: written without the flush (an earlier probe's
    // answer may be on its way), then the line read as a stream.
    ProbeOutcome probeLine(char* request, int length,
                           const std::function<bool(const char*, int)>& take,
                           int64_t budgetUs) override;
    // Answers are framed as requests are (a CRC trailer on UART, nothing on USB).
    int frameAnswer(char* answer, int length) override { return frameRequest(answer, length); }

    // Clears the start of the receive buffer, then reads up to `wanted` bytes (at most
    // the buffer's size) within `timeoutMs`. Returns bytesReceived.
    int32_t readAnswer(int64_t wanted, int timeoutMs);

    // The open line, or -1; the subclass opens it, this class closes it.
    int fd_ = -1;
    std::string deviceName_;
    // The process that opened the line; a destructor running in another (a child of
    // fork()) leaves the line's state alone.
    const OwnerProcess owner_;

private:
    // Held while readAnswer reads, so that the update loop's receiver thread and a
    // waiting transmit() never read the line at the same time. transmit() writes
    // without it: the loop's sender may write while its receiver waits.
    std::mutex readMutex_;
    // Set by transmit(), on the caller's thread.
    bool gone_ = false;
};

}  // namespace qorvex
