// The exchange paths allocate nothing once warmed up: a whole firmware upload, single
// generic frames and update-loop cycles are counted with the global operator new of
// this program replaced. The simulated adapter runs in a child process, so every
// allocation counted here is the host's, on any of its threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/uartDevice.hpp>
#include <qorvex/transport/usbDevice.hpp>
#include <qorvex/upload/uploader.hpp>

#include "support/sim_child.hpp"
#include "support/capture.hpp"
#include "upload/tornel_bin.hpp"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};

void* countedAlloc(std::size_t size, std::size_t alignment = 0) {
    if (gCounting.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* p = nullptr;
    if (alignment > alignof(std::max_align_t)) {
        if (posix_memalign(&p, alignment, size) != 0) p = nullptr;
    } else {
        p = std::malloc(size);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t a) {
    return countedAlloc(size, std::size_t(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return countedAlloc(size, std::size_t(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

constexpr uint16_t kDrive = 10;

// Counts the allocations made, on any thread of this process, while it lives.
class AllocationWindow {
public:
    AllocationWindow() : start_(gAllocations.load()) { gCounting = true; }
    ~AllocationWindow() { gCounting = false; }
    uint64_t count() const { return gAllocations.load() - start_; }

private:
    uint64_t start_;
};

void addDrives(ksim::Simulator& sim, int count) {
    for (int i = 0; i < count; ++i) {
        ksim::DriveConfig d;
        d.canId = uint16_t(kDrive + i);
        sim.addDrive(d);
    }
}

TEST(AllocationCounter, CountsWhatIsAllocatedInsideTheWindowOnAnyThread) {
    uint64_t counted = 0;
    {
        AllocationWindow window;
        auto here = std::make_unique<int>(1);
        std::thread([] { auto there = std::make_unique<int>(2); }).join();
        counted = window.count();
    }
    // Two ints and the new thread's state; the window must see at least the two ints.
    EXPECT_GE(counted, 2u);
    const uint64_t before = gAllocations.load();
    auto outside = std::make_unique<int>(3);
    EXPECT_EQ(gAllocations.load(), before);
}

// Whole uploads: the second one, after a warm-up upload on the same objects, must not
// allocate at all (1,400-odd exchanges, the progress bar and the messages included).
TEST(FlashPathAllocations, WarmUploadAllocatesNothing) {
    qtest::SimChild sim([](ksim::Simulator& s) { addDrives(s, 1); });
    qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, std::make_shared<UsbDevice>(sim.slavePath()));
    qorvex::Uploader uploader(&kestrix, tornel_bin, tornel_bin_len);
    qtest::StdoutCapture quiet;

    ASSERT_TRUE(uploader.perform(kDrive, false));
    uint64_t counted = 0;
    bool uploaded = false;
    {
        AllocationWindow window;
        uploaded = uploader.perform(kDrive, false);
        counted = window.count();
    }
    quiet.finish();
    EXPECT_TRUE(uploaded);
    EXPECT_EQ(counted, 0u) << "allocations during one warm upload";
    const std::string report = sim.stop();
    EXPECT_NE(report.find("verified=1"), std::string::npos) << report;
}

// Single generic frames through the adapter object, on the USB and the UART transport
// (whose CRC trailer is added and checked in place): register reads of the firmware
// version, answered by the drive.
TEST(FlashPathAllocations, GenericFramesAllocateNothing) {
    struct Row {
        const char* name;
        ksim::Framing framing;
    };
    const Row rows[] = {{"usb", ksim::Framing::Bare}, {"uart", ksim::Framing::Crc}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qtest::SimChild sim([](ksim::Simulator& s) { addDrives(s, 1); }, row.framing);
        std::shared_ptr<qorvex::Bus> bus;
        if (row.framing == ksim::Framing::Bare)
            bus = std::make_shared<UsbDevice>(sim.slavePath());
        else
            bus = std::make_shared<UartDevice>(sim.slavePath());
        qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, bus);

        // A register read of the firmware version (0x802): the frame id, a spare byte,
        // then the register id and room for its 4-byte value.
        const uint8_t request[] = {0x41, 0x00, 0x02, 0x08, 0, 0, 0, 0};
        uint8_t answer[64] = {};
        ASSERT_TRUE(kestrix.sendGenericFDCanFrame(kDrive, sizeof request, request, answer, 500));
        constexpr int kExchanges = 500;
        int answered = 0;
        uint64_t counted = 0;
        {
            AllocationWindow window;
            for (int i = 0; i < kExchanges; ++i)
                answered +=
                    kestrix.sendGenericFDCanFrame(kDrive, sizeof request, request, answer, 500);
            counted = window.count();
        }
        EXPECT_EQ(answered, kExchanges);
        EXPECT_EQ(counted, 0u) << "allocations during " << kExchanges << " generic frames";
    }
}

// The update loop's threads, once running, allocate nothing per cycle.
TEST(UpdateLoopAllocations, CyclesAllocateNothing) {
    for (int drives : {1, 16}) {
        SCOPED_TRACE(std::to_string(drives) + " drive(s)");
        qtest::SimChild sim([drives](ksim::Simulator& s) { addDrives(s, drives); });
        qorvex::Kestrix kestrix(qorvex::BAUD_1M, false,
                                std::make_shared<UsbDevice>(sim.slavePath()));
        for (int i = 0; i < drives; ++i) ASSERT_TRUE(qorvex::addTornelRetrying(kestrix, uint16_t(kDrive + i), false));
        ASSERT_TRUE(kestrix.begin());

        // Waits (checking every millisecond, 10 s at most) until the loop has sent `n`
        // frames; sleep_for itself allocates nothing.
        auto reach = [&](uint32_t n) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (kestrix.msgsSent.load() < n && kestrix.inUpdateMode() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return kestrix.msgsSent.load() >= n;
        };
        ASSERT_TRUE(reach(50)) << "the loop did not start";
        uint64_t counted = 0;
        bool ran = false;
        {
            AllocationWindow window;
            ran = reach(kestrix.msgsSent.load() + 1000);
            counted = window.count();
        }
        EXPECT_TRUE(kestrix.end());
        ASSERT_TRUE(ran) << "the loop stopped early";
        EXPECT_EQ(counted, 0u) << "allocations during 1000 update cycles";
    }
}

}  // namespace
