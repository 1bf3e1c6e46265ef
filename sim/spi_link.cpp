/*
 * Plays the adapter's SPI side for a host that drives it through ioctl-style requests:
 * configuration requests are stored, and each SPI_IOC_MESSAGE(1) transfer clocks bytes both ways.
 * A transfer first tries answerInPlace for a whole update frame; otherwise each byte position
 * takes one answer byte from out_ (nextOutByte) and feeds one request byte into in_ (takeInByte).
 * A request whose trailer checks goes through serve to Simulator::handle and queueAnswer, or waits
 * in waiting_ while an answer is still being clocked out. All link state is guarded by mutex_.
 */
#include "sim/spi_link.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ksim {

namespace {

// A request left incomplete this long is forgotten, as on the pty link.
constexpr auto kPartialTimeout = std::chrono::milliseconds(100);
constexpr size_t kTrailer = 4;

// The caller must have at least length + 4 bytes at frame; the trailer is read as a little-endian
// CRC of the first length bytes.
bool trailerOk(const uint8_t* frame, size_t length) {
    const uint8_t* t = frame + length;
    const uint32_t got =
        uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
    return got == crc32Mpeg2(frame, length);
}

}  // namespace

SpiLink::SpiLink(Simulator& sim) : sim_(sim) {}

int SpiLink::request(unsigned long code, void* arg) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (code == SPI_IOC_WR_MODE) {
        mode_ = *static_cast<uint8_t*>(arg);
        return 0;
    }
    if (code == SPI_IOC_WR_BITS_PER_WORD) {
        bits_ = *static_cast<uint8_t*>(arg);
        return 0;
    }
    if (code == SPI_IOC_WR_MAX_SPEED_HZ) {
        speed_ = *static_cast<uint32_t*>(arg);
        return 0;
    }
    // Only single-transfer messages are served; any other request code fails with ENOTTY.
    if (code != SPI_IOC_MESSAGE(1)) {
        errno = ENOTTY;
        return -1;
    }
    if (!connected_) {
        errno = ESHUTDOWN;
        return -1;
    }
    auto* tr = static_cast<spi_ioc_transfer*>(arg);
    const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(tr->tx_buf));
    auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tr->rx_buf));
    const size_t length = tr->len;
    ++transfers_;

    // Set whenever an answer finishes in this transfer, so that waiters on the simulator are woken
    // once the lock is released.
    answerDone_ = false;
    if (answerInPlace(tx, rx, length)) {
        answerDone_ = true;
    } else {
        const auto now = Clock::now();
        // A partial request that has gone stale is counted as dropped before this transfer's bytes
        // are taken.
        if (!in_.empty() && now - lastIn_ > kPartialTimeout) {
            dropped_ += in_.size();
            in_.clear();
        }
        // Each out byte is chosen before that position's in byte is taken, so an answer to a
        // request completing at byte i starts at byte i + 1 at the earliest.
        for (size_t i = 0; i < length; ++i) {
            const uint8_t out = nextOutByte(now);
            if (rx) rx[i] = out;
            takeInByte(tx ? tx[i] : 0, now);
        }
    }
    // A pending disconnect takes effect only after the whole transfer; this transfer still reports
    // its full length.
    if (disconnectPending_) connected_ = false;
    const bool wake = answerDone_;
    lock.unlock();
    // Waiters on the simulator learn that an answer has gone out to the host.
    if (wake) sim_.notify();
    return static_cast<int>(length);
}

