// What a program embedding the library controls of an upload's output and end: the
// library's lines go to the log stream it sets (standard output untouched), a page
// callback replaces the progress bar, and a cancel callback or a stop token set from
// another thread ends the upload between exchanges, as a stop request does.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/log_stream.hpp>
#include <qorvex/transport/usbDevice.hpp>
#include <qorvex/upload/uploader.hpp>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"

namespace {

constexpr uint16_t kDrive = 10;
const std::vector<unsigned char> kImage(2048 * 3, 0x5A);

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Points the library's lines at `stream` for the life of the object.
class LogTo {
public:
    explicit LogTo(std::ostream& stream) { qorvex::setLogStream(&stream); }
    ~LogTo() { qorvex::setLogStream(nullptr); }
    LogTo(const LogTo&) = delete;
    LogTo& operator=(const LogTo&) = delete;
};

struct UploadRun {
    std::string log;
    std::string stdoutText;
    bool ok = false;
    int pagesWritten = 0;
};

// Uploads kImage into a simulated drive on a verbose adapter, with `prepare` setting up
// the uploader first.
template <typename Prepare>
UploadRun upload(Prepare prepare) {
    ksim::Simulator sim;
    ksim::DriveConfig drive;
    drive.canId = kDrive;
    sim.addDrive(drive);
    ksim::PtyLink link(sim);

    UploadRun run;
    std::ostringstream log;
    qtest::StdoutCapture out;
    {
        LogTo to(log);
        qorvex::Kestrix kestrix(qorvex::BAUD_1M, true, std::make_shared<UsbDevice>(link.slavePath()));
        qorvex::Uploader uploader(&kestrix, kImage.data(), static_cast<uint32_t>(kImage.size()));
        prepare(uploader);
        run.ok = uploader.perform(kDrive, false);
    }
    run.stdoutText = out.finish();
    run.log = log.str();
    run.pagesWritten = static_cast<int>(sim.driveInfo(kDrive).pagesWritten);
    return run;
}

TEST(UploadOutput, EveryLineGoesToTheLogStreamSet) {
    const UploadRun run = upload([](qorvex::Uploader&) {});
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.stdoutText, "");
    EXPECT_TRUE(has(run.log, "[KESTRIX] Kestrix library version: v"));
    EXPECT_TRUE(has(run.log, "[KESTRIX] Entering bootloader mode...\n"));
    EXPECT_TRUE(has(run.log, "\r[KESTRIX] 100% ["));
    EXPECT_TRUE(has(run.log, "Downloading... \r\n"));
}

TEST(UploadOutput, PageCallbackReplacesTheProgressBar) {
    int calls = 0;
    const UploadRun run = upload([&calls](qorvex::Uploader& u) {
        u.setPageCallback([&calls](int32_t, int32_t) { ++calls; });
    });
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(has(run.log, "Downloading"));
    EXPECT_TRUE(has(run.log, "[KESTRIX] Bootloader detected!\n"));
}

TEST(UploadOutput, CancelCallbackAndStopTokenEndTheUploadBetweenExchanges) {
    // Cancelled once the first page is written: no later page is, and no message is
    // printed for it (the caller tells the user).
    int pages = 0;
    const UploadRun cancelled = upload([&pages](qorvex::Uploader& u) {
        u.setPageCallback([&pages](int32_t written, int32_t) { pages = written; });
        u.setCancelCallback([&pages] { return pages >= 1; });
    });
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.pagesWritten, 1);
    EXPECT_FALSE(has(cancelled.log, "failed"));

    // A token another thread sets: here set by the callback, which runs on the
    // uploading thread, to keep the point where it is seen exact.
    std::atomic<bool> stop{false};
    const UploadRun stopped = upload([&stop](qorvex::Uploader& u) {
        u.setStopToken(&stop);
        u.setPageCallback([&stop](int32_t written, int32_t) { stop = written >= 2; });
    });
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.pagesWritten, 2);
}

}  // namespace
