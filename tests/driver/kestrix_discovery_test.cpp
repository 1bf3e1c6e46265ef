// Building adapter objects by kind of bus, the way the flasher does: the USB transport
// finds simulated adapters behind /dev/ttyACM links in a private /dev, with the
// stand-in device-manager tool on PATH. Several adapter objects share out the
// adapters through the list of ids in use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/private_dev.hpp"

namespace {

using qorvex::Kestrix;

// Streams the hash of the serial in lowercase hex with no padding and no prefix, so it matches the
// digits that follow "ID: 0x" in startLines.
std::string hexId(const char* serial) {
    std::ostringstream s;
    s << std::hex << hash(serial);
    return s.str();
}

// Members are built in the order they are declared, so sim is fully configured with the serial
// before link is built on top of it.
struct SimOnPty {
    explicit SimOnPty(const std::string& serial) : sim(config(serial)), link(sim) {}
    static ksim::AdapterConfig config(const std::string& serial) {
        ksim::AdapterConfig c;
        c.serial = serial;
        return c;
    }
    ksim::Simulator sim;
    ksim::PtyLink link;
};

class AdaptersOnAcmPorts : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing X characters in place, so tmpl ends up holding the name of
        // the directory it created.
        char tmpl[] = "/tmp/qorvex-kx-udev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* path = std::getenv("PATH");
        // An unset PATH is saved as an empty string, which TearDown then writes back.
        savedPath_ = path ? path : "";
        const std::string fakeBin = std::string(QORVEX_SOURCE_DIR) + "/scripts/fake-bin";
        setenv("PATH", (fakeBin + ":" + savedPath_).c_str(), 1);
        setenv("QORVEX_FAKE_UDEV_DIR", dir_.c_str(), 1);
        unsetenv("QORVEX_FAKE_SETSERIAL_STATUS");
        props("ttyACM0", "KXA-0001");
        props("ttyACM1", "KXB-0002");
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("QORVEX_FAKE_UDEV_DIR");
        // Only the two port files are removed; a test that already unlinked them makes these calls
        // fail harmlessly, and rmdir needs the directory to be empty.
        for (const char* port : {"ttyACM0", "ttyACM1"}) unlink((dir_ + "/" + port).c_str());
        rmdir(dir_.c_str());
    }
    // The ID_SERIAL_SHORT line has to match the simulator's serial, or the adapter behind the port
    // would not be recognised as that simulator.
    void props(const std::string& port, const std::string& serial) {
        std::ofstream(dir_ + "/" + port) << "P: /devices/usb1/1-1/tty/" << port << "\n"
                                         << "E: ID_VENDOR=Qorvelon\n"
                                         << "E: ID_MODEL=ZQ_USB-TO-CAN\n"
                                         << "E: ID_SERIAL_SHORT=" << serial << "\n";
    }
    // Runs body in a child with ttyACM0 and ttyACM1 mapped to the pty slaves of first and second;
    // the returned run carries the child's output and exit code.
    qtest::ChildRun inPrivateDev(const std::function<int()>& body) {
        return qtest::runInPrivateDev(
            {{"ttyACM0", first.link.slavePath()}, {"ttyACM1", second.link.slavePath()}}, body);
    }

    std::string dir_;
    std::string savedPath_;
    SimOnPty first{"KXA-0001"};
    SimOnPty second{"KXB-0002"};
};

// Skips the test when no private mount namespace can be had; otherwise it demands that the run had
// no problem and did not time out before any output is checked. The do/while(0) wrapper makes the
// macro act as one statement.
#define SKIP_WITHOUT_NAMESPACE(run)                                                         \
    do {                                                                                    \
        if ((run).skipped) GTEST_SKIP() << "no private mount namespace: " << (run).problem; \
        ASSERT_TRUE((run).problem.empty()) << (run).problem;                                \
        ASSERT_FALSE((run).timedOut);                                                       \
    } while (0)

// The three lines a verbose USB object prints once it has come up on port.
std::string startLines(const std::string& port, const char* serial) {
    return "[KESTRIX] Kestrix library version: v3.5.4\n"
           "[KESTRIX] Device firmware version: v2.3.0\n"
           "[KESTRIX] Kestrix at " +
           port + ", ID: 0x" + hexId(serial) + " ready (USB)\n";
}

// Objects claim free ports in order, so a takes ACM0 and b takes ACM1; c finds nothing left and
// throws a C string.
TEST_F(AdaptersOnAcmPorts, EachObjectTakesAnAdapterNoOtherHolds) {
    const auto run = inPrivateDev([] {
        Kestrix a(qorvex::BAUD_1M, true, qorvex::USB, "");
        // A device string means nothing on USB.
        Kestrix b(qorvex::BAUD_2M, true, qorvex::USB, "/dev/ttyAMA0");
        try {
            Kestrix c(qorvex::BAUD_1M, true, qorvex::USB, "");
            std::cout << "third object built" << std::endl;
        } catch (const char* text) {
            std::cout << "third: " << text << std::endl;
        }
        // c never finished constructing, so only a and b are listed.
        std::cout << "listed: " << Kestrix::instances.size() << std::endl;
        return 0;
    });
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, startLines("/dev/ttyACM0", "KXA-0001") +
                           startLines("/dev/ttyACM1", "KXB-0002") +
                           "third: [USB] Failed to create USB object\nlisted: 2\n");
    // The rate each object asked for reaches only the simulator it holds.
    EXPECT_EQ(first.sim.rateMbps(), 1);
    EXPECT_EQ(second.sim.rateMbps(), 2);
}

