// The USB transport over a real pseudo-terminal: the test plays the adapter on the
// master side while UsbDevice drives the slave like a CDC-ACM port.
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qorvex/transport/usbDevice.hpp>

#include "support/capture.hpp"
#include "support/private_dev.hpp"
#include "support/pty_peer.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Copies count bytes from offset 0 of the receive buffer. Reading past getBytesReceived shows what
// the buffer holds there, such as the 0 after four received bytes.
Bytes rx(qorvex::Bus& bus, int count) {
    auto* p = reinterpret_cast<unsigned char*>(bus.getRxBuffer(0));
    return Bytes(p, p + count);
}

// Each test gets a new pty and a UsbDevice on its slave with id 0x1234. peer is declared first, so
// it exists before usb is built. frame starts {9, 0}, and tests send its first two bytes.
struct UsbOverPty : ::testing::Test {
    qtest::PtyPeer peer;
    std::unique_ptr<UsbDevice> usb = std::make_unique<UsbDevice>(peer.slavePath(), 0x1234);
    char frame[64] = {9, 0};
    // Plays the adapter: takes the request, then answers it. An answer sent before the
    // request would be dropped as stale by the transport.
    std::thread answerRequest(size_t requestBytes, Bytes answer) {
        // answer is captured by value so that it outlives the caller's temporary. take blocks
        // until the request has been read, and only then is the answer sent.
        return std::thread([this, requestBytes, answer] {
            peer.take(requestBytes);
            peer.send(answer);
        });
    }
};

TEST_F(UsbOverPty, PathConstructorNamesThePortAndKeepsTheGivenId) {
    EXPECT_EQ(usb->getDeviceName(), peer.slavePath());
    EXPECT_EQ(usb->getId(), 0x1234u);
    EXPECT_EQ(usb->getType(), qorvex::USB);
    EXPECT_EQ(usb->getBytesReceived(), 0);
    usb.reset();  // one object at a time holds a port
    // Without an id, the path constructor gives 0.
    EXPECT_EQ(UsbDevice(peer.slavePath()).getId(), 0u);
}

// The peer sees exactly the two frame bytes. The 2-byte answer arrives within the 5000 budget, so
// transmit returns true and records 2 bytes received.
TEST_F(UsbOverPty, TransmitWritesTheBareFrameAndCollectsTheAnswer) {
    Bytes request;
    std::thread device([&] {
        request = peer.take(2);
        peer.send(Bytes{9, 1});
    });
    EXPECT_TRUE(usb->transmit(frame, 2, true, 5000, 2, true));
    device.join();
    EXPECT_EQ(request, (Bytes{9, 0}));
    EXPECT_TRUE(peer.quiet());  // no CRC trailer on USB
    EXPECT_EQ(usb->getBytesReceived(), 2);
    EXPECT_EQ(rx(*usb, 2), (Bytes{9, 1}));
}

// The first receive takes 4 of the 6 bytes, and the fifth buffer byte stays 0. The second receive
// again fills from offset 0, with 5 and 6.
TEST_F(UsbOverPty, ReceiveStopsAtTheResponseLengthAndLeavesTheRestQueued) {
    peer.send(Bytes{1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(usb->receive(4, 1000, false, false));
    EXPECT_EQ(usb->getBytesReceived(), 4);
    EXPECT_EQ(rx(*usb, 5), (Bytes{1, 2, 3, 4, 0}));
    ASSERT_TRUE(usb->receive(2, 1000, false, false));
    EXPECT_EQ(rx(*usb, 2), (Bytes{5, 6}));
}

// The answer arrives in two writes, and transmit assembles all 4 bytes. The last argument false
// turns off printing.
TEST_F(UsbOverPty, AnswerArrivingInPiecesIsAssembled) {
    std::thread device([&] {
        peer.take(2);  // the request
        peer.send(Bytes{4, 1, 'O'});
        peer.send(Bytes{'K'});
    });
    EXPECT_TRUE(usb->transmit(frame, 2, true, 5000, 4, false));
    device.join();
    EXPECT_EQ(rx(*usb, 4), (Bytes{4, 1, 'O', 'K'}));
}

// Only 3 of the 10 expected bytes arrive within the 300 budget. transmit still returns true with a
// count of 3, prints nothing, and leaves the fourth buffer byte at 0.
TEST_F(UsbOverPty, PartialAnswerCountsAsReceivedWithTheShortCount) {
    std::thread device = answerRequest(2, Bytes{8, 1, 7});
    qtest::StdoutCapture out;
    EXPECT_TRUE(usb->transmit(frame, 2, true, 300, 10, true));
    device.join();
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(usb->getBytesReceived(), 3);
    EXPECT_EQ(rx(*usb, 4), (Bytes{8, 1, 7, 0}));
}

// Budgets of 0 and -1 return false with a count of 0 and consume nothing. The two bytes are still
// read by the later receive.
TEST_F(UsbOverPty, ZeroOrNegativeBudgetReadsNothing) {
    peer.send(Bytes{1, 2});
    for (int timeout : {0, -1}) {
        SCOPED_TRACE(timeout);
        EXPECT_FALSE(usb->receive(2, timeout, false, false));
        EXPECT_EQ(usb->getBytesReceived(), 0);
    }
    ASSERT_TRUE(usb->receive(2, 1000, false, false));  // still queued
    EXPECT_EQ(rx(*usb, 2), (Bytes{1, 2}));
}

// The first receive leaves {7, 1} in the buffer. Each failed transmit then resets the count to 0
// and the first byte to 0, and prints only when verbose is true.
TEST_F(UsbOverPty, SilentPeerFailsAndClearsTheBufferAndPrintsOnlyWhenVerbose) {
    peer.send(Bytes{7, 1});
    ASSERT_TRUE(usb->receive(2, 1000, false, false));
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose);
        qtest::StdoutCapture out;
        EXPECT_FALSE(usb->transmit(frame, 2, true, 20, 2, verbose));
        EXPECT_EQ(out.finish(), verbose ? "[USB] Did not receive response from USB Device.\n" : "");
        EXPECT_EQ(usb->getBytesReceived(), 0);
        EXPECT_EQ(*usb->getRxBuffer(0), 0);
    }
}

