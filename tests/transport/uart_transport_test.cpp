// The UART transport over a real pseudo-terminal: CRC trailers both ways, the
// synchronisation greeting and the line settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/uartDevice.hpp>

#include "support/capture.hpp"
#include "support/pty_peer.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Appends the four-byte CRC trailer after the frame, in the same way as the SPI test, so a 6-byte
// frame becomes 10 bytes.
Bytes withTrailer(Bytes frame) {
    std::vector<char> buf(frame.begin(), frame.end());
    buf.resize(frame.size() + 4);
    Crc().addCrcToBuf(buf.data(), static_cast<unsigned int>(frame.size()));
    return Bytes(buf.begin(), buf.end());
}

// Copies count bytes from the start of the receive buffer, trailer included when count reaches
// past the answer.
Bytes rx(qorvex::Bus& bus, int count) {
    auto* p = reinterpret_cast<unsigned char*>(bus.getRxBuffer(0));
    return Bytes(p, p + count);
}

struct UartOverPty : ::testing::Test {
    void SetUp() override {
        uart = std::make_unique<UartDevice>(peer.slavePath());
        // Opening sends two 0x55 bytes. Taking them and checking that the line is quiet makes each
        // test start on an empty line.
        ASSERT_EQ(peer.take(2), (Bytes{0x55, 0x55}));  // the greeting
        ASSERT_TRUE(peer.quiet());
    }
    // Plays the adapter: takes the request (frame and trailer), then answers it. An
    // answer sent before the request would be dropped as stale by the transport.
    std::thread answerRequest(size_t requestBytes, Bytes answer) {
        // answer is captured by value, so the thread keeps its own copy after the caller's
        // variable is gone.
        return std::thread([this, requestBytes, answer] {
            peer.take(requestBytes);
            peer.send(answer);
        });
    }
    qtest::PtyPeer peer;
    std::unique_ptr<UartDevice> uart;
    char frame[64] = {9, 0};
};

TEST_F(UartOverPty, IdentityOfTheTransport) {
    EXPECT_EQ(uart->getId(), 0u);
    EXPECT_EQ(uart->getDeviceName(), peer.slavePath());
    EXPECT_EQ(uart->getType(), qorvex::UART);
    EXPECT_EQ(uart->getBytesReceived(), 0);
}

TEST_F(UartOverPty, LineRunsRawAt1MbaudWithoutFlowControl) {
    termios t{};
    ASSERT_EQ(tcgetattr(peer.slaveFd(), &t), 0);
    // Raw 8N1 at 1000000 baud with no hardware or software flow control, non-canonical, with VMIN
    // and VTIME zero so reads return at once.
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B1000000));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1000000));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                           IXOFF | IXANY),
              0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(UartOverPty, FrameGoesOutWithItsTrailerLeastSignificantByteFirst) {
    EXPECT_TRUE(uart->transmit(frame, 2, false, 100, 2, true));
    EXPECT_EQ(peer.take(6), (Bytes{0x09, 0x00, 0xF3, 0xE6, 0xE6, 0x58}));
    // The trailer is written into the caller's buffer behind the frame, so frame bytes 2–5 now
    // hold it.
    EXPECT_EQ(Bytes(frame, frame + 6), (Bytes{0x09, 0x00, 0xF3, 0xE6, 0xE6, 0x58}));
}

TEST_F(UartOverPty, GoodAnswerIsCountedWithoutItsTrailer) {
    const Bytes answer = withTrailer({2, 1, 0x72, 0, 2, 2});
    std::thread device = answerRequest(6, answer);
    // The request is 6 bytes (2 + 4 trailer), and the answer is 6 payload bytes plus 4 trailer
    // bytes.
    EXPECT_TRUE(uart->transmit(frame, 2, true, 5000, 6, true));
    device.join();
    EXPECT_EQ(uart->getBytesReceived(), 6);
    EXPECT_EQ(rx(*uart, 10), answer);  // the trailer stays behind the answer
}

