// The SPI transport on a scripted port: the test decides what the adapter clocks out
// in each transfer and records what the host clocked in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/spiDevice.hpp>

#include "support/capture.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the four-byte CRC trailer to a frame. The frame is copied into a char buffer with four
// spare bytes, and Crc::addCrcToBuf is given only the frame length, so the trailer fills the spare
// bytes. Frame plus trailer comes back, so a 6-byte frame yields 10 bytes.
Bytes withTrailer(Bytes frame) {
    std::vector<char> buf(frame.begin(), frame.end());
    buf.resize(frame.size() + 4);
    // The length is the frame alone, and the buffer must already hold the four extra bytes, which
    // is why the resize comes first.
    Crc().addCrcToBuf(buf.data(), static_cast<unsigned int>(frame.size()));
    return Bytes(buf.begin(), buf.end());
}

// Plays the adapter: each transfer takes the next scripted reply (zeros once the script
// is used up, as an idle adapter clocks out) and is recorded.
class ScriptedPort : public SpiPort {
public:
    // Consumed front first, one entry per transfer, idle polls included. An empty entry or a
    // used-up deque gives an all-zero reply.
    std::deque<Bytes> replies;
    std::vector<Bytes> sent;                 // what the host clocked out, per transfer
    std::vector<unsigned long> configCodes;  // mode, word size and speed requests
    // mode starts at 0xFF, so a mode of 0 can only come from a write the device made.
    uint8_t mode = 0xFF, bits = 0;
    uint32_t speed = 0;
    unsigned long rejectCode = 0;  // a configuration request to refuse
    // -1 means no failure. The value is compared with the number of transfers already recorded and
    // is reset after it fires, so only one transfer fails.
    int failMessageAt = -1;        // 0-based transfer that fails with EIO

    // Stands in for the ioctl on the spidev node. Any code other than a one-message transfer is a
    // configuration write: it is recorded in order, then refused with EINVAL or stored. A transfer
    // has its settings checked, is recorded, gets its reply copied into rx and returns its length.
    int request(unsigned long code, void* arg) override {
        if (code != SPI_IOC_MESSAGE(1)) {
            configCodes.push_back(code);
            // Recording comes before the refusal, so configCodes.back() is the refused code, which
            // the construction test relies on.
            if (code == rejectCode) {
                errno = EINVAL;
                return -1;
            }
            if (code == SPI_IOC_WR_MODE) mode = *static_cast<uint8_t*>(arg);
            if (code == SPI_IOC_WR_BITS_PER_WORD) bits = *static_cast<uint8_t*>(arg);
            if (code == SPI_IOC_WR_MAX_SPEED_HZ) speed = *static_cast<uint32_t*>(arg);
            return 0;
        }
        auto* tr = static_cast<spi_ioc_transfer*>(arg);
        // Every message must carry the 20 MHz, 8-bit settings itself, with no delay and no
        // chip-select change.
        EXPECT_EQ(tr->speed_hz, 20000000u);
        EXPECT_EQ(tr->bits_per_word, 8);
        EXPECT_EQ(tr->delay_usecs, 0);
        EXPECT_EQ(tr->cs_change, 0);
        // A failed transfer returns before it is recorded and before it takes a reply, so the
        // queued replies stay in place for later transfers.
        if (static_cast<int>(sent.size()) == failMessageAt) {
            failMessageAt = -1;
            errno = EIO;
            return -1;
        }
        // spi_ioc_transfer holds its buffers as integer addresses, which go back to pointers
        // through uintptr_t.
        const auto* tx = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(tr->tx_buf));
        auto* rx = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(tr->rx_buf));
        sent.emplace_back(tx, tx + tr->len);
        Bytes reply;
        if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
        }
        // A short reply is padded with zeros and a long one is cut, so rx always gets exactly len
        // bytes. For example, a reply {5} in a 9-byte transfer becomes 5 followed by eight zeros.
        reply.resize(tr->len, 0);
        std::memcpy(rx, reply.data(), tr->len);
        return static_cast<int>(tr->len);
    }

    // Sizes of the recorded transfers in order. They show how an exchange was split into polls and
    // reads.
    std::vector<size_t> lengths() const {
        std::vector<size_t> out;
        for (const auto& s : sent) out.push_back(s.size());
        return out;
    }
};