// When no answer is awaited, a silent peer is not a failure: all 16 bytes from the eight sends
// arrive.
TEST_F(UsbOverPty, TransmitWithoutWaitSucceedsAgainstASilentPeer) {
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(usb->transmit(frame, 2, false, 100, 2, true));
    EXPECT_EQ(peer.take(16).size(), 16u);  // and six failures in a row would have thrown
}

// After the hang-up, each write attempt fails on tcgetattr with EIO and prints one line carrying
// errno and strerror. The buffer keeps {3, 1}. out.text() reads the capture before the sixth
// failure, which throws.
TEST_F(UsbOverPty, WriteFailureIsReportedCountedAndLeavesTheBuffer) {
    peer.send(Bytes{3, 1});
    ASSERT_TRUE(usb->receive(2, 1000, false, false));
    peer.hangUp();
    qtest::StdoutCapture out;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(usb->transmit(frame, 2, true, 100, 2, true));
    const std::string line =
        std::string("[USB] Writing to USB Device failed. Device Unavailable! Error ") +
        std::to_string(EIO) + " from tcgetattr: " + std::strerror(EIO) + "\n";
    std::string five;
    for (int i = 0; i < 5; ++i) five += line;
    EXPECT_EQ(out.text(), five);
    EXPECT_EQ(rx(*usb, 2), (Bytes{3, 1}));
    try {
        usb->transmit(frame, 2, true, 100, 2, true);
        ADD_FAILURE() << "sixth failed write did not throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Fatal communication error!");
    }
}

