// The update loop: one update frame outstanding at a time, carrying every listed
// drive's command record out and every drive's state back, in background threads.

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/crc.hpp>

#include "transport/clock.hpp"

namespace qorvex {

namespace {

constexpr int kRecordSize = static_cast<int>(StdTornelCommandFrame_t::kSize);
constexpr int kMaxUpdateFrame = 1 + kRecordSize * Kestrix::kMaxTornels;
constexpr uint32_t kBeginTimeoutMs = 10;
constexpr uint32_t kEndTimeoutMs = 100;
constexpr int kAnswerTimeoutMs = 100;
constexpr uint32_t kFrequencyWindow = 250;

static_assert(StdTornelResponseFrame_t::kSize == StdTornelCommandFrame_t::kSize,
              "command and response records share their slots in the frame");

// The frame buffer has room for kMaxTornels records; a longer list (filled in by hand,
// past addTornel) is sent only as far as it fits.
std::size_t loopDriveCount(const std::vector<Tornel>& tornels) {
    return std::min(tornels.size(), static_cast<std::size_t>(Kestrix::kMaxTornels));
}

int updateFrameLength(std::size_t drives) { return 1 + kRecordSize * static_cast<int>(drives); }

// sem_wait returns early when a signal handler runs; only a post may end the wait.
void waitFor(sem_t& semaphore) {
    while (sem_wait(&semaphore) == -1 && errno == EINTR) {
    }
}

// Text of the exception being handled: thrown messages are const char* in this library.
std::string currentErrorText() {
    try {
        throw;
    } catch (const char* text) {
        return text != nullptr ? text : "unknown error";
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

uint32_t spiUpdatePauseUs(KestrixBaudrate_E rate, std::size_t driveCount) {
    uint32_t perDrive = 0;
    switch (rate) {
        case BAUD_1M: perDrive = 750; break;
        case BAUD_2M: perDrive = 450; break;
        case BAUD_5M: perDrive = 250; break;
        case BAUD_8M: perDrive = 200; break;
    }
    return perDrive * static_cast<uint32_t>(driveCount);
}

bool Kestrix::begin() {
    if (mode.load() == UPDATE) {
        log() << "Cannot run 'begin', already in update mode." << statusFAIL << std::endl;
        return false;
    }
    if (!sendBusFrame(BUS_FRAME_BEGIN, kBeginTimeoutMs, nullptr, 2, 2)) {
        log() << "Failed to begin auto update loop mode" << statusFAIL << std::endl;
        return false;
    }
    log() << "Beginnig auto update loop mode" << statusOK << std::endl;

    shouldStopReceiver = false;
    shouldStopTransmitter = false;
    mode = UPDATE;
    msgsSent = 0;
    answersTaken = 0;

    // Left over only if an earlier loop was never ended; start from fresh counts.
    if (loopSemaphoresReady) {
        sem_destroy(&transmitted);
        sem_destroy(&received);
    }
    sem_init(&transmitted, 0, 0);
    sem_init(&received, 0, 0);
    loopSemaphoresReady = true;

    if (bus->getType() != SPI) receiverThread = std::thread(&Kestrix::receive, this);
    transmitterThread = std::thread(&Kestrix::transmit, this);
    return true;
}

bool Kestrix::end() {
    if (mode.load() == CONFIG) return false;

    const bool frameOutstanding = stopLoopThreads();
    if (frameOutstanding) {
        // The transmitter sent one more frame than the receiver took an answer for (it
        // was asked to stop, or failed, first). Take that answer off the line, or it
        // would be read as the acknowledgement of BUS_FRAME_END below.
        bus->receive(updateFrameLength(loopDriveCount(tornels)), kAnswerTimeoutMs, true, false);
    }
    bus->flushReceiveBuffer();
    if (sendBusFrame(BUS_FRAME_END, kEndTimeoutMs, nullptr, 2, 2)) mode = CONFIG;

    // Still in update mode these refuse, each with its own failure line.
    for (Tornel& tornel : tornels) controlTornelEnable(tornel, false);

    const bool left = mode.load() == CONFIG;
    log() << "Ending auto update loop mode" << (left ? statusOK : statusFAIL) << std::endl;
    return left;
}

bool Kestrix::stopLoopThreads() {
    // No semaphores, no threads: begin() makes both, and only this function ends them.
    if (!loopSemaphoresReady) return false;

    // The transmitter first: once it has gone no new frame can wake the receiver, so
    // the post of `transmitted` below is what the receiver waits for.
    shouldStopTransmitter = true;
    sem_post(&received);
    if (transmitterThread.joinable()) transmitterThread.join();

    shouldStopReceiver = true;
    if (bus->getType() != SPI) sem_post(&transmitted);
    if (receiverThread.joinable()) receiverThread.join();

    sem_destroy(&transmitted);
    sem_destroy(&received);
    loopSemaphoresReady = false;
    // Both threads are joined: their counts are final and visible here.
    return bus->getType() != SPI && msgsSent.load() != answersTaken;
}

void Kestrix::abandonInheritedLoop() {
    // fork() copied the threads' handles, not the threads. Joining or detaching would act
    // on ids that mean nothing here (a join waits for ever), and destroying a joinable
    // handle ends the process: the handles move into storage that is never destroyed.
    // No end request either: the adapter's update mode is the parent's.
    static auto* const kept = new std::vector<std::thread>();  // never destroyed, on purpose
    for (std::thread* thread : {&transmitterThread, &receiverThread})
        if (thread->joinable()) kept->push_back(std::move(*thread));
}

void Kestrix::stopLoopFromThread() {
    // Flags before posts, so whichever thread wakes sees that it has to stop. Extra posts
    // are harmless: the semaphores are destroyed once both threads are joined.
    shouldStopReceiver = true;
    shouldStopTransmitter = true;
    sem_post(&received);
    if (bus->getType() != SPI) sem_post(&transmitted);
}

void Kestrix::setTransmitDelayUs(uint32_t delayUs) {
    transmitDelayUs = std::max(delayUs, kMinTransmitDelayUs);
}

int32_t Kestrix::getActualCommunicationFrequency() {
    return static_cast<int32_t>(actualCommunicationFrequency.load());
}

// A thread body must not let an exception escape (that would end the process) and has
// no caller to hand it to: it stops the loop, says why, and leaves the rest to end().
void Kestrix::transmit() {
    try {
        transmitCycles();
    } catch (...) {
        log() << "Update loop stopped: " << currentErrorText() << statusFAIL << std::endl;
        stopLoopFromThread();
    }
}

void Kestrix::receive() {
    try {
        receiveAnswers();
    } catch (...) {
        log() << "Update loop stopped: " << currentErrorText() << statusFAIL << std::endl;
        stopLoopFromThread();
    }
}

void Kestrix::transmitCycles() {
    // The pause per cycle is tens of microseconds; the default timer slack of this
    // thread would stretch each one by about 50 us more.
    const TimerSlackGuard preciseTimers;
    const bool spi = bus->getType() == SPI;
    // The rate cannot change while the loop runs (adapter commands wait for end()).
    const uint32_t spiPauseUs = spi ? spiUpdatePauseUs(baud, loopDriveCount(tornels)) : 0;

    int64_t windowStart = getTimestamp();
    if (shouldStopTransmitter) return;

    uint32_t cycles = 1;
    for (;;) {
        transmitNewStdFrame();
        if (!spi) {
            sem_post(&transmitted);
        } else if (static_cast<uint8_t>(*bus->getRxBuffer(0)) == BUS_FRAME_UPDATE) {
            manageReceivedFrame();
        }
        ++msgsSent;

        if (!spi) {
            waitFor(received);
        } else {
            pauseUs(spiPauseUs);
        }
        pauseUs(transmitDelayUs.load());

        if (shouldStopTransmitter) return;

        if (++cycles == kFrequencyWindow) {
            const int64_t now = getTimestamp();
            const auto elapsedUs = static_cast<float>(now - windowStart);
            actualCommunicationFrequency =
                static_cast<float>(kFrequencyWindow * 1000000.0 / elapsedUs);
            cycles = 0;
            windowStart = now;
        }
    }
}

void Kestrix::receiveAnswers() {
    if (shouldStopReceiver) return;
    const int length = updateFrameLength(loopDriveCount(tornels));

    for (;;) {
        waitFor(transmitted);
        if (shouldStopReceiver) break;

        ++answersTaken;
        if (bus->receive(length, kAnswerTimeoutMs, true, true)) {
            // Released before decoding: the next frame is packed meanwhile, and the
            // buffer is not refilled before the next `transmitted`.
            sem_post(&received);
            if (static_cast<uint8_t>(*bus->getRxBuffer(0)) == BUS_FRAME_UPDATE) {
                manageReceivedFrame();
            }
            if (shouldStopReceiver) return;
            continue;
        }

        if (!shouldStopReceiver) {
            log() << "Did not receive response from Kestrix!" << statusFAIL << std::endl;
        }
        break;
    }
    stopLoopFromThread();
}

void Kestrix::transmitNewStdFrame() {
    // On the transmitter's stack, reused by nothing else; no allocation per cycle. UART
    // and SPI write their CRC trailer behind the frame in it.
    char frame[kMaxUpdateFrame + Crc::kTrailerSize];
    const std::size_t drives = loopDriveCount(tornels);

    frame[0] = static_cast<char>(BUS_FRAME_UPDATE);
    for (std::size_t i = 0; i < drives; ++i) {
        tornels[i].__updateCommandFrame();
        tornels[i].copyCommandFrame(
            reinterpret_cast<uint8_t*>(frame + 1 + kRecordSize * static_cast<int>(i)));
    }

    const int length = updateFrameLength(drives);
    if (bus->getType() == SPI) {
        bus->transfer(frame, length, length);
    } else {
        bus->transmit(frame, length, false, kAnswerTimeoutMs, length, true);
    }
}

void Kestrix::manageReceivedFrame() {
    const std::size_t drives = loopDriveCount(tornels);
    const int32_t answerBytes = bus->getBytesReceived();
    for (std::size_t i = 0; i < drives; ++i) {
        const int offset = 1 + kRecordSize * static_cast<int>(i);
        // A short answer leaves the records it did not reach (or cut) undecoded, rather
        // than handing the drive a state made half of zeros.
        if (offset + kRecordSize > answerBytes) break;
        const StdTornelResponseFrame_t response = StdTornelResponseFrame_t::decode(
            reinterpret_cast<const uint8_t*>(bus->getRxBuffer(offset)));
        tornels[i].__updateResponseData(&response);
    }
}

}  // namespace qorvex