struct SpiScripted : ::testing::Test {
    // Shared with the device, so the test keeps seeing every request the device makes through it.
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    // Declared after port, so it is built from it, and the constructor's configuration writes are
    // already recorded when a test body starts.
    SpiDevice spi{"/dev/spidev0.0", port};
    // The frame {9, 0}. The rest is zero, leaving room behind the frame for a trailer.
    char frame[64] = {9, 0};

    // Copies count bytes from the start of the transport's receive buffer, trailer bytes included
    // when count reaches past the answer.
    Bytes rx(int count) {
        auto* p = reinterpret_cast<unsigned char*>(spi.getRxBuffer(0));
        return Bytes(p, p + count);
    }
    // The adapter answers `answer` (trailer included) after `idlePolls` zero polls.
    void answerAfter(int idlePolls, const Bytes& answer) {
        // Each idle poll gets a one-byte zero reply. The answer's first byte is the reply to the
        // poll that finds it, and the rest is the reply to the longer read that follows. For
        // example, answerAfter(2, a 10-byte answer) queues {0}, {0}, {a[0]} and a[1..9], which
        // gives transfer lengths 1, 1, 1 and 9.
        for (int i = 0; i < idlePolls; ++i) port->replies.push_back({0});
        port->replies.push_back({answer[0]});
        port->replies.push_back(Bytes(answer.begin() + 1, answer.end()));
    }
};

TEST_F(SpiScripted, ConfiguredAsMode0With8BitWordsAt20MHz) {
    // Mode, word size and speed are written once each, in this order, before anything is clocked.
    EXPECT_EQ(port->configCodes,
              (std::vector<unsigned long>{SPI_IOC_WR_MODE, SPI_IOC_WR_BITS_PER_WORD,
                                          SPI_IOC_WR_MAX_SPEED_HZ}));
    EXPECT_EQ(port->mode, 0);
    EXPECT_EQ(port->bits, 8);
    EXPECT_EQ(port->speed, 20000000u);
    EXPECT_TRUE(port->sent.empty());  // nothing is sent at construction
    EXPECT_EQ(spi.getType(), qorvex::SPI);
    EXPECT_EQ(spi.getId(), 0u);
    EXPECT_EQ(spi.getDeviceName(), "/dev/spidev0.0");
}

// Poll counts per timeout: 10 ms gives 25 polls, 4 ms gives 10, 1 ms gives 3 (2.5 rounded up), and
// zero or negative timeouts give none.
TEST_F(SpiScripted, SilentAdapterIsPolledTwoAndAHalfTimesPerMillisecond) {
    struct Row {
        int timeoutMs;
        size_t polls;
    } rows[] = {{10, 25}, {1, 3}, {4, 10}, {0, 0}, {-2, 0}};
    for (const Row& row : rows) {
        for (bool verbose : {true, false}) {
            SCOPED_TRACE(std::to_string(row.timeoutMs) + (verbose ? " verbose" : " quiet"));
            // The fixture's port lives across all rows, so each row starts from an empty record.
            port->sent.clear();
            qtest::StdoutCapture out;
            EXPECT_FALSE(spi.receive(row.timeoutMs, 8, verbose));
            EXPECT_EQ(out.finish(),
                      verbose ? "[SPI] Did not receive response from SPI device\n" : "");
            // Each poll clocks out a single zero byte.
            EXPECT_EQ(port->sent, std::vector<Bytes>(row.polls, Bytes{0}));
            EXPECT_EQ(spi.getBytesReceived(), 0);
        }
    }
}

