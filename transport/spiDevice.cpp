/*
 * Drives the adapter over spidev, where every exchange is one full-duplex ioctl transfer built in
 * the reused transfer_ record, with the CRC trailer added on the way out and checked on the way
 * in. Both constructors end in configure(), which writes mode, word size and speed and throws on
 * failure. transmit() clocks a frame out and, when an answer is wanted, hands over to receive(),
 * which polls single bytes until a non-zero one starts the answer and then clocks the rest in one
 * transfer. transfer(), dropLateAnswer() and probeLine() use the same polling with the txBuffer_
 * and rxBuffer pair, under mutex_.
 */
#include <qorvex/transport/spiDevice.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <qorvex/transport/log_stream.hpp>
#include <qorvex/transport/stop_request.hpp>

#include "transport/clock.hpp"
#include "transport/debug_dump.hpp"

namespace {

// Each message is logged and then thrown as the same const char* pointer.
constexpr const char* kOpenFailed =
    "[SPI] Could not open the SPI device... (is SPI bus available on your device?)";
constexpr const char* kModeFailed = "[SPI] Could not write SPI mode...";
constexpr const char* kBitsFailed = "[SPI] Could not write SPI bits per word...";
constexpr const char* kSpeedFailed = "[SPI] Could not write the SPI max speed...";
constexpr const char* kLowLevel = "[SPI] low level error!";
constexpr const char* kNoResponse = "[SPI] Did not receive response from SPI device";
constexpr const char* kTooLong = "[SPI] Frame too long for one transfer";
// Budget accounting of the poll loop: each empty poll pauses kPollPauseUs and is
// charged kPollChargeUs, so a timeout of T ms allows 2.5 * T polls.
constexpr int64_t kPollPauseUs = 200;
// Charging twice the pause means a 10 ms timeout allows 25 empty polls, so 5 ms of pauses plus the
// time the transfers themselves take.
constexpr int64_t kPollChargeUs = 400;
// How many bytes the step probe clocks at a time once the adapter has begun an answer.
constexpr int kProbePiece = 16;

// Forwards every request to ioctl on a descriptor it does not own; SpiDevice closes fd_ itself.
class SpidevPort : public SpiPort {
public:
    explicit SpidevPort(int fd) : fd_(fd) {}
    int request(unsigned long code, void* arg) override { return ioctl(fd_, code, arg); }

private:
    int fd_;
};

}  // namespace

SpiDevice::SpiDevice(std::string device)
    : qorvex::Bus(qorvex::SPI), deviceName_(std::move(device)) {
    fd_ = open(deviceName_.c_str(), O_RDWR);
    if (fd_ < 0) {
        qorvex::logStream() << kOpenFailed << std::endl;
        throw kOpenFailed;
    }
    port_ = std::make_shared<SpidevPort>(fd_);
    configure();
}

// fd_ stays -1 on this path, so neither the destructor nor failConfig closes anything, and the
// port lives as long as its last shared owner.
SpiDevice::SpiDevice(std::string device, std::shared_ptr<SpiPort> port)
    : qorvex::Bus(qorvex::SPI), deviceName_(std::move(device)), port_(std::move(port)) {
    if (!port_) {
        qorvex::logStream() << kOpenFailed << std::endl;
        throw kOpenFailed;
    }
    configure();
}

SpiDevice::~SpiDevice() {
    if (fd_ >= 0) close(fd_);
}

void SpiDevice::configure() {
    if (port_->request(SPI_IOC_WR_MODE, &mode_) < 0) failConfig(kModeFailed);
    if (port_->request(SPI_IOC_WR_BITS_PER_WORD, &bitsPerWord_) < 0) failConfig(kBitsFailed);
    if (port_->request(SPI_IOC_WR_MAX_SPEED_HZ, &speed_) < 0) failConfig(kSpeedFailed);
    // Zeroing the record once clears every field the kernel reads, such as delays and chip-select
    // options; clock() afterwards changes only buffers and length.
    std::memset(&transfer_, 0, sizeof transfer_);
    transfer_.speed_hz = speed_;
    transfer_.bits_per_word = bitsPerWord_;
}

void SpiDevice::failConfig(const char* message) {
    qorvex::logStream() << message << std::endl;
    // Closed here because a constructor that throws leaves no destructor call to do it.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    throw message;
}