// The first receive's result is left unchecked; only its time counts. The second receive must
// fail, and both must return well inside the 60000 budget.
TEST_F(UsbOverPty, PeerGoingAwayEndsTheWaitAtOnce) {
    peer.send(Bytes{5});
    peer.hangUp();
    const auto start = Clock::now();
    // A long budget: the hang-up, not the timeout, must end the wait.
    usb->receive(4, 60000, false, false);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(usb->receive(4, 60000, false, false));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// Bytes sent before flushReceiveBuffer are still read after it.
TEST_F(UsbOverPty, FlushKeepsBytesAlreadyReceived) {
    peer.send(Bytes{6, 1});
    usb->flushReceiveBuffer();
    ASSERT_TRUE(usb->receive(2, 1000, false, false));
    EXPECT_EQ(rx(*usb, 2), (Bytes{6, 1}));
}

// The flood is sent from a thread because the pty can fill up while nothing reads it. A response
// length of 1 << 20 is capped at kRxBufferSize, and the last 100 bytes stay unread.
TEST_F(UsbOverPty, ResponseLengthBeyondTheBufferIsBounded) {
    Bytes flood(qorvex::Bus::kRxBufferSize + 100, 0xAB);
    std::thread device([&] { peer.send(flood); });
    EXPECT_TRUE(usb->receive(1 << 20, 5000, false, false));
    device.join();
    EXPECT_EQ(usb->getBytesReceived(), qorvex::Bus::kRxBufferSize);
}

// transfer returns false and writes nothing to the port.
TEST_F(UsbOverPty, TransferIsNotAvailableOnUsb) {
    EXPECT_FALSE(usb->transfer(frame, 2, 2));
    EXPECT_TRUE(peer.quiet());
}

// The line as a typical console leaves it: everything the adapter link must not have.
void makeCooked(int fd) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_iflag |= BRKINT | ICRNL | IXON | IXANY | ISTRIP | INLCR;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | HUPCL | CRTSCTS;
    t.c_lflag |= ICANON | ECHO | ECHOE | ECHONL | ISIG;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

// This uses EXPECT because ASSERT_* can only be used in functions that return void.
termios settingsOf(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

// After construction, the input, output and local flags that makeCooked set are all cleared. The
// line is 8 bits with no parity and one stop bit, CREAD and CLOCAL are set, and VMIN and VTIME are
// 0.
TEST(UsbSettings, RawModeIsAppliedFlagByFlag) {
    qtest::PtyPeer peer;
    makeCooked(peer.slaveFd());
    UsbDevice usb(peer.slavePath());
    const termios t = settingsOf(peer.slaveFd());
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                           IXOFF | IXANY),
              0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u);
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);  // flow control is left as found
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Each port is opened from different settings, and the second also gets HUPCL. After both objects
// are closed, each port is back to its own settings, except that HUPCL is cleared in c_cflag.
TEST(UsbSettings, EachPortGetsItsOwnSettingsBackWithHangupCleared) {
    qtest::PtyPeer first, second;
    makeCooked(first.slaveFd());
    termios secondBefore = settingsOf(second.slaveFd());  // kernel defaults, echo on
    secondBefore.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(second.slaveFd(), TCSANOW, &secondBefore), 0);
    const termios firstBefore = settingsOf(first.slaveFd());

    auto a = std::make_unique<UsbDevice>(first.slavePath());
    auto b = std::make_unique<UsbDevice>(second.slavePath());
    b.reset();
    a.reset();  // closing the second first must not hand the first its settings

    for (auto [peer, before] : {std::pair{&first, firstBefore}, std::pair{&second, secondBefore}}) {
        const termios after = settingsOf(peer->slaveFd());
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag & ~static_cast<tcflag_t>(HUPCL));
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    }
}

