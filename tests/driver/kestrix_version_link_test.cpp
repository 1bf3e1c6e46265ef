// The adapter's firmware check at start-up over the real USB and UART transports on a
// pty: only version bytes that arrived count, so a short rate answer can never lend the
// UART link's CRC trailer (or anything else left in the buffer) to the version.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include "support/capture.hpp"
#include "support/loop_sim.hpp"
#include "support/pty_peer.hpp"
#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/uartDevice.hpp>
#include <qorvex/transport/usbDevice.hpp>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes withTrailer(const Bytes& frame) {
    std::vector<char> buf(frame.begin(), frame.end());
    buf.resize(frame.size() + 4);
    Crc().addCrcToBuf(buf.data(), static_cast<unsigned int>(frame.size()));
    return Bytes(buf.begin(), buf.end());
}

// A transport on the pty that waits at least 500 ms for each answer, so a loaded
// machine cannot make the peer miss the rate command's 50 ms.
constexpr int kPatientMs = 500;

struct Link {
    const char* name;
    bool crcFraming;
    std::shared_ptr<qorvex::Bus> (*open)(const std::string& path);
};

const Link kLinks[] = {
    {"usb", false,
     [](const std::string& path) -> std::shared_ptr<qorvex::Bus> {
         return std::make_shared<qtest::PatientLink<UsbDevice>>(kPatientMs, 0, path);
     }},
    {"uart", true,
     [](const std::string& path) -> std::shared_ptr<qorvex::Bus> {
         return std::make_shared<qtest::PatientLink<UartDevice>>(kPatientMs, 0, path);
     }},
};

// Plays the adapter on the master side: acknowledges the reset, then answers the rate
// command with `rateAnswer`, each only after its request has arrived (an answer sent
// earlier would be dropped as stale).
std::thread playAdapter(qtest::PtyPeer& peer, bool crcFraming, Bytes rateAnswer) {
    return std::thread([&peer, crcFraming, rateAnswer] {
        const size_t request = crcFraming ? 2 + 4 : 2;
        if (crcFraming) peer.take(2);  // the UART greeting
        peer.take(request);
        peer.send(crcFraming ? withTrailer({9, 1}) : Bytes{9, 1});
        peer.take(request);
        peer.send(crcFraming ? withTrailer(rateAnswer) : rateAnswer);
    });
}

TEST(AdapterVersionOnLinks, BytesThatDidNotArriveCountAsZero) {
    const std::string outdated =
        "[KESTRIX] Your Kestrix device firmware seems to be out-dated. Please see the manual "
        "for intructions on how to update.\n";
    struct Row {
        const char* name;
        Bytes rateAnswer;
        std::string versionLine;  // empty: refused as out-dated
    };
    const Row rows[] = {
        {"whole answer, 2.3.0",
         {2, 1, 'r', 0, 3, 2},
         "[KESTRIX] Device firmware version: v2.3.0\n"},
        {"whole answer, 2.2.0",
         {2, 1, 'r', 0, 2, 2},
         "[KESTRIX] Device firmware version: v2.2.0\n"},
        {"acknowledgement only", {2, 1}, ""},
        {"tag only", {2, 1, 'r'}, ""},
        {"major missing", {2, 1, 'r', 0, 3}, ""},
    };
    for (const Link& link : kLinks) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(link.name) + ": " + row.name);
            qtest::PtyPeer peer;
            std::shared_ptr<qorvex::Bus> bus = link.open(peer.slavePath());
            std::thread adapter = playAdapter(peer, link.crcFraming, row.rateAnswer);
            qtest::StdoutCapture capture;
            std::string thrown;
            try {
                qorvex::Kestrix kestrix(qorvex::BAUD_1M, true, bus);
            } catch (const char* text) {
                thrown = text;
            }
            adapter.join();
            const std::string log = capture.finish();
            if (row.versionLine.empty()) {
                EXPECT_EQ(thrown, "Failed to set up Kestrix baudrate!");
                EXPECT_NE(log.find(outdated), std::string::npos) << log;
                EXPECT_EQ(log.find("Device firmware version"), std::string::npos) << log;
            } else {
                EXPECT_EQ(thrown, "");
                EXPECT_NE(log.find(row.versionLine), std::string::npos) << log;
            }
        }
    }
}

}  // namespace