TEST_F(UartOverPty, ShorterAnswerWithItsOwnTrailerIsTakenAfterTheTimeout) {
    std::thread device = answerRequest(6, withTrailer({4, 1, 'O'}));
    qtest::StdoutCapture out;
    // Only 7 bytes come against 24 expected. After the 300 ms budget the trailer is checked at the
    // end of what came, and 3 bytes are counted.
    EXPECT_TRUE(uart->transmit(frame, 2, true, 300, 20, true));
    device.join();
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(uart->getBytesReceived(), 3);
    EXPECT_EQ(rx(*uart, 3), (Bytes{4, 1, 'O'}));
}

TEST_F(UartOverPty, AnswerCutShortFailsItsCheckEvenWhenQuiet) {
    Bytes cut = withTrailer({2, 1, 0x72, 0, 2, 2});
    // With its last trailer byte dropped, the 9 bytes fail the check.
    cut.pop_back();
    std::thread device = answerRequest(6, cut);
    qtest::StdoutCapture out;
    EXPECT_FALSE(uart->transmit(frame, 2, true, 300, 6, false));
    device.join();
    EXPECT_EQ(out.finish(), "[UART] ERROR CRC!\n");
    EXPECT_EQ(uart->getBytesReceived(), 0);
    EXPECT_EQ(*uart->getRxBuffer(0), 0);
}

TEST_F(UartOverPty, SilentLineFailsAndSpeaksOnlyWhenVerbose) {
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose);
        qtest::StdoutCapture out;
        // A 20 ms budget with no thread answering.
        EXPECT_FALSE(uart->transmit(frame, 2, true, 20, 2, verbose));
        EXPECT_EQ(out.finish(),
                  verbose ? "[UART] Did not receive response from UART Device.\n" : "");
        EXPECT_EQ(uart->getBytesReceived(), 0);
    }
}

TEST_F(UartOverPty, UncheckedReceiveKeepsTheTrailerCounted) {
    peer.send(Bytes{1, 2, 3});
    // With the check off, the transport waits for 2 + 4 bytes, accepts the 3 that came within 50
    // ms, and counts them all.
    EXPECT_TRUE(uart->receive(2, 50, false, false));  // waits for 2 + 4, takes what came
    EXPECT_EQ(uart->getBytesReceived(), 3);
    const Bytes good = withTrailer({8, 1});
    peer.send(good);
    EXPECT_TRUE(uart->receive(2, 1000, false, false));
    // Unchecked, the count keeps the 4 trailer bytes: 2 + 4 = 6.
    EXPECT_EQ(uart->getBytesReceived(), 6);
    EXPECT_EQ(rx(*uart, 6), good);
}

TEST_F(UartOverPty, ZeroTimeoutReadsNothing) {
    peer.send(withTrailer({8, 1}));
    // A zero budget returns false without reading, so the bytes stay for the next call.
    EXPECT_FALSE(uart->receive(2, 0, true, false));
    EXPECT_TRUE(uart->receive(2, 1000, true, false));
}

TEST_F(UartOverPty, ResponseLengthBeyondTheBufferIsBounded) {
    Bytes flood(qorvex::Bus::kRxBufferSize + 64, 0x11);
    std::thread device([&] { peer.send(flood); });
    // A request of 1 << 30 is bounded to kRxBufferSize. The flood is 64 bytes longer, so the cap
    // is reached.
    EXPECT_TRUE(uart->receive(1 << 30, 5000, false, false));
    device.join();
    EXPECT_EQ(uart->getBytesReceived(), qorvex::Bus::kRxBufferSize);
}

TEST_F(UartOverPty, WriteFailureIsReportedAndCounted) {
    // With the peer hung up, the write fails.
    peer.hangUp();
    qtest::StdoutCapture out;
    EXPECT_FALSE(uart->transmit(frame, 2, false, 100, 2, true));
    EXPECT_EQ(out.finish(), "[UART] Writing to UART Device failed. Device Unavailable!\n");
}