// A child of fork() that drops its inherited copy leaves the parent's port as it was:
// raw, held exclusively, and passing 0x0a unchanged both ways.
TEST(UsbFork, ChildDroppingItsCopyLeavesTheParentsPortAlone) {
    // The child inherits a copy of usb through fork and destroys only that copy. Afterwards the
    // parent's port must still be raw and exclusive, with TIOCGEXCL giving a nonzero value.
    qtest::PtyPeer peer;
    makeCooked(peer.slaveFd());
    auto usb = std::make_unique<UsbDevice>(peer.slavePath());
    const termios raw = settingsOf(peer.slaveFd());
    const auto child = qtest::runInChild(
        [&] {
            usb.reset();
            return 0;
        },
        20000);
    ASSERT_EQ(child.exitCode, 0) << child.problem;

    const termios after = settingsOf(peer.slaveFd());
    EXPECT_EQ(after.c_iflag, raw.c_iflag);
    EXPECT_EQ(after.c_oflag, raw.c_oflag);
    EXPECT_EQ(after.c_lflag, raw.c_lflag);
    int exclusive = 0;
    ASSERT_EQ(ioctl(peer.slaveFd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);

    // With ONLCR, 0x0a would go out as 0x0d 0x0a, and with INLCR an incoming 0x0a would become
    // 0x0d. Unchanged bytes in both directions therefore show that the raw settings survived.
    char frame[64] = {0x0a, 0x0a};
    Bytes request;
    std::thread device([&] {
        request = peer.take(2);
        peer.send(Bytes{0x0a, 0x01});
    });
    EXPECT_TRUE(usb->transmit(frame, 2, true, 5000, 2, true));
    device.join();
    EXPECT_EQ(request, (Bytes{0x0a, 0x0a}));
    EXPECT_EQ(rx(*usb, 2), (Bytes{0x0a, 0x01}));
}

// The constructor prints the not-found text and then throws it.
TEST(UsbOpen, MissingPortPrintsAndThrows) {
    qtest::StdoutCapture out;
    try {
        UsbDevice usb("/nonexistent/ttyACM0");
        ADD_FAILURE() << "constructor did not throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "[USB] Device not found! Try re-plugging the device!");
    }
    EXPECT_EQ(out.finish(), "[USB] Device not found! Try re-plugging the device!\n");
}

// Only a character device is a port: a regular file or a fifo given as the port is
// refused before anything is written into it.
TEST(UsbOpen, PathThatIsNoCharacterDeviceIsRefusedUntouched) {
    // The check runs for both a regular file and a fifo, and each printed line names the path.
    // Reading the file back afterwards shows that its content is unchanged.
    char dir[] = "/tmp/qorvex-usb-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/port";
    const std::string fifo = std::string(dir) + "/fifo";
    const std::string content = "the user's own data\n";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {file, fifo}) {
        SCOPED_TRACE(path);
        qtest::StdoutCapture out;
        try {
            UsbDevice usb(path);
            ADD_FAILURE() << "constructor did not throw";
        } catch (const char* text) {
            EXPECT_STREQ(text, UsbDevice::kNotDeviceText);
            EXPECT_STREQ(text, "[USB] Not a serial port");
        }
        EXPECT_EQ(out.finish(), "[USB] " + path + " is not a character device.\n");
    }
    std::FILE* f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char back[64] = {};
    const std::size_t n = std::fread(back, 1, sizeof back, f);
    std::fclose(f);
    EXPECT_EQ(std::string(back, n), content);
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

// The system would take the path only up to a NUL: a real port must not open through it.
TEST(UsbOpen, PathWithANulByteIsNotFound) {
    // path.c_str() would end at the slave's real path, yet the constructor throws kNotFoundText
    // and nothing reaches the peer. out.finish() only ends the capture; its text is not checked.
    qtest::PtyPeer peer;
    const std::string path = peer.slavePath() + std::string(1, '\0') + "x";
    qtest::StdoutCapture out;
    try {
        UsbDevice usb(path);
        ADD_FAILURE() << "constructor did not throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, UsbDevice::kNotFoundText);
    }
    out.finish();
    EXPECT_TRUE(peer.quiet());
}

// With mode 0600, user 65534 cannot open the slave, and exit 3 means the drop to that user failed.
// The not-found line is printed first, then the permission line, and the thrown text is the
// not-found one.
TEST(UsbOpen, PermissionDeniedExplainsTheFix) {
    qtest::PtyPeer peer;
    ASSERT_EQ(chmod(peer.slavePath().c_str(), 0600), 0);
    const auto run = qtest::runInChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
        try {
            UsbDevice usb(peer.slavePath());
        } catch (const char* text) {
            return std::string(text) == "[USB] Device not found! Try re-plugging the device!" ? 0
                                                                                              : 2;
        }
        return 1;
    });
    if (run.exitCode == 3) GTEST_SKIP() << "cannot drop to an unprivileged user here";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "[USB] Device not found! Try re-plugging the device!\n"
              "[USB] Permission denied on " +
                  peer.slavePath() +
                  ": add your user to the 'plugdev' group and install the udev rule shipped"
                  " with this package (see README).\n");
}

// The port held by another program (its lock, and its exclusive mode, which refuses
// an ordinary user's open outright): one line saying so, and the in-use failure. Once
// the holder has closed, the port opens again, for an ordinary user too.
TEST(UsbOpen, PortHeldByAnotherProgramIsInUse) {
    // Mode 0666 means an ordinary user's failure can only come from the holder's lock and
    // exclusive mode. Each attempt runs in a child, so the parent's state is untouched. After the
    // holder closes, both attempts open the port and print nothing.
    qtest::PtyPeer peer;
    ASSERT_EQ(chmod(peer.slavePath().c_str(), 0666), 0);
    const std::string inUseLine =
        "[USB] The adapter at " + peer.slavePath() + " is in use by another program.\n";
    auto tryOpen = [&](bool ordinaryUser) {
        return qtest::runInChild([&] {
            if (ordinaryUser && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
            try {
                UsbDevice usb(peer.slavePath());
            } catch (const char* text) {
                std::cout << "threw: " << text << std::endl;
                return 2;
            }
            return 0;
        });
    };
    auto holder = std::make_unique<UsbDevice>(peer.slavePath());
    for (const bool ordinaryUser : {false, true}) {
        SCOPED_TRACE(ordinaryUser ? "ordinary user" : "same user");
        const auto run = tryOpen(ordinaryUser);
        if (run.exitCode == 3) GTEST_SKIP() << "cannot drop to an unprivileged user here";
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, inUseLine + "threw: [USB] Adapter in use by another program\n");
    }
    holder.reset();
    for (const bool ordinaryUser : {false, true}) {
        SCOPED_TRACE(ordinaryUser ? "ordinary user, after the holder closed"
                                  : "after the holder closed");
        const auto run = tryOpen(ordinaryUser);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