bool SpiLink::answerInPlace(const uint8_t* tx, uint8_t* rx, size_t length) {
    // In place only when nothing else is pending, so in-place answers never overtake a partial
    // request, an answer being clocked out or a waiting request.
    if (!tx || length == 0 || tx[0] != CMD_UPDATE || !in_.empty() || busy() || !waiting_.empty())
        return false;
    const FrameSize fs = sim_.frameSize(tx, length);
    // If the trailer check fails, the bytes go down the byte-by-byte path instead, where they are
    // dropped.
    if (fs.status != FrameSize::Status::Complete || length < fs.length + kTrailer) return false;
    if (!trailerOk(tx, fs.length)) return false;
    const auto now = Clock::now();
    const Reply reply = sim_.handle(tx, fs.length, now);
    const Bytes wire = toWire(reply, Framing::Crc);
    // An answer that is not ready at once misses this transfer.
    const bool atOnce =
        reply.delay.count() == 0 && reply.notBefore.count() == 0 && !reply.disconnect;
    if (rx) {
        // rx is zeroed first, so an answer shorter than the transfer is followed by zeros; a
        // longer one is cut to the transfer's length.
        std::memset(rx, 0, length);
        if (atOnce && !wire.empty()) std::memcpy(rx, wire.data(), std::min(wire.size(), length));
    }
    if (reply.disconnect) connected_ = false;
    if (atOnce || wire.empty()) sim_.answerLeft(now);
    return true;
}

uint8_t SpiLink::nextOutByte(Clock::time_point now) {
    // Zeros are clocked out while nothing is queued or before the answer is due.
    if (outPos_ >= out_.size() || now < outDue_) return 0;
    const uint8_t b = out_[outPos_++];
    if (outPos_ == out_.size()) {
        answerDone_ = true;
        out_.clear();
        outPos_ = 0;
        sim_.answerLeft(now);
        // Free again: the requests that waited are taken in order.
        while (!busy() && !waiting_.empty() && !disconnectPending_) {
            auto next = std::move(waiting_.front());
            waiting_.pop_front();
            serve(next.first, next.second, now);
        }
    }
    return b;
}

void SpiLink::takeInByte(uint8_t byte, Clock::time_point now) {
    // Zeros are idle clocking only before a request starts; once a request has started, zero bytes
    // are kept.
    if (in_.empty() && byte == 0) return;  // idle clocking between requests
    in_.push_back(byte);
    lastIn_ = now;
    const FrameSize fs = sim_.frameSize(in_.data(), in_.size());
    if (fs.status == FrameSize::Status::NeedMore) return;
    if (fs.status == FrameSize::Status::Invalid) {
        dropped_ += in_.size();
        in_.clear();
        return;
    }
    if (in_.size() < fs.length + kTrailer) return;
    if (!trailerOk(in_.data(), fs.length)) {
        dropped_ += in_.size();
        in_.clear();
        return;
    }
    Bytes frame(in_.begin(), in_.begin() + long(fs.length));
    in_.clear();
    // A request queues even when not busy if others are waiting, which keeps arrival order.
    if (busy() || !waiting_.empty()) {
        waiting_.emplace_back(std::move(frame), now);
        return;
    }
    serve(frame, now, now);
}

void SpiLink::serve(const Bytes& frame, Clock::time_point arrived, Clock::time_point now) {
    const Reply reply = sim_.handle(frame.data(), frame.size(), arrived);
    queueAnswer(reply, arrived, now);
}

void SpiLink::queueAnswer(const Reply& reply, Clock::time_point arrived, Clock::time_point now) {
    if (reply.disconnect) {
        disconnectPending_ = true;
        return;
    }
    out_ = toWire(reply, Framing::Crc);
    outPos_ = 0;
    // Example: delay 2 ms, arrival 1 ms ago, notBefore 5 ms, giving max(now + 2 ms, now + 4 ms);
    // the answer starts 4 ms from now.
    outDue_ = std::max(now + reply.delay, arrived + reply.notBefore);
    if (out_.empty()) sim_.answerLeft(now);
}

void SpiLink::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
}

bool SpiLink::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

uint8_t SpiLink::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

uint8_t SpiLink::bitsPerWord() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bits_;
}

uint32_t SpiLink::speedHz() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return speed_;
}

uint64_t SpiLink::transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

uint64_t SpiLink::droppedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

}  // namespace ksim