TEST_F(SpiScripted, AnswerStartingOnTheThirdPollIsClockedInWhole) {
    const Bytes answer = withTrailer({2, 1, 0x72, 0, 3, 2});
    answerAfter(2, answer);
    EXPECT_TRUE(spi.receive(10, 6, true));
    // The third poll finds the nonzero first byte. One read of the nine remaining bytes follows: 6
    // answer bytes plus 4 trailer bytes, minus the byte already in hand.
    EXPECT_EQ(port->lengths(), (std::vector<size_t>{1, 1, 1, 9}));
    EXPECT_EQ(port->sent.back(), Bytes(9, 0));  // the host clocks zeros
    EXPECT_EQ(spi.getBytesReceived(), 6);
    // The byte from the poll and the nine read after it sit together at the start of the receive
    // buffer, trailer included.
    EXPECT_EQ(rx(10), answer);
}

TEST_F(SpiScripted, BadTrailerIsReportedEvenWhenQuiet) {
    Bytes answer = withTrailer({2, 1, 0x72, 0, 3, 2});
    // One flipped bit in the payload no longer matches the trailer.
    answer[3] ^= 0x10;
    answerAfter(0, answer);
    qtest::StdoutCapture out;
    EXPECT_FALSE(spi.receive(10, 6, false));
    // The CRC failure is printed even though verbose is false.
    EXPECT_EQ(out.finish(), "[SPI] ERROR CRC!\n");
    EXPECT_EQ(spi.getBytesReceived(), 0);
    // A failed check leaves the buffer's first byte zero, not the answer's first byte 2.
    EXPECT_EQ(*spi.getRxBuffer(0), 0);
}

TEST_F(SpiScripted, TransmitWithoutWaitIsOneTransferOfFrameAndTrailer) {
    EXPECT_TRUE(spi.transmit(frame, 2, false, 100, 2, true));
    // With no wait, the 2-byte frame and its 4-byte trailer go out in a single 6-byte transfer,
    // and nothing is polled afterwards.
    EXPECT_EQ(port->sent, (std::vector<Bytes>{{0x09, 0x00, 0xF3, 0xE6, 0xE6, 0x58}}));
}

TEST_F(SpiScripted, TransmitWithWaitPollsForTheAnswer) {
    // This reply arrives while the frame itself is clocked out. The answer is still found by the
    // polls that follow, as the lengths below show.
    port->replies.push_back({0x55, 0x55, 0x55, 0x55, 0x55, 0x55});  // clocked in with the frame
    const Bytes answer = withTrailer({9, 1});
    answerAfter(1, answer);
    EXPECT_TRUE(spi.transmit(frame, 2, true, 10, 2, true));
    // 6 for frame and trailer, one idle poll, one poll that finds the first byte, then 5 = 2
    // answer bytes + 4 trailer bytes − 1.
    EXPECT_EQ(port->lengths(), (std::vector<size_t>{6, 1, 1, 5}));
    EXPECT_EQ(spi.getBytesReceived(), 2);
    EXPECT_EQ(rx(6), answer);

    qtest::StdoutCapture out;
    // A 2 ms budget with nothing queued fails, and with verbose false it prints nothing.
    EXPECT_FALSE(spi.transmit(frame, 2, true, 2, 2, false));  // nothing comes: counted failure
    EXPECT_EQ(out.finish(), "");
}

TEST_F(SpiScripted, UpdateTransferClocksTheLongerOfFrameAndAnswer) {
    char update[32] = {8, 1, 2, 3, 4};
    const Bytes answer = withTrailer(Bytes(20, 0x21));
    port->replies.push_back(answer);
    // The update goes out in one transfer whose length is the larger of frame + 4 and answer + 4:
    // here max(9, 24) = 24.
    EXPECT_TRUE(spi.transfer(update, 5, 20));
    ASSERT_EQ(port->lengths(), std::vector<size_t>{24});
    Bytes expected = withTrailer({8, 1, 2, 3, 4});
    expected.resize(24, 0);  // the last 15 bytes are zeros
    EXPECT_EQ(port->sent[0], expected);
    // The trailer is not written into the caller's buffer: bytes 5–8 stay zero.
    EXPECT_EQ(Bytes(update, update + 9),
              (Bytes{8, 1, 2, 3, 4, 0, 0, 0, 0}));  // caller's buffer untouched
    EXPECT_EQ(spi.getBytesReceived(), 20);
    // The whole 24-byte answer with its trailer lands in the receive buffer, while the count is
    // the 20 answer bytes.
    EXPECT_EQ(rx(24), answer);

    // A frame longer than its answer: the length follows the frame.
    port->sent.clear();
    char big[64] = {8};
    port->replies.push_back(withTrailer({8, 1}));
    EXPECT_TRUE(spi.transfer(big, 30, 2));
    // max(30 + 4, 2 + 4) = 34.
    EXPECT_EQ(port->lengths(), std::vector<size_t>{34});
}

