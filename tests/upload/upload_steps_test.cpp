// The uploader's messages to the bootloader, byte for byte, against a recording fake
// adapter link: order, contents, adapter wait bytes, page cutting, rate switch, the
// answers it accepts and every failure line.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <qorvex/upload/uploader.hpp>

#include "support/capture.hpp"
#include "support/fake_bus.hpp"
#include "support/fake_bootloader.hpp"
#include "upload/tornel_bin.hpp"

namespace {

using qtest::BootMessage;
using qtest::Bytes;
using Kind = BootMessage::Kind;

// The drive id. Its low byte 0x23 and high byte 0x01 appear as bytes 3 and 4 of every generic
// frame checked below.
constexpr uint16_t kDrive = 0x123;

Bytes makeImage(size_t size) {
    Bytes image(size);
    // Every byte depends on its index: i = 0 gives 7 and i = 1 gives 138. The i >> 8 term folds in
    // the 256-byte block, so one page's bytes are not repeated in the next page.
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8));
    return image;
}

// The image cut into 2048-byte pages, the last one filled up with zeros.
std::vector<Bytes> pagesOf(const uint8_t* image, size_t size) {
    std::vector<Bytes> pages;
    for (size_t offset = 0; offset < size; offset += 2048) {
        Bytes page(2048, 0);
        // The inner bound stops at the image end, so the tail of the last page keeps its zeros. A
        // 2049-byte image gives two pages, the second holding one image byte.
        for (size_t i = 0; i < 2048 && offset + i < size; ++i) page[i] = image[offset + i];
        pages.push_back(page);
    }
    return pages;
}

std::string progressText(int done, int total) {
    qtest::StdoutCapture capture;
    // The exact text the uploader prints after page done of total, used to build the expected
    // output.
    qorvex::printProgress(static_cast<double>(done) / total);
    return capture.finish();
}

const std::string kEntering = "[KESTRIX] Entering bootloader mode...\n";
const std::string kResetFailed =
    "[KESTRIX] Error while sendind bootloader enter command! Checking if not already in "
    "bootloader mode...\n";
const std::string kDetecting = "[KESTRIX] Detecting bootloader mode...\n";
const std::string kNotEntered = "[KESTRIX] Bootloader mode could not be entered!\n";
const std::string kDetected = "[KESTRIX] Bootloader detected!\n";

std::string allProgress(int pages) {
    std::string text;
    // One bar line per written page, from 1 to pages, in the order the uploader prints them.
    for (int p = 1; p <= pages; ++p) text += progressText(p, pages);
    return text;
}

// A fake adapter at `rate` with a scripted bootloader behind it, and an uploader.
struct Upload {
    // The default is a 2049-byte image at 1 Mbps: two pages, the last one padded with 2047 zeros.
    explicit Upload(Bytes imageBytes = makeImage(2049),
                    qorvex::KestrixBaudrate_E rate = qorvex::BAUD_1M)
        : image(std::move(imageBytes)),
          fake(false, rate),
          uploader(fake.kestrix.get(), image.data(), static_cast<uint32_t>(image.size())) {
        // The lambda captures this, so an Upload has to stay where it was built. Each generic
        // request reaching the fake adapter is answered by the scripted bootloader.
        fake.script.generic = [this](uint16_t id, const Bytes& data) { return drive(id, data); };
    }

    // Runs perform and returns what it wrote.
    std::string run(int32_t id = kDrive, bool wait = false) {
        qtest::StdoutCapture capture;
        // result keeps perform's return value for the checks, while the console text is returned.
        result = uploader.perform(id, wait);
        return capture.finish();
    }

    // Generic frames sent, as whole requests.
    std::vector<Bytes> genericFrames() const { return fake.bus->framesWithCommand(4); }

    // Declaration order matters. image and fake are built before uploader, which is given
    // image.data() and fake.kestrix at construction.
    Bytes image;
    qtest::FakeKestrix fake;
    // Records each message it gets and answers through its answer hook. received collects the data
    // bytes in arrival order.
    qtest::FakeBootloader drive;
    qorvex::Uploader uploader;
    bool result = false;
};