void SpiDevice::sendMessage(unsigned long request, spi_ioc_transfer* transfer) {
    // Failure is judged by errno, cleared first, and the return value is not looked at.
    errno = 0;
    port_->request(request, transfer);
    if (errno != 0) {
        const int err = errno;
        qorvex::logStream() << "[SPI] low level error! Returned (" << err << ") " << std::strerror(err)
                  << std::endl;
        throw kLowLevel;
    }
}

void SpiDevice::clock(const char* tx, char* rx, int length) {
    // The kernel record holds buffer addresses as integers; both buffers only have to outlive this
    // call, since the ioctl returns after the transfer.
    transfer_.tx_buf = reinterpret_cast<uintptr_t>(tx);
    transfer_.rx_buf = reinterpret_cast<uintptr_t>(rx);
    transfer_.len = static_cast<uint32_t>(length);
    sendMessage(SPI_IOC_MESSAGE(1), &transfer_);
}

bool SpiDevice::transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                         int responseLength, bool faultVerbose) {
    // The answer clocked in meanwhile lands in the receive buffer, which must hold it.
    if (length < 0 || length > kMaxPayload) {
        qorvex::logStream() << kTooLong << std::endl;
        return manageMsgErrors(false);
    }
    const unsigned int total = crc_.addCrcToBuf(frame, static_cast<unsigned int>(length));
    clock(frame, rxBuffer, static_cast<int>(total));
    if (!waitForResponse) return manageMsgErrors(true);
    qorvex::pauseUs(10);
    return manageMsgErrors(receive(timeoutMs, responseLength, faultVerbose));
}

bool SpiDevice::receive(int timeoutMs, int responseLength, bool faultVerbose) {
    std::memset(rxBuffer, 0, kRxClearSize);
    std::lock_guard<std::mutex> lock(mutex_);
    bytesReceived = 0;
    // Never clock in more than the buffers hold, whatever the caller asks for.
    responseLength = std::min(responseLength, kMaxPayload);
    qorvex::PollBudget polls(timeoutMs, kPollPauseUs, kPollChargeUs);
    while (!polls.spent() && responseLength > bytesReceived) {
        char idle = 0;
        char first = 0;
        clock(&idle, &first, 1);
        // A non-zero byte starts the answer: with responseLength 10 the remaining 10 + 4 - 1 = 13
        // bytes go into rxBuffer + 1, and bytesReceived becomes 14, so the trailer check covers
        // the whole answer.
        if (first != 0) {
            rxBuffer[0] = first;
            bytesReceived = 1;
            std::memset(txBuffer_, 0, static_cast<size_t>(responseLength + Crc::kTrailerSize));
            clock(txBuffer_, rxBuffer + 1, responseLength + Crc::kTrailerSize - 1);
            bytesReceived = responseLength + Crc::kTrailerSize;
            break;
        }
        polls.pauseAfterEmptyPoll();
    }

    if (crc_.checkCrcBuf(rxBuffer, static_cast<unsigned int>(bytesReceived))) {
        bytesReceived -= Crc::kTrailerSize;
        // An answer that is nothing but a valid trailer still counts as a failure.
        return bytesReceived > 0;
    }
    // Bytes came but the trailer did not match: bytesReceived and the first byte are cleared, so
    // callers find no answer.
    if (bytesReceived > 0) {
        bytesReceived = 0;
        rxBuffer[0] = 0;
        qorvex::logStream() << "[SPI] ERROR CRC!" << std::endl;
        return false;
    }
    if (faultVerbose) qorvex::logStream() << kNoResponse << std::endl;
    return false;
}

