// Whole uploads of the built-in image through the real USB transport on a pty, into
// the simulated adapter and drive; the simulator's assembled image is compared with
// the built-in one every time. One more upload runs on a link in the host's own thread,
// to time what the host does between an answer and its next request.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/usbDevice.hpp>
#include <qorvex/upload/uploader.hpp>

#include "sim/direct_link.hpp"
#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"
#include "upload/tornel_bin.hpp"

namespace {

constexpr uint16_t kDrive = 10;
constexpr int kPages = 43;

const std::string kEntering = "[KESTRIX] Entering bootloader mode...\n";
const std::string kDetecting = "[KESTRIX] Detecting bootloader mode...\n";
const std::string kNotEntered = "[KESTRIX] Bootloader mode could not be entered!\n";
const std::string kDetected = "[KESTRIX] Bootloader detected!\n";

std::string progress(int from, int to) {
    qtest::StdoutCapture capture;
    for (int p = from; p <= to; ++p) qorvex::printProgress(static_cast<double>(p) / kPages);
    return capture.finish();
}

// The first `pages` pages of the built-in image, the last page filled with zeros.
ksim::Bytes builtInPages(int pages) {
    ksim::Bytes bytes(tornel_bin, tornel_bin + tornel_bin_len);
    bytes.resize(2048u * kPages, 0);
    bytes.resize(2048u * pages);
    return bytes;
}

// A link that damages one byte of the `damageAt`-th 64-byte data frame on its way to
// the adapter, as a flipped bit on the wire would.
class DamagingPort : public UsbDevice {
public:
    using UsbDevice::UsbDevice;
    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override {
        if (length == 5 + 64 && ++dataFrames == damageAt) frame[5 + 10] ^= 0x01;
        return UsbDevice::transmit(frame, length, waitForResponse, timeoutMs, responseLength,
                                   faultVerbose);
    }
    int dataFrames = 0;
    int damageAt = 0;
};

struct SimUpload {
    explicit SimUpload(ksim::DriveConfig drive = {}) {
        drive.canId = kDrive;
        sim.addDrive(drive);
        link = std::make_unique<ksim::PtyLink>(sim);
    }

    void open(qorvex::KestrixBaudrate_E rate, int damageDataFrame = 0) {
        auto port = std::make_shared<DamagingPort>(link->slavePath());
        port->damageAt = damageDataFrame;
        kestrix = std::make_unique<qorvex::Kestrix>(rate, false, port);
        uploader = std::make_unique<qorvex::Uploader>(kestrix.get(), tornel_bin, tornel_bin_len);
    }

    std::string run(bool wait = false) {
        qtest::StdoutCapture capture;
        result = uploader->perform(kDrive, wait);
        return capture.finish();
    }

