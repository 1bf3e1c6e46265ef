// qorvex::openAdapter tells every way of failing to open an adapter apart by its cause
// (no adapter, no such serial, not found, permission denied, in use, not a device, no
// answer, firmware too old, link lost), with a message that names the port, and opens a
// working adapter; a refused port gets nothing written. Real ports: ptys, the simulator
// on a pty, the stand-in device manager of scripts/fake-bin.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <qorvex/driver/adapter_open.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "sim/faults.hpp"
#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"
#include "support/loop_sim.hpp"
#include "support/private_dev.hpp"
#include "support/pty_peer.hpp"

namespace {

using qorvex::OpenError;

// The library's transports, waiting at least 500 ms for each answer so that a loaded
// machine cannot make the simulator miss the rate command's 50 ms. `afterOpen` runs on
// the port just opened (a test unplugs it there).
class PatientTransports : public qorvex::TransportMaker {
public:
    std::function<void()> afterOpen;

    std::shared_ptr<qorvex::Bus> usbPort(const std::string& path) const override {
        auto bus = std::make_shared<qtest::PatientLink<UsbDevice>>(500, 0, path);
        if (afterOpen) afterOpen();
        return bus;
    }
};

qorvex::OpenResult openPort(const std::string& path,
                            const PatientTransports& maker = PatientTransports()) {
    qorvex::AdapterTarget target;
    target.port = path;
    qtest::StdoutCapture quiet;  // the transports' own lines
    qorvex::OpenResult result = qorvex::openAdapter(target, maker);
    quiet.finish();
    return result;
}

std::string describe(const qorvex::OpenResult& r) {
    return std::string(qorvex::openErrorName(r.error)) + ": " + r.message;
}

TEST(OpenAdapter, EachFailureOnAPortHasItsKind) {
    char dirTemplate[] = "/tmp/qorvex-open-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string file = dir + "/log.txt";
    std::ofstream(file) << "the user's own data\n";

    qtest::PtyPeer held;
    const int holder = open(held.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    qtest::PtyPeer silent;

    ksim::AdapterConfig old;
    old.firmwareVersion = ksim::makeVersion(2, 1, 9);
    ksim::Simulator oldSim(old);
    ksim::PtyLink oldLink(oldSim);

    ksim::Simulator muteSim;
    muteSim.addFault(*ksim::parseFault("cmd:rate/noanswer/always"));
    ksim::PtyLink muteLink(muteSim);

    qtest::PtyPeer unplugged;
    PatientTransports unplugging;
    unplugging.afterOpen = [&unplugged] { unplugged.hangUp(); };

    struct Row {
        const char* name;
        std::string port;
        OpenError error;
        std::string message;
        const PatientTransports* maker = nullptr;
    };
    const Row rows[] = {
        {"not found", "/nonexistent/ttyACM7", OpenError::NotFound,
         "cannot open /nonexistent/ttyACM7: No such file or directory"},
        {"regular file", file, OpenError::NotADevice,
         file + " is not a serial port or SPI device (not a character device): nothing was "
                "written to it"},
        {"held by another program", held.slavePath(), OpenError::InUse,
         "the adapter at " + held.slavePath() + " is in use by another program"},
        {"nothing answers", silent.slavePath(), OpenError::NoAnswer,
         silent.slavePath() + ": no Kestrix adapter answered there"},
        {"rate command unanswered", muteLink.slavePath(), OpenError::NoAnswer,
         muteLink.slavePath() + ": no Kestrix adapter answered there"},
        {"firmware 2.1.9", oldLink.slavePath(), OpenError::FirmwareTooOld,
         oldLink.slavePath() +
             ": the adapter's firmware is 2.1.9, older than 2.2.0, the oldest this library "
             "works with: update the adapter"},
        {"unplugged while set up", unplugged.slavePath(), OpenError::LinkLost,
         unplugged.slavePath() + ": the adapter went away while it was being set up (unplugged?)",
         &unplugging},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const qorvex::OpenResult r =
            row.maker ? openPort(row.port, *row.maker) : openPort(row.port);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.kestrix, nullptr);
        EXPECT_EQ(r.error, row.error) << describe(r);
        EXPECT_EQ(r.message, row.message);
        EXPECT_EQ(r.port, row.port);
    }
    // Refused ports got nothing: the file is as it was, the held port heard nothing.
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "the user's own data\n");
    EXPECT_TRUE(held.quiet());
    close(holder);
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST(OpenAdapter, AWorkingAdapterOpensAndItsPortIsFreedAgain) {
    ksim::Simulator sim;
    ksim::PtyLink link(sim);
    {
        qorvex::OpenResult r = openPort(link.slavePath());
        ASSERT_TRUE(r) << describe(r);
        ASSERT_NE(r.kestrix, nullptr);
        EXPECT_EQ(r.port, link.slavePath());
        EXPECT_TRUE(r.message.empty());
        // Held while open: a second opening finds it in use and sends nothing.
        const uint64_t requests = sim.requestCount();
        const qorvex::OpenResult second = openPort(link.slavePath());
        EXPECT_EQ(second.error, OpenError::InUse) << describe(second);
        EXPECT_EQ(sim.requestCount(), requests);
    }
    EXPECT_TRUE(openPort(link.slavePath()));
}

// Root opens any port whatever its mode, so the check runs as the unprivileged user
// nobody in a child; without the privilege to become nobody it is skipped.
TEST(OpenAdapter, PermissionDeniedNamesTheGroupAndTheRule) {
    qtest::PtyPeer peer;
    ASSERT_EQ(chmod(peer.slavePath().c_str(), 0), 0);
    const auto run = qtest::runInChild([&] {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        const qorvex::OpenResult r = openPort(peer.slavePath());
        std::cout << describe(r) << std::endl;
        return r.error == OpenError::PermissionDenied ? 0 : 2;
    });
    if (run.exitCode == 3) GTEST_SKIP() << "cannot become an unprivileged user here";
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "permission-denied: permission denied on " + peer.slavePath() +
                           ": add your user to the 'plugdev' group and install the udev rule "
                           "shipped with this package (see README)\n");
    EXPECT_TRUE(peer.quiet());
}