bool SpiDevice::transfer(char* frame, int length, int responseLength) {
    std::memset(rxBuffer, 0, kRxClearSize);
    std::lock_guard<std::mutex> lock(mutex_);
    bytesReceived = 0;
    if (length < 0 || length > kMaxPayload) {
        qorvex::logStream() << kTooLong << std::endl;
        return manageMsgErrors(false);
    }
    // Clamping at 0 as well keeps a negative length from shrinking the transfer below the frame.
    responseLength = std::clamp(responseLength, 0, kMaxPayload);

    std::memcpy(txBuffer_, frame, static_cast<size_t>(length));
    crc_.addCrcToBuf(txBuffer_, static_cast<unsigned int>(length));
    // With length 6 and responseLength 20, total is 24: bytes 0 to 9 are the frame and its
    // trailer, and bytes 10 to 23 are zeros clocked out while the rest of the answer comes in.
    const int total = std::max(length, responseLength) + Crc::kTrailerSize;
    std::memset(txBuffer_ + length + Crc::kTrailerSize, 0,
                static_cast<size_t>(total - length - Crc::kTrailerSize));
    clock(txBuffer_, rxBuffer, total);

    // The answer is taken from the start of rxBuffer, clocked in while the frame went out, and is
    // checked over responseLength + 4 bytes.
    if (crc_.checkCrcBuf(rxBuffer, static_cast<unsigned int>(responseLength + Crc::kTrailerSize))) {
        bytesReceived = responseLength;
        return manageMsgErrors(responseLength > 0);
    }
    qorvex::logStream() << kNoResponse << std::endl;
    return manageMsgErrors(false);
}

void SpiDevice::dropLateAnswer(int answerLength, int64_t budgetUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The poll byte is already in, so rest is the answer plus its trailer minus one; an
    // answerLength of 0 counts as 1, which gives a rest of 4.
    const int rest = std::clamp(answerLength, 1, kMaxPayload) + Crc::kTrailerSize - 1;
    const qorvex::Deadline deadline(budgetUs);
    // At least one poll: the adapter holds an answer until the host clocks it out.
    for (;;) {
        char idle = 0;
        char first = 0;
        clock(&idle, &first, 1);
        if (first != 0) {
            std::memset(txBuffer_, 0, static_cast<size_t>(rest));
            // Clocked in only to empty the adapter; nothing reads these bytes afterwards.
            clock(txBuffer_, rxBuffer, rest);
            return;
        }
        if (deadline.expired()) return;
        qorvex::pauseUs(kPollPauseUs);
    }
}

qorvex::Bus::ProbeOutcome SpiDevice::probeLine(char* request, int length,
                                               const std::function<bool(const char*, int)>& take,
                                               int64_t budgetUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // request needs room for the trailer behind its length bytes, as in transmit().
    const int total = static_cast<int>(crc_.addCrcToBuf(request, static_cast<unsigned int>(length)));
    char piece[kProbePiece] = {};
    clock(request, piece, total);
    // The bytes clocked in while the request goes out may already hold the answer.
    if (take(piece, total)) return ProbeOutcome::Answered;

    // As an answer wait: a stop request that is already there cuts the wait to the
    // grace, so an orderly shutdown still gets its exchanges; one that comes later ends it.
    constexpr int64_t kGraceUs = int64_t{qorvex::kStopGraceMs} * 1000;
    // graced settles the deadline once; in that case the loop skips the early stop check and ends
    // only when the grace runs out.
    const bool graced = qorvex::stopRequested() && budgetUs > kGraceUs;
    const qorvex::Deadline deadline(graced ? kGraceUs : budgetUs);
    for (;;) {
        if (!graced && qorvex::stopRequested() && deadline.remainingUs() > kGraceUs)
            return ProbeOutcome::Stopped;
        // Expiry with a stop pending reports Stopped, so the caller can tell a shutdown from a
        // silent adapter.
        if (deadline.expired())
            return qorvex::stopRequested() ? ProbeOutcome::Stopped : ProbeOutcome::NoAnswer;
        char idle = 0;
        char first = 0;
        clock(&idle, &first, 1);
        if (first == 0) {
            qorvex::pauseUs(kPollPauseUs);
            continue;
        }
        // The adapter holds an answer: take its first byte, then clock on in pieces
        // (zeros once it has no more to say) until the line is idle again.
        if (take(&first, 1)) return ProbeOutcome::Answered;
        // Zeros keep the adapter clocking out what it holds without giving it a new request.
        std::memset(txBuffer_, 0, sizeof piece);
        clock(txBuffer_, piece, static_cast<int>(sizeof piece));
        if (take(piece, static_cast<int>(sizeof piece))) return ProbeOutcome::Answered;
    }
}

void SpiDevice::displayDebugMsg(char* buffer, int length) {
    qorvex::printDebugDump(buffer, length);
}