TEST(UploadSteps, SuccessfulUploadSendsEachMessageWithItsTimeout) {
    Upload upload;
    const std::string out = upload.run();
    ASSERT_TRUE(upload.result);
    // Two pages give two bar lines after the entering, detecting and detected lines.
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + allProgress(2));

    const auto pages = pagesOf(upload.image.data(), upload.image.size());
    struct Expected {
        Bytes data;
        int timeoutMs;
        uint8_t waitByte;
    };
    // Expected order: reset request (0x13), init (0xA1 with its arguments), page program (0xA2),
    // then for each page 32 data frames and a write (0xA4), and finally 0xA3. Each message carries
    // its timeout in ms and the wait byte its header must hold. The default image gives 3 + 2 × 33
    // + 1 = 70 messages.
    std::vector<Expected> expected = {
        {{0x13, 0x00}, 100, 97},
        {{0xA1, 0x00, 0x50, 0x00, 0x08}, 50, 47},
        {{0xA2, 0x00, 0x00, 0x00, 0x00}, 500, 241},
    };
    for (const Bytes& page : pages) {
        for (int k = 0; k < 32; ++k) {
            // A page goes out as 32 frames of 64 bytes each, so frame k covers bytes 64k to 64k +
            // 63.
            expected.push_back(
                {Bytes(page.begin() + 64 * k, page.begin() + 64 * (k + 1)), 500, 241});
        }
        const uint32_t crc = qorvex::CalcCRC(page.data(), 2048);
        // The CRC of the full padded 2048-byte page follows 0xA4, low byte first.
        expected.push_back(
            {{0xA4, uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)},
             500,
             241});
    }
    expected.push_back({{0xA3, 0x00, 0x00, 0x00, 0x00}, 500, 241});

    const auto& sent = upload.fake.bus->sent;
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Bytes& frame = sent[i].frame;
        // Header layout: command 4, data length, wait byte, then the target id low byte first
        // (0x123 gives 0x23 then 0x01).
        Bytes header = {4, uint8_t(expected[i].data.size()), expected[i].waitByte, 0x23, 0x01};
        Bytes whole = header;
        whole.insert(whole.end(), expected[i].data.begin(), expected[i].data.end());
        EXPECT_EQ(frame, whole) << "message " << i;
        EXPECT_EQ(sent[i].timeoutMs, expected[i].timeoutMs) << "message " << i;
        EXPECT_TRUE(sent[i].waitForResponse);
        // Every exchange waits for an answer of 66 bytes. None asks for verbose fault output.
        EXPECT_EQ(sent[i].responseLength, 66);
        EXPECT_FALSE(sent[i].faultVerbose) << "message " << i;
    }
}

TEST(UploadSteps, TargetIsTheLowSixteenBitsOfTheId) {
    struct Row {
        int32_t id;
        uint8_t low, high;
    };
    // Only the low 16 bits are sent. -3 is 0xFFFFFFFD and goes out as 0xFD, 0xFF; 0x10123 loses
    // its bit 16 and goes out as 0x23, 0x01.
    for (const Row& row : {Row{5, 0x05, 0x00}, Row{2047, 0xFF, 0x07}, Row{-3, 0xFD, 0xFF},
                           Row{0x10123, 0x23, 0x01}}) {
        // A 64-byte image is a single page, which keeps each row's upload short.
        Upload upload(makeImage(64));
        upload.run(row.id);
        ASSERT_TRUE(upload.result) << row.id;
        for (const Bytes& frame : upload.genericFrames()) {
            ASSERT_EQ(frame[3], row.low) << row.id;
            ASSERT_EQ(frame[4], row.high) << row.id;
        }
    }
}