// Discovery through the stand-in device manager: ports are only asked about, so no
// port needs to exist for these rows.
class OpenDiscovered : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qorvex-udev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Readable by the unprivileged user a child may become.
        chmod(dir_.c_str(), 0755);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        setenv("PATH", (std::string(QORVEX_SOURCE_DIR) + "/scripts/fake-bin:" + savedPath_).c_str(),
               1);
        setenv("QORVEX_FAKE_UDEV_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("QORVEX_FAKE_UDEV_DIR");
        for (const std::string& name : written_) unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    void adapterAt(const std::string& port, const std::string& serial) {
        std::ofstream(dir_ + "/" + port) << "E: ID_VENDOR=Qorvelon\nE: ID_MODEL=ZQ_USB-TO-CAN\n"
                                         << "E: ID_SERIAL_SHORT=" << serial << "\n";
        chmod((dir_ + "/" + port).c_str(), 0644);
        written_.push_back(port);
    }
    static qorvex::OpenResult discover(const std::string& serial) {
        qorvex::AdapterTarget target;
        target.serial = serial;
        return qorvex::openAdapter(target);
    }

    std::string dir_;
    std::string savedPath_;
    std::vector<std::string> written_;
};

TEST_F(OpenDiscovered, NoAdapterAndNoSuchSerialListingTheConnectedOnes) {
    qorvex::OpenResult r = discover("");
    EXPECT_EQ(r.error, OpenError::NoAdapter) << describe(r);
    EXPECT_EQ(r.message,
              "no Kestrix adapter found: no port /dev/ttyACM0 to /dev/ttyACM9 is named as one by "
              "the device manager (is it plugged in?)");

    adapterAt("ttyACM0", "KX1");
    adapterAt("ttyACM3", "KX2");
    r = discover("NOPE");
    EXPECT_EQ(r.error, OpenError::NoSuchSerial) << describe(r);
    EXPECT_EQ(r.connected,
              (std::vector<std::string>{"KX1 at /dev/ttyACM0", "KX2 at /dev/ttyACM3"}));
    EXPECT_EQ(r.message,
              "no Kestrix adapter has serial number 'NOPE' (connected: KX1 at /dev/ttyACM0, KX2 "
              "at /dev/ttyACM3)");
}

// The first adapter found, held by another program, by none, or not this user's to open:
// the reasons come from the port itself. /dev/ttyACM0 is a pty in a private /dev.
TEST_F(OpenDiscovered, ARefusedAdapterSaysWhy) {
    adapterAt("ttyACM0", "KX1");
    qtest::PtyPeer peer;
    struct Row {
        const char* name;
        bool held;
        bool asNobody;
        OpenError error;
        std::string message;
    };
    const Row rows[] = {
        {"held", true, false, OpenError::InUse,
         "the adapter at /dev/ttyACM0 is in use by another program"},
        {"mode 000", false, true, OpenError::PermissionDenied,
         "permission denied on /dev/ttyACM0: add your user to the 'plugdev' group and install "
         "the udev rule shipped with this package (see README)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(chmod(peer.slavePath().c_str(), row.asNobody ? 0 : 0600), 0);
        const auto run = qtest::runInPrivateDev({{"ttyACM0", peer.slavePath()}}, [&] {
            int holder = -1;
            if (row.held) {
                holder = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK);
                if (holder < 0 || flock(holder, LOCK_EX | LOCK_NB) != 0) return 4;
            }
            if (row.asNobody && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                return 3;
            const qorvex::OpenResult r = discover("");
            std::cout << r.message << std::endl;
            return r.error == row.error ? 0 : 2;
        });
        if (run.skipped) GTEST_SKIP() << run.problem;
        if (run.exitCode == 3) GTEST_SKIP() << "cannot become an unprivileged user here";
        EXPECT_EQ(run.exitCode, 0) << run.out << run.problem;
        EXPECT_EQ(run.out, row.message + "\n");
    }
    EXPECT_TRUE(peer.quiet());
}

}  // namespace
