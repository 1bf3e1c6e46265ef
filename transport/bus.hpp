#pragma once
// The abstract link between the adapter driver and the Kestrix adapter. It moves
// opaque byte frames; the driver reads answers in place through getRxBuffer.

#include <cstdint>
#include <functional>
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
    // waiting for `responseLength` bytes, first putting the line back in step if the
    // exchange before it missed. `answerWithinMs` is how long the adapter itself may take
    // to answer this request: the wait byte of a generic frame, or the command's own
    // answer time.
    //
    // Why: the adapter serves one request at a time, in order, and answers every one.
    // An answer that comes after the host stopped waiting is still on its way when the
    // next request goes out; the flush before that request cannot drop bytes that have
    // not arrived, so it would be read as the next request's answer, and every answer
    // after it one exchange late. No wait on the clock can rule that out: how long the
    // adapter takes to forward an answer is bounded by nothing the host sees. Order can:
    // after an exchange that ended without its whole answer (no answer, a short one, one
    // that failed its CRC check, a thrown error, a stop) or with one its caller could not
    // take for its own (markOutOfStep), the next exchange first sends the step probe
    // (setStepProbeRequest), a request whose answer no drive's answer can be taken for,
    // and reads and drops everything until that answer has come. Whatever was still owed
    // came before it. A probe that goes unanswered is sent once more; when neither is
    // answered the exchange fails without sending its request (a failed exchange for the
    // fatal-error rule) and the next one probes again. A probe answer that comes later
    // still can at worst end a later probe early; the exchange after it then finds the
    // probe's answer in its place, which no caller takes for its own, and probes again.
    // Before a probe is known the old, weaker settle step serves: reading and dropping
    // until the adapter's own wait plus kLinkMarginUs has passed. An exchange that got its
    // whole answer costs nothing. The update loop's frames do not go through here: its
    // threads keep their one outstanding frame to themselves.
    bool exchange(char* frame, int length, int timeoutMs, int responseLength, bool faultVerbose,
                  int answerWithinMs);
    // Link time an answer may need beyond the adapter's own wait: the request's way in,
    // the answer's way out and the adapter's own work, with room to spare over the few
    // ms a USB link takes.
    static constexpr int64_t kLinkMarginUs = 25000;
    // The least a probe waits for its answer: an adapter may still be busy with a missed
    // request for longer than the host waited for it.
    static constexpr int kMinProbeWaitMs = 500;

    // The step probe: a request (`requestLength` bytes, unframed) and the exact answer
    // the adapter gives it, which must begin with a byte that no drive answer begins
    // with, and `answerWithinMs`, the adapter's own time for it. The adapter object sets
    // it once it has seen that answer, and sets the request again whenever what it must
    // say changes; a request set before any answer waits for one.
    void setStepProbeRequest(const uint8_t* request, int requestLength, int answerWithinMs);
    void setStepProbeAnswer(const uint8_t* answer, int answerLength);
    // True when the last exchange left an answer owed: the next one probes first.
    bool outOfStep() const { return answerOwed_; }
    // For a caller whose answer came whole but was not its request's (another command's
    // id, a status it cannot read): the line may be out of step, so the next exchange
    // probes first.
    void markOutOfStep() { answerOwed_ = true; }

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

    // What became of writing the step probe and reading for its answer.
    enum class ProbeOutcome { Answered, NoAnswer, Stopped, Gone, Unsupported };
    // Frames `request` in place as the link frames requests (room for the trailer
    // behind it), writes it without dropping what is waiting, then hands every byte the
    // link brings, in order, to `take` until `take` returns true (Answered) or `budgetUs`
    // has passed (NoAnswer). A stop request ends a wait the way an answer wait ends.
    // A link that cannot do this returns Unsupported and the settle step serves.
    virtual ProbeOutcome probeLine(char* request, int length,
                                   const std::function<bool(const char*, int)>& take,
                                   int64_t budgetUs);
    // Frames an answer in place as the link carries it (its CRC trailer on UART and
    // SPI), so that the probe's answer can be recognised byte for byte on the line.
    virtual int frameAnswer(char* /*answer*/, int length) { return length; }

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
    // Before a request goes out after a miss: true when the line is in step again (or was
    // settled the old way); false when it could not be put back in step or a stop request
    // cut that short, and nothing may be sent.
    bool restoreStep();
    // Sends the probe until its answer is seen, at most kStepProbeTries times.
    ProbeOutcome probeForStep();
    // The settle step for a link without a probe: waits out the owed answer's time.
    void settle();
    // Records that the exchange just made ended without its whole answer.
    void owe(int missingBytes, int64_t sentAtUs, int timeoutMs, int answerWithinMs);

    static constexpr int kStepProbeTries = 2;
    static constexpr int kMaxProbeFrame = 16;

    // All of these belong to the thread making exchanges (one at a time, by contract).
    // An answer of `owedBytes_` may still come until `owedUntilUs_` (monotonicUs), and the
    // adapter may still be busy with its request for `owedForMs_`.
    bool answerOwed_ = false;
    int owedBytes_ = 0;
    int64_t owedUntilUs_ = 0;
    int owedForMs_ = 0;
    // The step probe (setStepProbeRequest, setStepProbeAnswer); lengths 0 until set.
    uint8_t probeRequest_[kMaxProbeFrame] = {};
    int probeRequestLength_ = 0;
    int probeWithinMs_ = 0;
    uint8_t probeAnswer_[kMaxProbeFrame] = {};
    int probeAnswerLength_ = 0;
};

}  // namespace qorvex