TEST(UploadSteps, PageCutting) {
    struct Row {
        size_t size;
        int pages;
    };
    // Sizes around the page edge. pages = ceil(size / 2048), so 2048 gives 1, 2049 gives 2 and
    // 4097 gives 3.
    const Row rows[] = {{1, 1}, {64, 1}, {2047, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {4097, 3}};
    for (const Row& row : rows) {
        Upload upload(makeImage(row.size));
        upload.run();
        ASSERT_TRUE(upload.result) << row.size;
        EXPECT_EQ(upload.uploader.getPageCount(), row.pages) << row.size;
        // After a successful upload the current page equals the page count.
        EXPECT_EQ(upload.uploader.getCurrentPage(), row.pages) << row.size;

        // What the drive received is the image and then zeros up to the page end.
        Bytes padded = upload.image;
        // The drive must get the image followed by zeros up to the page end. For example, a 1-byte
        // image becomes 2048 bytes with 2047 zeros.
        padded.resize(2048 * static_cast<size_t>(row.pages), 0);
        EXPECT_EQ(upload.drive.received, padded) << row.size;

        const auto writes = upload.drive.messagesOf(Kind::Write);
        const auto pages = pagesOf(upload.image.data(), upload.image.size());
        ASSERT_EQ(writes.size(), pages.size()) << row.size;
        for (size_t p = 0; p < pages.size(); ++p) {
            const uint32_t crc = qorvex::CalcCRC(pages[p].data(), 2048);
            // Each write carries the CRC of its own padded page, low byte first.
            EXPECT_EQ(writes[p].data, (Bytes{0xA4, uint8_t(crc), uint8_t(crc >> 8),
                                             uint8_t(crc >> 16), uint8_t(crc >> 24)}))
                << "size " << row.size << " page " << p;
        }
    }
}

TEST(UploadSteps, SecondPageOfA2049ByteImageIsOneByteAndZeros) {
    Upload upload(makeImage(2049));
    upload.run();
    ASSERT_TRUE(upload.result);
    const auto data = upload.drive.messagesOf(Kind::Data);
    // 2049 bytes make 2 pages of 32 frames each. Frame 32 is the first frame of the second page.
    ASSERT_EQ(data.size(), 64u);
    Bytes expectedFirst(64, 0);
    expectedFirst[0] = upload.image[2048];
    // That frame's only image byte is byte 2048, followed by 63 zeros.
    EXPECT_EQ(data[32].data, expectedFirst);
    for (size_t k = 33; k < 64; ++k) EXPECT_EQ(data[k].data, Bytes(64, 0)) << "frame " << k;
}

TEST(UploadSteps, BuiltInImageIs43PagesWithAPaddedLastPage) {
    // This case needs the image to end 1776 bytes into its last page, meaning 42 full pages plus a
    // partial one, 43 pages in all.
    ASSERT_EQ(tornel_bin_len % 2048, 1776u) << "this case assumes the drive image's length";
    Upload upload(Bytes(tornel_bin, tornel_bin + tornel_bin_len));
    const std::string out = upload.run();
    ASSERT_TRUE(upload.result);
    EXPECT_EQ(upload.uploader.getFileSize(), static_cast<int32_t>(tornel_bin_len));
    EXPECT_EQ(upload.uploader.getPageCount(), 43);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + allProgress(43));

    const auto data = upload.drive.messagesOf(Kind::Data);
    ASSERT_EQ(data.size(), 43u * 32);
    // Page 42, frame 27: 48 image bytes, then 16 zeros; frames 28 to 31 all zeros.
    const BootMessage& frame27 = data[42 * 32 + 27];
    EXPECT_EQ(frame27.page, 42);
    EXPECT_EQ(frame27.frame, 27);
    // Frame 27 of page 42 starts 42 × 2048 + 27 × 64 bytes in. With 1776 bytes in the last page,
    // 1776 − 1728 = 48 image bytes remain for it.
    Bytes expected27(tornel_bin + 42 * 2048 + 27 * 64, tornel_bin + tornel_bin_len);
    ASSERT_EQ(expected27.size(), 48u);
    expected27.resize(64, 0);
    EXPECT_EQ(frame27.data, expected27);
    // Frames 28 to 31 begin at offset 1792 or later in the page, past the image end, so they are
    // all zeros.
    for (int k = 28; k < 32; ++k) EXPECT_EQ(data[42 * 32 + k].data, Bytes(64, 0)) << k;
}

