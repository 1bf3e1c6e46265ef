// The uploader's page callback: called once per written page, in order, on the thread
// that runs the upload, with the page count of the image it was given; a broken-off
// upload stops the calls at the last page written.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/usbDevice.hpp>
#include <qorvex/upload/uploader.hpp>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"

namespace {

constexpr uint16_t kDrive = 10;

struct Calls {
    std::vector<std::pair<int32_t, int32_t>> pages;
    std::vector<std::thread::id> threads;
};

// Uploads `image` into a simulated drive, with `fault` (text form) when given.
Calls upload(const std::vector<unsigned char>& image, const char* fault, bool* result) {
    ksim::Simulator sim;
    ksim::DriveConfig drive;
    drive.canId = kDrive;
    sim.addDrive(drive);
    if (fault) sim.addFault(*ksim::parseFault(fault));
    ksim::PtyLink link(sim);

    Calls calls;
    qtest::StdoutCapture quiet;
    qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, std::make_shared<UsbDevice>(link.slavePath()));
    qorvex::Uploader uploader(&kestrix, image.data(), static_cast<uint32_t>(image.size()));
    uploader.setPageCallback([&calls](int32_t written, int32_t count) {
        calls.pages.emplace_back(written, count);
        calls.threads.push_back(std::this_thread::get_id());
    });
    *result = uploader.perform(kDrive, false);
    return calls;
}

TEST(UploadPageCallback, OncePerPageInOrderOnTheUploadingThread) {
    bool ok = false;
    const Calls calls = upload(std::vector<unsigned char>(2048 * 2 + 1, 0x5A), nullptr, &ok);
    EXPECT_TRUE(ok);
    const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 3}, {2, 3}, {3, 3}};
    EXPECT_EQ(calls.pages, expected);
    for (const std::thread::id& id : calls.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(UploadPageCallback, StopsAtTheLastPageWritten) {
    bool ok = true;
    // The write command of page 1 (the second) is refused: one page was written.
    const Calls calls =
        upload(std::vector<unsigned char>(2048 * 3, 0x11), "step:write:1/corrupt:2", &ok);
    EXPECT_FALSE(ok);
    const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 3}};
    EXPECT_EQ(calls.pages, expected);
}

}  // namespace