    ksim::Simulator sim;
    std::unique_ptr<ksim::PtyLink> link;
    std::unique_ptr<qorvex::Kestrix> kestrix;
    std::unique_ptr<qorvex::Uploader> uploader;
    bool result = false;
};

TEST(UploadOverPty, SucceedsAtTheDrivesRate) {
    struct Row {
        qorvex::KestrixBaudrate_E rate;
        std::vector<ksim::Bytes> rateCommands;
    };
    const Row rows[] = {
        {qorvex::BAUD_1M, {{2, 1}}},
        {qorvex::BAUD_8M, {{2, 8}, {2, 1}}},
    };
    for (const Row& row : rows) {
        ksim::DriveConfig drive;
        drive.rateMbps = row.rate;
        SimUpload upload(drive);
        upload.open(row.rate);
        const std::string out = upload.run();
        ASSERT_TRUE(upload.result) << int(row.rate) << "\n" << out;
        EXPECT_EQ(out, kEntering + kDetecting + kDetected + progress(1, kPages));

        const ksim::DriveInfo info = upload.sim.driveInfo(kDrive);
        EXPECT_EQ(info.resetRequests, 1u);
        EXPECT_EQ(info.bootloaderEntries, 1u);
        EXPECT_EQ(info.boots, 1u);
        EXPECT_TRUE(info.imageVerified);
        EXPECT_EQ(upload.sim.image(kDrive), builtInPages(kPages));

        EXPECT_EQ(upload.sim.requestsWithCommand(2), row.rateCommands);
        EXPECT_EQ(upload.sim.rateMbps(), 1);
        // The reset request went out at the rate the adapter was opened with; any switch
        // to 1 Mbps came after it.
        const auto requests = upload.sim.requests();
        size_t resetAt = requests.size(), lastRateAt = requests.size();
        for (size_t i = 0; i < requests.size(); ++i) {
            const ksim::Bytes& r = requests[i].bytes;
            if (r.size() == 7 && r[0] == 4 && r[5] == 0x13 && resetAt == requests.size())
                resetAt = i;
            if (r.size() == 2 && r[0] == 2) lastRateAt = i;
        }
        ASSERT_LT(resetAt, requests.size());
        if (row.rateCommands.size() > 1) {
            EXPECT_LT(resetAt, lastRateAt) << "rate " << int(row.rate);
        } else {
            EXPECT_GT(resetAt, lastRateAt) << "rate " << int(row.rate);
        }
    }
}

TEST(UploadOverPty, InitAnsweredOnTheFourthTry) {
    SimUpload upload;
    ksim::Fault fault;
    fault.match = ksim::Match::onBootStep(ksim::BootStep::Init);
    fault.kind = ksim::FaultKind::DriveSilent;
    fault.times = 3;
    upload.sim.addFault(fault);
    upload.open(qorvex::BAUD_1M);
    const std::string out = upload.run();
    ASSERT_TRUE(upload.result) << out;
    EXPECT_EQ(out, kEntering + kDetecting + kNotEntered + kDetecting + kNotEntered + kDetecting +
                       kNotEntered + kDetecting + kDetected + progress(1, kPages));
    EXPECT_EQ(upload.sim.image(kDrive), builtInPages(kPages));
    EXPECT_TRUE(upload.sim.imageVerified(kDrive));
}

TEST(UploadOverPty, DataFrame17OfPage7Unanswered) {
    SimUpload upload;
    ksim::Fault fault;
    fault.match = ksim::Match::onBootStep(ksim::BootStep::Data, 7, 17);
    fault.kind = ksim::FaultKind::DriveSilent;
    upload.sim.addFault(fault);
    upload.open(qorvex::BAUD_1M);
    const std::string out = upload.run();
    EXPECT_FALSE(upload.result);
    EXPECT_EQ(upload.uploader->getCurrentPage(), 7);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + progress(1, 7) +
                       "\n[KESTRIX] Sending Page 7 failed!\n");
    EXPECT_EQ(upload.sim.image(kDrive), builtInPages(7));
    EXPECT_FALSE(upload.sim.imageVerified(kDrive));
}

TEST(UploadOverPty, CrcRefusedForAPageThatArrivedDamaged) {
    SimUpload upload;
    upload.open(qorvex::BAUD_1M, 3 * 32 + 5);  // frame 4 of page 3
    const std::string out = upload.run();
    EXPECT_FALSE(upload.result);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + progress(1, 3) + "\n[KESTRIX] CRC fail!\n");
    const ksim::DriveInfo info = upload.sim.driveInfo(kDrive);
    EXPECT_EQ(info.pagesRefused, 1u);
    EXPECT_EQ(info.boots, 0u);
    EXPECT_EQ(upload.sim.image(kDrive), builtInPages(3));
}