TEST_F(UartOverPty, PeerGoingAwayEndsTheWaitAtOnce) {
    // The hang-up must end the 60 s wait, well within 30 s.
    peer.hangUp();
    const auto start = Clock::now();
    qtest::StdoutCapture out;
    EXPECT_FALSE(uart->receive(4, 60000, true, true));  // long budget: the hang-up must end it
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST_F(UartOverPty, FlushKeepsBytesAlreadyReceived) {
    peer.send(withTrailer({6, 1}));
    // Bytes the peer sent before the flush are still read afterwards.
    uart->flushReceiveBuffer();
    EXPECT_TRUE(uart->receive(2, 1000, true, false));
    EXPECT_EQ(rx(*uart, 2), (Bytes{6, 1}));
}

TEST(UartOpen, PathsThatAreNoTerminalPrintAndThrow) {
    char file[] = "/tmp/qorvex-uart-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    // A missing path and a regular file, which is no terminal, give the same printed and thrown
    // message.
    for (const std::string& path : {std::string("/nonexistent/ttyAMA0"), std::string(file)}) {
        SCOPED_TRACE(path);
        qtest::StdoutCapture out;
        try {
            UartDevice uart(path);
            ADD_FAILURE() << "constructor did not throw";
        } catch (const char* text) {
            EXPECT_STREQ(
                text,
                "[UART] Could not open the UART device... (is UART bus available on your device?)");
        }
        EXPECT_EQ(
            out.finish(),
            "[UART] Could not open the UART device... (is UART bus available on your device?)\n");
    }
    // Refused before the greeting: nothing was written into the file.
    struct stat info {};
    ASSERT_EQ(stat(file, &info), 0);
    EXPECT_EQ(info.st_size, 0);
    unlink(file);
}

// Two programs (or two objects) on one line would interleave their frames: the second
// is refused with one line, and the line is free again once the first has closed it.
TEST(UartOpen, LineHeldByAnotherIsInUse) {
    qtest::PtyPeer peer;
    auto first = std::make_unique<UartDevice>(peer.slavePath());
    ASSERT_EQ(peer.take(2), (Bytes{0x55, 0x55}));
    {
        qtest::StdoutCapture out;
        try {
            // The printed line names the path, while the thrown text does not.
            UartDevice second(peer.slavePath());
            ADD_FAILURE() << "the second object opened a line already in use";
        } catch (const char* text) {
            EXPECT_STREQ(text, "[UART] Adapter already in use");
        }
        EXPECT_EQ(out.finish(),
                  "[UART] The adapter at " + peer.slavePath() + " is already in use.\n");
    }
    EXPECT_TRUE(peer.quiet()) << "the refused object sent its greeting anyway";
    // Closing the first object frees the line, and a new object sends its greeting again.
    first.reset();
    UartDevice again(peer.slavePath());
    EXPECT_EQ(peer.take(2), (Bytes{0x55, 0x55}));
}

TEST(UartDebugDump, PrintsCountTextBytesAndRule) {
    qtest::PtyPeer peer;
    UartDevice uart(peer.slavePath());
    const std::string rule(55, '#');
    struct Row {
        std::vector<char> bytes;
        int length;
        std::string out;
    } rows[] = {
        {{0x41, 0x42, 0x00}, 3, "Got 3bytes.\nAB\n0x41 0x42 0x0 \n" + rule + "\n"},
        {{0x41, 0x42}, 0, ""},
        {{0x41, 0x42}, -3, ""},
        // No zero byte inside the frame: the text ends with the frame.
        {{0x43, static_cast<char>(0xFF), 0x44, 0x00},
         2,
         "Got 2bytes.\nC\xff\n0x43 0xff \n" + rule + "\n"},
    };
    // A length of zero or below prints nothing. Otherwise the text runs to the first zero byte or
    // to the length, and the bytes follow in lowercase hex.
    for (auto& row : rows) {
        qtest::StdoutCapture out;
        uart.displayDebugMsg(row.bytes.data(), row.length);
        // Printing 10 shows that the dump put the stream back into decimal.
        std::cout << 10 << std::endl;  // the stream is back in decimal
        EXPECT_EQ(out.finish(), row.out + "10\n");
    }
}

}  // namespace