// Which answer data count as "OK"; applied to the page-program message.
TEST(UploadSteps, AcceptedAnswers) {
    struct Row {
        const char* name;
        std::optional<Bytes> answer;
        bool ok;
    };
    // An answer is accepted when it starts with 'O','K' and then either ends or has a zero, after
    // which anything may follow. "OKX" fails because the text goes on. A missing answer and an
    // empty answer both fail.
    const Row rows[] = {
        {"OK and zero", Bytes{'O', 'K', 0}, true},
        {"exactly OK", Bytes{'O', 'K'}, true},
        {"OK, zero, then anything", Bytes{'O', 'K', 0, 'x', 'y'}, true},
        {"OK and more text", Bytes{'O', 'K', 'X'}, false},
        {"lower case", Bytes{'o', 'k', 0}, false},
        {"only O", Bytes{'O'}, false},
        {"ER", Bytes{'E', 'R', 0}, false},
        {"empty answer", Bytes{}, false},
        {"no answer", std::nullopt, false},
    };
    for (const Row& row : rows) {
        Upload upload(makeImage(100));
        upload.drive.answer = [&row](const BootMessage& m) -> std::optional<Bytes> {
            // Only the page-program answer varies. Every other message gets the usual OK, so the
            // outcome depends on this one answer.
            if (m.kind == Kind::PageProg) return row.answer;
            return qtest::okAnswer();
        };
        const std::string out = upload.run();
        EXPECT_EQ(upload.result, row.ok) << row.name;
        if (!row.ok) {
            // A refused page program stops before any data frame. Its line begins with a newline
            // and has none after it.
            EXPECT_EQ(out, kEntering + kDetecting + kDetected +
                               "\n[KESTRIX] Error while sending page program command!")
                << row.name;
            EXPECT_TRUE(upload.drive.messagesOf(Kind::Data).empty()) << row.name;
        }
    }
}

TEST(UploadSteps, StaleBytesOfAnEarlierAnswerNeverLookLikeOk) {
    Upload upload(makeImage(100));
    // The drive answers the init with "OK" and then the page program with only "E".
    upload.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        // The one-byte answer is shorter than the init's "OK". The check has to use only the bytes
        // this answer carries, so the result must be false.
        if (m.kind == Kind::PageProg) return Bytes{'E'};
        return qtest::okAnswer();
    };
    upload.run();
    EXPECT_FALSE(upload.result);
}

TEST(UploadSteps, AdapterAtOneMbpsGetsNoRateCommand) {
    Upload upload;
    upload.run();
    ASSERT_TRUE(upload.result);
    // At 1 Mbps no command-2 frame is sent and the adapter stays at 1 Mbps.
    EXPECT_TRUE(upload.fake.bus->framesWithCommand(2).empty());
    EXPECT_EQ(upload.fake.kestrix->getCurrentBaudrate(), qorvex::BAUD_1M);
}

TEST(UploadSteps, ResetGoesOutAtTheUsersRateThenTheAdapterSwitchesToOneMbps) {
    // For each faster rate the order is: reset request at the user's rate, then exactly one rate
    // command {2, 1}, then the init. The adapter ends at 1 Mbps.
    for (auto rate : {qorvex::BAUD_2M, qorvex::BAUD_5M, qorvex::BAUD_8M}) {
        Upload upload(makeImage(100), rate);
        upload.run();
        ASSERT_TRUE(upload.result) << int(rate);
        const auto& sent = upload.fake.bus->sent;
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent[0].frame[0], 4) << "reset request first";
        EXPECT_EQ(sent[0].frame[5], 0x13);
        EXPECT_EQ(sent[1].frame, (Bytes{2, 1})) << "then the rate command to 1 Mbps";
        EXPECT_EQ(sent[2].frame[5], 0xA1) << "then the init";
        EXPECT_EQ(upload.fake.bus->framesWithCommand(2).size(), 1u);
        EXPECT_EQ(upload.fake.kestrix->getCurrentBaudrate(), qorvex::BAUD_1M);
    }
}

TEST(UploadSteps, RefusedRateSwitchStillTriesTheBootloader) {
    Upload upload(makeImage(100), qorvex::BAUD_8M);
    // A rate status of 0 refuses the switch. Detection still runs, and with every init unanswered
    // it gives up after four tries.
    upload.fake.script.rateStatus = 0;
    upload.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        if (m.kind == Kind::Init) return std::nullopt;
        return qtest::okAnswer();
    };
    const std::string out = upload.run();
    EXPECT_FALSE(upload.result);
    EXPECT_EQ(upload.drive.messagesOf(Kind::Init).size(), 4u);
    EXPECT_EQ(out, kEntering + kDetecting + kNotEntered + kDetecting + kNotEntered + kDetecting +
                       kNotEntered + kDetecting + kNotEntered);
}

