// The USB transport over a real pseudo-terminal: the test plays the adapter on the
// master side while UsbDevice drives the slave like a CDC-ACM port.
#include <gtest/gtest.h>

#include <termios.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/transport_pty.hpp"
#include "transport/usb_device.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes rx(qorvex::Bus& bus, int count) {
    auto* p = reinterpret_cast<unsigned char*>(bus.getRxBuffer(0));
    return Bytes(p, p + count);
}

struct UsbOverPty : ::testing::Test {
    qtest::PtyPeer peer;
    std::unique_ptr<UsbDevice> usb = std::make_unique<UsbDevice>(peer.slavePath(), 0x1234);
};

TEST_F(UsbOverPty, PathConstructorNamesThePortAndKeepsTheGivenId) {
    EXPECT_EQ(usb->getDeviceName(), peer.slavePath());
    EXPECT_EQ(usb->getId(), 0x1234u);
    EXPECT_EQ(usb->getType(), qorvex::USB);
    EXPECT_EQ(usb->getBytesReceived(), 0);
}

TEST_F(UsbOverPty, TransmitWritesTheBareFrameAndCollectsTheAnswer) {
    char frame[8] = {9, 0, 0, 0, 0, 0, 0, 0};
    peer.send(Bytes{9, 1});
    EXPECT_TRUE(usb->transmit(frame, 2, true, 1000, 2, true));
    EXPECT_EQ(peer.take(2), (Bytes{9, 0}));
    EXPECT_TRUE(peer.quiet());  // no CRC trailer on USB
    EXPECT_EQ(usb->getBytesReceived(), 2);
    EXPECT_EQ(rx(*usb, 2), (Bytes{9, 1}));
}

}  // namespace