// After a is destroyed, ACM0 is no longer in the list of ids in use, so the next object claims it
// again.
TEST_F(AdaptersOnAcmPorts, AnAdapterIsFreeAgainOnceItsObjectIsGone) {
    const auto run = inPrivateDev([] {
        auto a = std::make_unique<Kestrix>(qorvex::BAUD_1M, false, qorvex::USB, "");
        auto b = std::make_unique<Kestrix>(qorvex::BAUD_1M, false, qorvex::USB, "");
        a.reset();
        Kestrix again(qorvex::BAUD_5M, false, qorvex::USB, "");
        std::cout << again.bus->getDeviceName() << " " << b->bus->getDeviceName() << std::endl;
        return 0;
    });
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "/dev/ttyACM0 /dev/ttyACM1\n");
    EXPECT_EQ(first.sim.rateMbps(), 5);
    // first was reset once by a and once by again, which makes two reset requests.
    EXPECT_EQ(first.sim.requestsWithCommand(ksim::CMD_RESET).size(), 2u);
}

TEST_F(AdaptersOnAcmPorts, NoAdapterAttached) {
    unlink((dir_ + "/ttyACM0").c_str());
    unlink((dir_ + "/ttyACM1").c_str());
    const auto run = inPrivateDev([] {
        try {
            Kestrix k(qorvex::BAUD_1M, true, qorvex::USB, "");
        } catch (const char* text) {
            std::cout << "threw: " << text << std::endl;
            return 1;
        }
        return 0;
    });
    SKIP_WITHOUT_NAMESPACE(run);
    // Exit code 1 can only come from the catch branch, so the constructor threw after printing the
    // same message.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "[USB] No devices found!\nthrew: [USB] No devices found!\n");
}

// On UART the device string is used as the port path, and the device id reads 0.
TEST(AdapterOnUart, DeviceStringNamesThePort) {
    ksim::Simulator sim;
    ksim::PtyLink link(sim, ksim::Framing::Crc);
    Kestrix k(qorvex::BAUD_2M, false, qorvex::UART, link.slavePath());
    EXPECT_EQ(k.bus->getType(), qorvex::UART);
    EXPECT_EQ(k.bus->getDeviceName(), link.slavePath());
    EXPECT_EQ(k.getDeviceId(), 0u);
    EXPECT_EQ(sim.rateMbps(), 2);
}

TEST(AdapterOnUart, EmptyDeviceStringMeansTheBoardsSerialLine) {
    ksim::Simulator sim;
    ksim::PtyLink link(sim, ksim::Framing::Crc);
    // Only ttyAMA0 is mapped, so an empty device string can only succeed by opening /dev/ttyAMA0.
    const auto run = qtest::runInPrivateDev({{"ttyAMA0", link.slavePath()}}, [] {
        Kestrix k(qorvex::BAUD_8M, true, qorvex::UART, "");
        std::cout << k.bus->getDeviceName() << std::endl;
        // createUart goes for the same line, which k holds: the refusal names it.
        try {
            k.createUart();
        } catch (const char* text) {
            std::cout << "threw: " << text << std::endl;
        }
        return 0;
    });
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "[KESTRIX] Kestrix library version: v3.5.4\n"
              "[KESTRIX] Device firmware version: v2.3.0\n"
              "[KESTRIX] Kestrix ready (UART)\n"
              "/dev/ttyAMA0\n"
              "[UART] The adapter at /dev/ttyAMA0 is already in use.\n"
              "threw: [UART] Adapter already in use\n");
    // The rate requested by k reached the simulator behind the mapped line.
    EXPECT_EQ(sim.rateMbps(), 8);
}

// No spidev exists here, so the path choice shows in how far the SPI transport gets:
// a pty behind the path opens but refuses the SPI mode; a missing node does not open.
TEST(AdapterOnSpi, EmptyDeviceStringMeansSpidevZeroZero) {
    ksim::Simulator sim;
    ksim::PtyLink notSpi(sim);
    const auto run = qtest::runInPrivateDev({{"spidev0.0", notSpi.slavePath()}}, [] {
        // The empty string resolves to spidev0.0, a pty, which opens but rejects the mode write;
        // /dev/spidev1.0 does not exist and fails to open.
        const std::string paths[] = {"", "/dev/spidev1.0"};
        for (const std::string& path : paths) {
            try {
                Kestrix k(qorvex::BAUD_1M, true, qorvex::SPI, path);
            } catch (const char* text) {
                std::cout << "threw: " << text << std::endl;
            }
        }
        return 0;
    });
    SKIP_WITHOUT_NAMESPACE(run);
    // Each failure is printed once by the transport and once more by the catch, in the order of
    // paths.
    EXPECT_EQ(run.out,
              "[SPI] Could not write SPI mode...\nthrew: [SPI] Could not write SPI mode...\n"
              "[SPI] Could not open the SPI device... (is SPI bus available on your device?)\n"
              "threw: [SPI] Could not open the SPI device... (is SPI bus available on your "
              "device?)\n");
}

}  // namespace
