// The update loop allocates nothing per cycle: over a thousand cycles with sixteen
// drives, on the two-thread (USB) and the transmitter-only (SPI) variant, the process
// makes no heap allocation at all. The adapter here is an in-process link that answers
// every update frame from a fixed buffer, so that only the loop's own code runs.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"

namespace {

std::atomic<bool> countingAllocations{false};
std::atomic<uint64_t> allocations{0};

void* allocate(std::size_t size) {
    if (countingAllocations.load(std::memory_order_relaxed)) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using qorvex::Kestrix;

// Answers commands at once with their acknowledgement (the rate command with firmware
// 2.3.0) and each update frame with a standard response per record, from fixed storage.
class AnsweringLink : public qorvex::Bus {
public:
    explicit AnsweringLink(qorvex::BusType_E type) : qorvex::Bus(type) { sem_init(&ready_, 0, 0); }
    ~AnsweringLink() override { sem_destroy(&ready_); }

    bool transmit(char* frame, int length, bool waitForResponse, int, int, bool) override {
        if (!waitForResponse) {
            pendingLength_ = answerUpdate(frame, length, pending_);
            sem_post(&ready_);
            return true;
        }
        std::memset(rxBuffer, 0, 8);
        rxBuffer[0] = frame[0];
        rxBuffer[1] = 1;
        const char version[4] = {'r', 0, 3, 2};
        if (frame[0] == qorvex::BUS_FRAME_CONFIG_BAUDRATE) std::memcpy(rxBuffer + 2, version, 4);
        bytesReceived = frame[0] == qorvex::BUS_FRAME_CONFIG_BAUDRATE ? 6 : 2;
        return true;
    }

    bool receive(int, int timeoutMs, bool, bool) override {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += timeoutMs / 1000 + 1;
        while (sem_timedwait(&ready_, &until) == -1) {
            if (errno != EINTR) return false;
        }
        std::memcpy(rxBuffer, pending_, static_cast<size_t>(pendingLength_));
        bytesReceived = pendingLength_;
        return true;
    }

    bool transfer(char* frame, int length, int) override {
        bytesReceived = answerUpdate(frame, length, rxBuffer);
        return true;
    }

    uint64_t getId() override { return 0; }
    std::string getDeviceName() override { return "answering link"; }

private:
    static int answerUpdate(const char* frame, int length, char* out) {
        out[0] = frame[0];
        for (int offset = 1; offset + 36 <= length; offset += 36) {
            qorvex::StdTornelResponseFrame_t response;
            response.canId = static_cast<uint16_t>(static_cast<uint8_t>(frame[offset]) |
                                                   (static_cast<uint8_t>(frame[offset + 1]) << 8));
            response.frameId = qorvex::FRAME_STD_RESPONSE;
            response.position = static_cast<float>(offset);
            response.encode(reinterpret_cast<uint8_t*>(out + offset));
        }
        return length;
    }

    sem_t ready_;
    char pending_[kRxBufferSize];
    int pendingLength_ = 0;
};

bool waitForSent(const Kestrix& k, uint32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (k.msgsSent.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(LoopAllocation, NothingIsAllocatedPerCycle) {
    for (qorvex::BusType_E type : {qorvex::USB, qorvex::SPI}) {
        SCOPED_TRACE(type == qorvex::USB ? "USB" : "SPI");
        auto link = std::make_shared<AnsweringLink>(type);
        // The SPI pause per drive is not what this is about.
        Kestrix k(static_cast<qorvex::KestrixBaudrate_E>(0), false, link);
        for (uint16_t id = 10; id < 10 + Kestrix::kMaxTornels; ++id) {
            k.tornels.emplace_back(id);
            k.tornels.back().__setControlMode(id % 2 == 0 ? qorvex::POSITION_PID
                                                          : qorvex::VELOCITY_PID);
            k.tornels.back().setPositionControllerParams(1.0f, 2.0f, 3.0f, 4.0f);
        }
        ASSERT_TRUE(k.begin());
        ASSERT_TRUE(waitForSent(k, 50));

        const uint32_t from = k.msgsSent.load();
        allocations = 0;
        countingAllocations = true;
        const bool ran = waitForSent(k, from + 1000);
        countingAllocations = false;
        const uint64_t counted = allocations.load();

        qtest::StdoutCapture quiet;
        k.end();
        quiet.finish();
        ASSERT_TRUE(ran);
        EXPECT_EQ(counted, 0u);
        // And the answers were decoded: each drive holds its slot's offset.
        EXPECT_EQ(k.tornels[3].getState().position, static_cast<float>(1 + 36 * 3));
    }
}

}  // namespace