TEST(UploadSteps, InitAnsweredOnTheFourthTry) {
    Upload upload;
    upload.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        // attempt counts from 1. Inits 1 to 3 go unanswered, giving three "could not be entered"
        // lines before the detected line.
        if (m.kind == Kind::Init && m.attempt < 4) return std::nullopt;
        return qtest::okAnswer();
    };
    const std::string out = upload.run();
    ASSERT_TRUE(upload.result);
    EXPECT_EQ(out, kEntering + kDetecting + kNotEntered + kDetecting + kNotEntered + kDetecting +
                       kNotEntered + kDetecting + kDetected + allProgress(2));
}

TEST(UploadSteps, NoBootloaderAfterFourTries) {
    struct Row {
        bool wait;
        std::string output;
        size_t resets;
    };
    // Without wait mode, one reset request is sent and its failure is printed, then four detection
    // rounds follow. Wait mode sends no reset and prints nothing, yet still tries four inits.
    const Row rows[] = {
        {false,
         kEntering + kResetFailed + kDetecting + kNotEntered + kDetecting + kNotEntered +
             kDetecting + kNotEntered + kDetecting + kNotEntered,
         1},
        {true, "", 0},
    };
    for (const Row& row : rows) {
        Upload upload;
        upload.drive.answer = [](const BootMessage&) -> std::optional<Bytes> {
            return std::nullopt;
        };
        const std::string out = upload.run(kDrive, row.wait);
        EXPECT_FALSE(upload.result) << "wait " << row.wait;
        EXPECT_EQ(out, row.output) << "wait " << row.wait;
        EXPECT_EQ(upload.drive.messagesOf(Kind::Reset).size(), row.resets);
        EXPECT_EQ(upload.drive.messagesOf(Kind::Init).size(), 4u);
        // A failed detection never reaches the page program.
        EXPECT_TRUE(upload.drive.messagesOf(Kind::PageProg).empty());
    }
}

TEST(UploadSteps, WaitModeDetectionPrintsOnlyTheDetectedLine) {
    Upload upload;
    const std::string out = upload.run(kDrive, true);
    ASSERT_TRUE(upload.result);
    // Wait mode prints only the detected line and sends no reset request.
    EXPECT_EQ(out, kDetected + allProgress(2));
    EXPECT_TRUE(upload.drive.messagesOf(Kind::Reset).empty());
}

TEST(UploadSteps, UnansweredResetRequestDoesNotStopTheUpload) {
    Upload upload;
    upload.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        if (m.kind == Kind::Reset) return std::nullopt;
        return qtest::okAnswer();
    };
    const std::string out = upload.run();
    EXPECT_TRUE(upload.result);
    // An unanswered reset prints its error line, and the upload goes on to detection.
    EXPECT_EQ(out, kEntering + kResetFailed + kDetecting + kDetected + allProgress(2));
}

TEST(UploadSteps, AnyAnswerToTheResetRequestWillDo) {
    Upload upload;
    upload.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        // Any answer to the reset counts, even one without OK, so no error line is printed.
        if (m.kind == Kind::Reset) return Bytes{0x13, 0x00};
        return qtest::okAnswer();
    };
    const std::string out = upload.run();
    EXPECT_TRUE(upload.result);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + allProgress(2));
}

TEST(UploadSteps, DataFrame17OfPage7Unanswered) {
    Upload upload(makeImage(10 * 2048));
    upload.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        // Pages and frames count from 0. Pages 0 to 6 go out whole with their writes, so 7 bars
        // are printed. Frames 0 to 17 of page 7 are sent: 7 × 32 + 18 = 242 data frames.
        if (m.kind == Kind::Data && m.page == 7 && m.frame == 17) return std::nullopt;
        return qtest::okAnswer();
    };
    const std::string out = upload.run();
    EXPECT_FALSE(upload.result);
    EXPECT_EQ(upload.uploader.getCurrentPage(), 7);
    std::string progress;
    for (int p = 1; p <= 7; ++p) progress += progressText(p, 10);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + progress +
                       "\n[KESTRIX] Sending Page 7 failed!\n");
    EXPECT_EQ(upload.drive.messagesOf(Kind::Data).size(), 7u * 32 + 18);
    EXPECT_EQ(upload.drive.messagesOf(Kind::Write).size(), 7u);
    EXPECT_TRUE(upload.drive.messagesOf(Kind::Boot).empty());
}