TEST(UploadOverPty, WriteOfPage3NotAnsweredOk) {
    SimUpload upload;
    ksim::Fault fault;
    fault.match = ksim::Match::onBootStep(ksim::BootStep::Write, 3);
    fault.kind = ksim::FaultKind::Corrupt;
    fault.value = 3;  // the 'K' of the answer: 4, 1, 'O', 'K', 0
    upload.sim.addFault(fault);
    upload.open(qorvex::BAUD_1M);
    const std::string out = upload.run();
    EXPECT_FALSE(upload.result);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + progress(1, 3) + "\n[KESTRIX] CRC fail!\n");
    EXPECT_EQ(upload.sim.driveInfo(kDrive).boots, 0u);
    // The drive itself took page 3; only its answer was spoilt on the way.
    EXPECT_EQ(upload.sim.image(kDrive), builtInPages(4));
}

TEST(UploadOverPty, BootUnansweredStillSucceeds) {
    SimUpload upload;
    ksim::Fault fault;
    fault.match = ksim::Match::onBootStep(ksim::BootStep::Boot);
    fault.kind = ksim::FaultKind::DriveSilent;
    upload.sim.addFault(fault);
    upload.open(qorvex::BAUD_1M);
    const std::string out = upload.run();
    EXPECT_TRUE(upload.result);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + progress(1, kPages) +
                       "\n[KESTRIX] Error while sending boot command!\n");
    EXPECT_EQ(upload.sim.image(kDrive), builtInPages(kPages));
}

TEST(UploadOverPty, WaitModeWithTheDriveInItsBootloader) {
    ksim::DriveConfig drive;
    drive.startInBootloader = true;
    drive.rateMbps = 5;
    SimUpload upload(drive);
    upload.open(qorvex::BAUD_1M);
    const std::string out = upload.run(true);
    ASSERT_TRUE(upload.result) << out;
    EXPECT_EQ(out, kDetected + progress(1, kPages));
    EXPECT_EQ(upload.sim.driveInfo(kDrive).resetRequests, 0u);
    EXPECT_EQ(upload.sim.image(kDrive), builtInPages(kPages));
    EXPECT_TRUE(upload.sim.imageVerified(kDrive));
}

TEST(UploadOverPty, WaitModeIsSilentWhenNoBootloaderAnswers) {
    SimUpload upload;  // the drive runs its firmware
    upload.open(qorvex::BAUD_1M);
    const std::string out = upload.run(true);
    EXPECT_FALSE(upload.result);
    EXPECT_EQ(out, "");
    EXPECT_EQ(upload.sim.driveInfo(kDrive).resetRequests, 0u);
    EXPECT_EQ(upload.sim.driveInfo(kDrive).mode, ksim::DriveMode::Application);
}

// The drive's bootloader needs a moment after each page's write command before the
// next frame: 50 us from the write command's answer to the next request. On a pty the
// round trip of the line alone takes longer than that, so the gap could not tell the
// pause from its absence there; on a link that runs in the host's own thread a request
// arrives when the host sends it and the answer leaves when the host has it, so the gap
// is the host's own.
TEST(UploadDirect, PauseAfterEveryPagesWriteCommand) {
    ksim::Simulator sim;
    ksim::DriveConfig drive;
    drive.canId = kDrive;
    sim.addDrive(drive);
    qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, std::make_shared<ksim::DirectLink>(sim));
    qorvex::Uploader uploader(&kestrix, tornel_bin, tornel_bin_len);
    qtest::StdoutCapture capture;
    ASSERT_TRUE(uploader.perform(kDrive, false));
    capture.finish();

    const std::vector<ksim::RequestRecord> records = sim.requests();
    int writes = 0;
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        const ksim::Bytes& r = records[i].bytes;
        if (r.size() != 10 || r[0] != ksim::CMD_GENERIC || r[5] != 0xA4) continue;
        SCOPED_TRACE("write command of page " + std::to_string(writes));
        ++writes;
        ASSERT_TRUE(records[i].answeredAt.has_value());
        const std::chrono::duration<double, std::micro> gap =
            records[i + 1].at - *records[i].answeredAt;
        EXPECT_GE(gap.count(), 50.0) << "us";
    }
    EXPECT_EQ(writes, kPages);
}

}  // namespace
