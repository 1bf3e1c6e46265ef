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

    // One request and its answer, the way every adapter command goes out: transmit()
    // waiting for `responseLength` bytes, with a settle step before it. `answerWithinMs`
    // is how long the adapter itself may take to answer this request: the wait byte of
    // a generic frame, or the command's own answer time.
    //
    // Why: the adapter serves one request at a time, in order, and answers every one.
    // An answer that comes after the host stopped waiting (the adapter waited for a
    // drive almost as long as the host did, then the link added a few ms) is still on
    // its way when the next request goes out; the flush before that request cannot drop
    // bytes that have not arrived, so it would be read as the next request's answer,
    // and every answer after it one exchange late. So after an exchange that ended
    // without its whole answer (no answer, a short one, one that failed its CRC check,
    // a thrown error), the next exchange first reads and drops what is still coming:
    // until the missing answer has come whole, or until the adapter's own wait for the
    // missed request plus kLinkMarginUs has passed with the line quiet. An exchange that
    // got its whole answer costs nothing. The adapter object knows the wait and passes
    // it here; the transport knows the line (dropLateAnswer), so USB, UART and SPI share
    // this one mechanism. The update loop's frames do not go through here: its threads
    // keep their one outstanding frame to themselves, and its answer is never owed.
    bool exchange(char* frame, int length, int timeoutMs, int responseLength, bool faultVerbose,
                  int answerWithinMs);
    // Link time an answer may need beyond the adapter's own wait: the request's way in,
    // the answer's way out and the adapter's own work, with room to spare over the few
    // ms a USB link takes.
    static constexpr int64_t kLinkMarginUs = 25000;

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

    // The line part of the settle step: reads and drops what the adapter sends for up to
    // `budgetUs`, and stops early once `answerLength` answer bytes (and the link's own
    // trailer) have come. This one reads through receive(), which suits the serial
    // links; SPI, where the host clocks every byte, has its own.
    virtual void dropLateAnswer(int answerLength, int64_t budgetUs);
    // Microseconds on a monotonic clock, for the settle step. A test link that models the
    // passing of time (rather than waiting) gives its own.
    virtual int64_t monotonicUs() const;

    uint32_t msgCounter = 0;
    uint32_t errorCounter = 0;
    BusType_E busType = USB;
    int32_t bytesReceived = 0;
    char rxBuffer[kRxBufferSize];

private:
    // Waits out the answer still owed by the last exchange, if it missed (see exchange).
    void settle();

    // An answer of `owedBytes` may still come until `owedUntilUs` (monotonicUs).
    bool answerOwed_ = false;
    int owedBytes_ = 0;
    int64_t owedUntilUs_ = 0;
};

}  // namespace qorvex
