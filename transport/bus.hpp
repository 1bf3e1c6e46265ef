#pragma once
// The abstract link between the adapter driver and the Kestrix adapter. It moves
// opaque byte frames; the driver reads answers in place through getRxBuffer.

#include <cstdint>
#include <string>

namespace qorvex {

enum BusType_E : int32_t { USB = 0, SPI = 1, UART = 2 };

class Bus {
public:
    static constexpr int kRxBufferSize = 2048;
    // Receive operations clear this much of the buffer before reading.
    static constexpr int kRxClearSize = 1024;
    // A run of failed exchanges longer than this is fatal.
    static constexpr uint32_t kMaxConsecutiveErrors = 5;
    // The message counter (and with it the error run) restarts past this.
    static constexpr uint32_t kMessageWindow = 1000;

    virtual ~Bus() = default;

    // Sends `length` bytes of `frame`; with `waitForResponse` also waits up to
    // `timeoutMs` for an answer of `responseLength` bytes. UART and SPI write a
    // 4-byte CRC trailer behind the frame, so `frame` needs that much room.
    // Counts as one exchange for the fatal-error rule (manageMsgErrors).
    virtual bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                          int responseLength, bool faultVerbose) = 0;
    // Full-duplex exchange; only SPI has one.
    virtual bool transfer(char* frame, int length, int responseLength);
    // Waits for an answer without sending; true when at least one valid byte came.
    virtual bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose);
    virtual uint64_t getId() = 0;
    virtual std::string getDeviceName() = 0;
    virtual void flushReceiveBuffer();
    // True once the device has gone for good (unplugged, hung up): every later
    // exchange on this object fails at once. False where a link cannot tell.
    virtual bool deviceGone() const { return false; }

    int32_t getBytesReceived() const { return bytesReceived; }
    BusType_E getType() const { return busType; }
    // No bounds check: callers use indexes 0 to kRxBufferSize - 1.
    char* getRxBuffer(int index) { return rxBuffer + index; }

    // Counts one exchange with its outcome; throws "Fatal communication error!"
    // (const char*) on the sixth failure in a row. Returns `success` otherwise.
    bool manageMsgErrors(bool success);

protected:
    Bus() = default;
    explicit Bus(BusType_E type) : busType(type) {}

    uint32_t msgCounter = 0;
    uint32_t errorCounter = 0;
    BusType_E busType = USB;
    int32_t bytesReceived = 0;
    char rxBuffer[kRxBufferSize];
};

}  // namespace qorvex