TEST(UploadSteps, CrcRefused) {
    Upload upload(makeImage(5 * 2048));
    upload.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        // Pages 0 and 1 are written, so bars 1/5 and 2/5 are printed. The refused write of page 2
        // ends the upload before the boot message.
        if (m.kind == Kind::Write && m.page == 2) return Bytes{'E', 'R', 0};
        return qtest::okAnswer();
    };
    const std::string out = upload.run();
    EXPECT_FALSE(upload.result);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + progressText(1, 5) + progressText(2, 5) +
                       "\n[KESTRIX] CRC fail!\n");
    EXPECT_TRUE(upload.drive.messagesOf(Kind::Boot).empty());
}

TEST(UploadSteps, UnansweredBootCommandStillSucceeds) {
    Upload upload;
    upload.drive.answer = [](const BootMessage& m) -> std::optional<Bytes> {
        if (m.kind == Kind::Boot) return std::nullopt;
        return qtest::okAnswer();
    };
    const std::string out = upload.run();
    EXPECT_TRUE(upload.result);
    // A missing boot answer prints its line but still returns true, because all pages were
    // written.
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + allProgress(2) +
                       "\n[KESTRIX] Error while sending boot command!\n");
}

// The step perform stopped at, for callers that tell the user what failed: the one
// whose answer was missing or refused, and the page of a data or write step.
TEST(UploadSteps, TheStepWhereAnUploadStoppedIsKept) {
    using Step = qorvex::Uploader::Step;
    struct Row {
        const char* name;
        Kind kind;  // the message left unanswered; Other: none
        int page;
        Step step;
        int32_t stepPage;
        bool result;
    };
    // stepPage is the failing page for data and write steps, and 0 before any page. After the boot
    // step, or a clean finish, it is 4, the last page index of this 5-page image.
    const Row rows[] = {
        {"no bootloader", Kind::Init, -1, Step::Detection, 0, false},
        {"page-program command", Kind::PageProg, -1, Step::PageProgram, 0, false},
        {"a data frame of page 0", Kind::Data, 0, Step::PageData, 0, false},
        {"a data frame of page 2", Kind::Data, 2, Step::PageData, 2, false},
        {"the write of page 0", Kind::Write, 0, Step::PageWrite, 0, false},
        {"the write of page 3", Kind::Write, 3, Step::PageWrite, 3, false},
        {"the boot command", Kind::Boot, -1, Step::Boot, 4, true},
        {"nothing", Kind::Other, -1, Step::Done, 4, true},
    };
    for (const Row& row : rows) {
        Upload upload(makeImage(5 * 2048));
        upload.drive.answer = [&row](const BootMessage& m) -> std::optional<Bytes> {
            // A negative row page matches the kind on any page.
            if (m.kind == row.kind && (row.page < 0 || m.page == row.page)) return std::nullopt;
            return qtest::okAnswer();
        };
        upload.run();
        EXPECT_EQ(upload.result, row.result) << row.name;
        EXPECT_EQ(upload.uploader.getStep(), row.step) << row.name;
        EXPECT_EQ(upload.uploader.getStepPage(), row.stepPage) << row.name;
    }
}

TEST(UploadSteps, FatalErrorDuringInitIsCaught) {
    // At 8 Mbps with nothing answering: reset request, rate command and the first
    // three inits make five failed exchanges; the fourth init is the sixth and throws.
    Upload upload(makeImage(100), qorvex::BAUD_8M);
    // With the rate command also unanswered, it adds one more failed exchange to the count.
    upload.fake.script.answerRate = false;
    upload.drive.answer = [](const BootMessage&) -> std::optional<Bytes> { return std::nullopt; };
    std::string out;
    EXPECT_NO_THROW(out = upload.run());
    EXPECT_FALSE(upload.result);
    EXPECT_EQ(out, kEntering + kResetFailed + kDetecting + kNotEntered + kDetecting + kNotEntered +
                       kDetecting + kNotEntered + kDetecting + kNotEntered);
}