// Three failures: an all-zero reply, a broken trailer and a zero response length. Each prints the
// same line, since transfer takes no verbose flag, and each leaves the count at zero.
TEST_F(SpiScripted, UpdateTransferWithABadAnswerAlwaysSaysSo) {
    char update[32] = {8, 1};
    struct Row {
        const char* name;
        Bytes reply;
        int responseLength;
    } rows[] = {
        {"idle adapter", Bytes{}, 10},
        {"corrupted",
         [] {
             Bytes b = withTrailer(Bytes(10, 3));
             // Byte 12 lies in the trailer: a 10-byte payload puts the trailer at bytes 10–13.
             b[12] ^= 1;
             return b;
         }(),
         10},
        {"no answer expected", Bytes{}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty reply becomes all zeros in the port.
        port->replies.push_back(row.reply);
        qtest::StdoutCapture out;
        EXPECT_FALSE(spi.transfer(update, 2, row.responseLength));
        EXPECT_EQ(out.finish(), "[SPI] Did not receive response from SPI device\n");
        EXPECT_EQ(spi.getBytesReceived(), 0);
    }
}

TEST_F(SpiScripted, OversizedLengthsAreBoundedToTheBuffers) {
    // The first poll takes 7 as the start of an answer. The read after it is capped, and the zeros
    // padding it fail the check.
    port->replies.push_back({7});
    {
        qtest::StdoutCapture out;
        EXPECT_FALSE(spi.receive(10, 1 << 20, false));  // clocks in at most the limit
        EXPECT_EQ(out.finish(), "[SPI] ERROR CRC!\n");
    }
    // The read is capped at kMaxPayload + 3: payload plus 4 trailer bytes, minus the byte the poll
    // already took.
    EXPECT_EQ(port->lengths(), (std::vector<size_t>{1, SpiDevice::kMaxPayload + 3}));

    port->sent.clear();
    std::vector<char> huge(4000, 1);
    qtest::StdoutCapture out;
    // A 3000-byte frame is refused by both calls before any transfer, each printing one line even
    // with verbose false.
    EXPECT_FALSE(spi.transfer(huge.data(), 3000, 10));
    EXPECT_FALSE(spi.transmit(huge.data(), 3000, false, 10, 10, false));
    EXPECT_TRUE(port->sent.empty());
    EXPECT_EQ(out.finish(),
              "[SPI] Frame too long for one transfer\n[SPI] Frame too long for one transfer\n");
}

TEST_F(SpiScripted, ReceiveThroughTheBaseInterfaceFailsWithoutTransfers) {
    qorvex::Bus& bus = spi;
    port->replies.push_back(withTrailer({1, 1}));
    // On the SPI object, the base-interface receive fails and flushReceiveBuffer clocks nothing,
    // so the queued reply is never taken.
    EXPECT_FALSE(bus.receive(2, 100, true, true));
    bus.flushReceiveBuffer();
    EXPECT_TRUE(port->sent.empty());
}

TEST_F(SpiScripted, LowLevelErrorThrowsAndLeavesTheTransportUsable) {
    // The first poll succeeds with zeros, and the second poll fails.
    port->failMessageAt = 1;  // the second poll fails
    qtest::StdoutCapture out;
    try {
        spi.receive(10, 2, false);
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "[SPI] low level error!");
    }
    // The printed line carries errno's number and strerror text, while the thrown text is fixed.
    EXPECT_EQ(out.finish(), "[SPI] low level error! Returned (" + std::to_string(EIO) + ") " +
                                std::strerror(EIO) + "\n");

    // Another thread can still take the transport's lock and exchange.
    port->replies.push_back(withTrailer(Bytes(6, 0x31)));
    // The exchange runs on another thread, so a lock left held blocks only that thread. The 30 s
    // wait lets the test fail instead of hanging, and detaching keeps a blocked thread from
    // stalling join.
    std::packaged_task<bool()> task([this] { return spi.transfer(frame, 2, 6); });
    auto result = task.get_future();
    std::thread other(std::move(task));
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        other.detach();
        FAIL() << "the lock stayed held after the error";
    }
    other.join();
    EXPECT_TRUE(result.get());

    // Fails the very next transfer, which is the first one transfer() makes.
    port->failMessageAt = static_cast<int>(port->sent.size());
    qtest::StdoutCapture again;
    EXPECT_THROW(spi.transfer(frame, 2, 6), const char*);
    // The failed transfer took no reply, so this one is queued only for the next exchange.
    port->replies.push_back(withTrailer(Bytes(6, 0x31)));
    std::packaged_task<bool()> task2([this] { return spi.transfer(frame, 2, 6); });
    auto result2 = task2.get_future();
    std::thread other2(std::move(task2));
    if (result2.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        other2.detach();
        FAIL() << "the lock stayed held after the error in transfer";
    }
    other2.join();
    EXPECT_TRUE(result2.get());
}