TEST(UploadSteps, FatalErrorOutsideInitReachesTheCaller) {
    Upload upload(makeImage(100));
    upload.drive.answer = [](const BootMessage&) -> std::optional<Bytes> { return std::nullopt; };
    // The failure count carries over from this call to the next perform.
    upload.run();  // reset request and four inits: five failures in a row
    EXPECT_FALSE(upload.result);
    qtest::StdoutCapture capture;
    try {
        upload.uploader.perform(kDrive, false);  // the reset request is the sixth
        ADD_FAILURE() << "perform returned";
    } catch (const char* text) {
        // The sixth consecutive failure throws a const char*, which perform lets through outside
        // the init.
        EXPECT_STREQ(text, "Fatal communication error!");
    }
    // Only the entering line is printed before the throw.
    EXPECT_EQ(capture.finish(), kEntering);
}

TEST(UploadSteps, OneUploaderServesUploadsOneAfterAnother) {
    Upload upload;
    upload.run(10);
    ASSERT_TRUE(upload.result);
    const size_t firstCount = upload.drive.messages.size();
    // drive.messages is kept, so after the second run it holds both runs. received is cleared so
    // it holds only the second run's bytes.
    upload.drive.received.clear();
    const std::string out = upload.run(11);
    ASSERT_TRUE(upload.result);
    EXPECT_EQ(out, kEntering + kDetecting + kDetected + allProgress(2));
    EXPECT_EQ(upload.drive.messages.size(), 2 * firstCount);
    // The second run's first message is addressed to the new id.
    EXPECT_EQ(upload.drive.messages[firstCount].canId, 11);
    Bytes padded = upload.image;
    padded.resize(2 * 2048, 0);
    EXPECT_EQ(upload.drive.received, padded);
}

TEST(UploadSteps, StopRequestEndsBeforeTheNextExchangeWithoutAMessage) {
    struct Row {
        const char* name;
        Kind kind;
        int page;
        int frame;
    };
    // Rows place the stop after single messages, mid-page, after a page's last frame, and after
    // writes, including the final write before boot.
    const Row rows[] = {
        {"after the reset request", Kind::Reset, -1, -1},
        {"after the init", Kind::Init, -1, -1},
        {"after the page program", Kind::PageProg, -1, -1},
        {"in the middle of a page", Kind::Data, 1, 5},
        {"after the last data frame", Kind::Data, 1, 31},
        {"after a write", Kind::Write, 0, -1},
        {"after the last write", Kind::Write, 1, -1},
    };
    for (const Row& row : rows) {
        Upload upload(makeImage(2 * 2048));
        // The flag has the type a signal handler writes, and is set to SIGINT as such a handler
        // would set it.
        volatile std::sig_atomic_t stop = 0;
        upload.uploader.setStopFlag(&stop);
        size_t stoppedAt = 0;
        upload.drive.answer = [&](const BootMessage& m) -> std::optional<Bytes> {
            if (m.kind == row.kind && m.page == row.page && m.frame == row.frame) {
                stop = SIGINT;
                // The message count at the moment the flag is set. perform must send nothing after
                // it.
                stoppedAt = upload.drive.messages.size();
            }
            return qtest::okAnswer();
        };
        qtest::StdoutCapture capture;
        upload.result = upload.uploader.perform(kDrive, false);
        const std::string out = capture.finish();
        EXPECT_FALSE(upload.result) << row.name;
        EXPECT_TRUE(upload.uploader.stopRequested()) << row.name;
        EXPECT_EQ(upload.drive.messages.size(), stoppedAt) << row.name;
        EXPECT_EQ(out.find("failed"), std::string::npos) << row.name << ": " << out;
        // A stop is not a failure, so neither failure wording may appear in the output.
        EXPECT_EQ(out.find("fail!"), std::string::npos) << row.name << ": " << out;
    }
}

}  // namespace