// For each refused write, construction prints the message and throws the same text.
TEST(SpiConstruction, RejectedSettingsArePrintedAndThrown) {
    struct Row {
        unsigned long reject;
        const char* message;
    } rows[] = {
        {SPI_IOC_WR_MODE, "[SPI] Could not write SPI mode..."},
        {SPI_IOC_WR_BITS_PER_WORD, "[SPI] Could not write SPI bits per word..."},
        {SPI_IOC_WR_MAX_SPEED_HZ, "[SPI] Could not write the SPI max speed..."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // A fresh port per row, because construction itself is the step under test.
        auto port = std::make_shared<ScriptedPort>();
        port->rejectCode = row.reject;
        qtest::StdoutCapture out;
        try {
            SpiDevice spi("/dev/spidev0.0", port);
            ADD_FAILURE() << "no exception";
        } catch (const char* text) {
            EXPECT_STREQ(text, row.message);
        }
        EXPECT_EQ(out.finish(), std::string(row.message) + "\n");
        // Writes after the refused one are never attempted.
        EXPECT_EQ(port->configCodes.back(), row.reject);  // stops at the first refusal
    }
}

TEST(SpiConstruction, PathsThatAreNoSpidevNodeFail) {
    char file[] = "/tmp/qorvex-spi-XXXXXX";
    // mkstemp gives a regular file that opens but answers no spidev request, which moves the
    // failure from open to the mode write.
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Row {
        std::string path;
        const char* message;
    } rows[] = {
        {"/nonexistent/spidev0.0",
         "[SPI] Could not open the SPI device... (is SPI bus available on your device?)"},
        {file, "[SPI] Could not write SPI mode..."},  // opens, but refuses the spidev request
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        qtest::StdoutCapture out;
        try {
            SpiDevice spi(row.path);
            ADD_FAILURE() << "no exception";
        } catch (const char* text) {
            EXPECT_STREQ(text, row.message);
        }
        EXPECT_EQ(out.finish(), std::string(row.message) + "\n");
    }
    unlink(file);
}

TEST_F(SpiScripted, DebugDumpMatchesTheUartOne) {
    char bytes[] = {0x41, 0x42, 0x00};
    qtest::StdoutCapture out;
    spi.displayDebugMsg(bytes, 3);
    // A count line, then the text up to the zero byte ("AB"), then each byte in hex without zero
    // padding ("0x0"), then a rule of 55 '#'.
    EXPECT_EQ(out.finish(), "Got 3bytes.\nAB\n0x41 0x42 0x0 \n" + std::string(55, '#') + "\n");
}

}  // namespace
