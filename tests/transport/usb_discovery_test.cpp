// Finding the adapter among /dev/ttyACM0-9 through the device manager, with the
// stand-in udevadm and setserial of scripts/fake-bin first on PATH. Constructor cases
// that must really open a port run in a child with a private /dev whose ttyACM nodes
// are links to pty slaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/transport/usbDevice.hpp>

#include "support/capture.hpp"
#include "support/private_dev.hpp"
#include "support/pty_peer.hpp"
#include <qorvex/transport/stop_request.hpp>

namespace {

// The vendor and model texts that every discovery case searches for. adapterProps writes both of
// them into each listing it builds.
const char* kVendor = "Qorvelon";
const char* kModel = "ZQ_USB-TO-CAN";

// Builds one port's property listing in the "P:"/"E:" line form. The ID_SERIAL_SHORT line is added
// only for a non-empty serial, so adapterProps("") gives the adapter with no serial, whose id
// later works out to hash("") = 5381.
std::string adapterProps(const std::string& serial) {
    std::string text =
        "P: /devices/platform/usb1/1-1/1-1:1.0/tty/ttyACM0\n"
        "E: ID_VENDOR=Qorvelon\n"
        "E: ID_MODEL=ZQ_USB-TO-CAN\n";
    if (!serial.empty()) text += "E: ID_SERIAL_SHORT=" + serial + "\n";
    return text;
}

// Points the stand-in tools at a fresh property directory for each test.
class Discovery : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in tmpl in place, so dir_ is taken only after the call. fake-bin
    // is put ahead of the old PATH so that udevadm and setserial resolve to its scripts first.
    // QORVEX_FAKE_UDEV_DIR tells those scripts which directory holds the per-port listings.
    void SetUp() override {
        char tmpl[] = "/tmp/qorvex-udev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string fakeBin = std::string(QORVEX_SOURCE_DIR) + "/scripts/fake-bin";
        // With PATH unset, getenv returns null and savedPath_ becomes "", so TearDown later sets
        // PATH to the empty string.
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        setenv("PATH", (fakeBin + ":" + savedPath_).c_str(), 1);
        setenv("QORVEX_FAKE_UDEV_DIR", dir_.c_str(), 1);
        // Leftover status values are cleared so that setserial takes its default outcome unless a
        // test sets one, as the low-speed case does with "3".
        unsetenv("QORVEX_FAKE_SETSERIAL_STATUS");
    }
    // TearDown drops every variable a test may set, including the delay that only the stop case
    // uses. rmdir needs an empty directory, which is why props records each file it writes and
    // TearDown unlinks them first.
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("QORVEX_FAKE_UDEV_DIR");
        unsetenv("QORVEX_FAKE_SETSERIAL_STATUS");
        unsetenv("QORVEX_FAKE_SETSERIAL_DELAY");
        for (const auto& name : written_) unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    // The listing is stored under the port's bare name, for example "ttyACM0", which is the file
    // the scripts read for that port. The temporary ofstream flushes and closes at the end of the
    // statement, so the text is on disk before any lookup.
    void props(const std::string& port, const std::string& text) {
        std::ofstream(dir_ + "/" + port) << text;
        written_.push_back(port);
    }

    std::string dir_;
    std::string savedPath_;
    // Port names in the order props wrote them. Writing the same port twice records it twice, and
    // the second unlink then simply fails.
    std::vector<std::string> written_;
};

// hash starts h at 5381 and, for each byte c, sets h = h * 33 + c. Traced for "abc": 5381*33+97 =
// 177670, 177670*33+98 = 5863208, 5863208*33+99 = 193485963.
TEST(UsbHash, Djb2In64Bits) {
    EXPECT_EQ(hash(""), 5381u);
    EXPECT_EQ(hash("abc"), 193485963u);
    // Wraps modulo 2^64 rather than saturating or trapping.
    uint64_t h = 5381;
    // Forty bytes of 0xff overflow 64 bits long before the loop ends. The loop reads them as
    // unsigned char, adding 255 and not -1, so a match also pins that hash takes bytes as
    // unsigned.
    const std::string longText(40, '\xff');
    for (unsigned char c : longText) h = h * 33 + c;
    EXPECT_EQ(hash(longText.c_str()), h);
}

// exec returns the command's whole standard output. The 1000-character line shows that several
// read pieces are joined, and "true", which prints nothing, gives "".
TEST(UsbExec, ReturnsEverythingTheCommandPrints) {
    EXPECT_EQ(exec("printf 'one\\ntwo\\n'"), "one\ntwo\n");
    const std::string longLine(1000, 'x');  // longer than one read piece
    EXPECT_EQ(exec(("printf '" + longLine + "'").c_str()), longLine);
    EXPECT_EQ(exec("true"), "");
}

// A port matches when its listing holds both texts anywhere. ttyACM1 matches through
// ID_VENDOR_FROM_DATABASE with trailing text, and ttyACM5 matches with no keys or lines at all.
// ttyACM2 lacks the model and ttyACM3 lacks the vendor, so neither matches.
TEST_F(Discovery, PropertyMatchNeedsBothTextsOnAnyLines) {
    struct Row {
        const char* port;
        std::string text;
        bool match;
    } rows[] = {
        {"ttyACM0", adapterProps("S1"), true},
        {"ttyACM1", "E: ID_MODEL=ZQ_USB-TO-CAN\nE: ID_VENDOR_FROM_DATABASE=Qorvelon Ltd\n", true},
        {"ttyACM2", "E: ID_VENDOR=Qorvelon\nE: ID_MODEL=Other\n", false},
        {"ttyACM3", "E: ID_MODEL=ZQ_USB-TO-CAN\n", false},
        {"ttyACM4", "Q ZQ", false},  // under 5 characters: no device
        {"ttyACM5", "QorvelonZQ_USB-TO-CAN", true},
    };
    // Every listing is written before the first lookup, so each result must depend only on that
    // port's own file.
    for (const auto& row : rows) props(row.port, row.text);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.port);
        EXPECT_EQ(checkDeviceAvailable(std::string("/dev/") + row.port, kVendor, kModel),
                  row.match);
    }
    // A port with no listing file gives false; it does not throw.
    EXPECT_FALSE(checkDeviceAvailable("/dev/ttyACM9", kVendor, kModel));  // no listing at all
}

// The ports are walked from ttyACM0 to ttyACM9 in order, so ttyACM2 comes before ttyACM7 even
// though it was written later. ttyACM10 is an adapter but lies outside that range, and ttyACM3
// fails the vendor check.
TEST_F(Discovery, OnlySingleDigitPortsAreListedInAscendingOrder) {
    props("ttyACM7", adapterProps("A"));
    props("ttyACM2", adapterProps("B"));
    props("ttyACM3", "E: ID_VENDOR=Someone else\n");
    props("ttyACM10", adapterProps("C"));
    EXPECT_EQ(UsbDevice::getConnectedACMDevices(kVendor, kModel),
              (std::vector<std::string>{"/dev/ttyACM2", "/dev/ttyACM7"}));
}

// In ttyACM2, the ID_SERIAL line is not used. The first ID_SERIAL_SHORT line gives "tail", its
// text after the last '=', and the later "second" line is not taken.
TEST_F(Discovery, SerialNumberIsTheTextBehindTheLastEqualsSign) {
    props("ttyACM0", adapterProps("0042A1"));
    props("ttyACM1", adapterProps(""));
    props("ttyACM2", "E: ID_SERIAL=x=y\nE: ID_SERIAL_SHORT=a=b=tail\nE: ID_SERIAL_SHORT=second\n");
    EXPECT_EQ(getDeviceShortId("/dev/ttyACM0"), "0042A1");
    EXPECT_EQ(getDeviceShortId("/dev/ttyACM1"), "");
    EXPECT_EQ(getDeviceShortId("/dev/ttyACM2"), "tail");
    // The device id is hash of the short id, so an empty serial yields hash("") = 5381.
    EXPECT_EQ(UsbDevice::getConnectedDeviceId("/dev/ttyACM0"), hash("0042A1"));
    EXPECT_EQ(UsbDevice::getConnectedDeviceId("/dev/ttyACM1"), 5381u);
}

// With no matching port, the constructor prints the text with a newline and throws the same text
// as a const char*.
TEST_F(Discovery, NoMatchingPortPrintsAndThrows) {
    props("ttyACM0", "E: ID_VENDOR=Someone else\nE: ID_MODEL=Thing\n");
    qtest::StdoutCapture out;
    try {
        UsbDevice usb(kVendor, kModel, {});
        ADD_FAILURE() << "constructor did not throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "[USB] No devices found!");
    }
    EXPECT_EQ(out.finish(), "[USB] No devices found!\n");
}

// Both ports match, but S0 and S1 are both in the in-use list, so nothing is left to open. The
// unrelated 77 and the order of the ids do not matter. This failure prints nothing.
TEST_F(Discovery, EveryMatchingPortInUseThrowsSilently) {
    props("ttyACM0", adapterProps("S0"));
    props("ttyACM1", adapterProps("S1"));
    qtest::StdoutCapture out;
    try {
        UsbDevice usb(kVendor, kModel, {hash("S1"), 77, hash("S0")});
        ADD_FAILURE() << "constructor did not throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "[USB] Failed to create USB object");
    }
    EXPECT_EQ(out.finish(), "");
}

// Two adapters on ttyACM0 and ttyACM1, backed by ptys, seen from a private /dev. Their
// serials are as long as real ones, so that their ids need all 64 bits: a list of ids
// in use that kept fewer (unsigned long on a 32-bit host) never matched them.
class TwoAdapters : public Discovery {
protected:
    // The listings are written after Discovery::SetUp, because dir_ only exists from that point.
    void SetUp() override {
        Discovery::SetUp();
        props("ttyACM0", adapterProps("KXA-0001"));
        props("ttyACM1", adapterProps("KXB-0002"));
    }

    // Constructs in the private /dev with `ids` in use, prints what it got and writes
    // one byte through the port; returns the child's output.
    qtest::ChildRun construct(const std::vector<uint64_t>& ids) {
        // The child's /dev/ttyACM0 and /dev/ttyACM1 lead to the slaves of acm0 and acm1, so a byte
        // the child writes is read from those peers in the parent. The child exits with 0 after a
        // write that succeeded, 1 if transmit failed, and 2 if the constructor threw. ids is
        // captured by value for the child.
        return qtest::runInPrivateDev(
            {{"ttyACM0", acm0.slavePath()}, {"ttyACM1", acm1.slavePath()}}, [ids] {
                try {
                    UsbDevice usb(kVendor, kModel, ids);
                    std::cout << usb.getDeviceName() << " " << usb.getId() << std::endl;
                    // Only the first byte is set to 0x42, and transmit sends just that one byte.
                    // The false argument means no answer is awaited.
                    char frame[8] = {0x42};
                    return usb.transmit(frame, 1, false, 10, 1, true) ? 0 : 1;
                } catch (const char* text) {
                    std::cout << "threw: " << text << std::endl;
                    return 2;
                }
            });
    }

    // The parent reads these peers after the child has ended: take collects what arrived, and
    // quiet checks that nothing did.
    qtest::PtyPeer acm0, acm1;
};

// When no private mount namespace can be made, the test is skipped instead of failed; any other
// problem fails it. The do/while(0) makes the macro a single statement, and GTEST_SKIP returns
// from the test body.
#define SKIP_IF_NO_NAMESPACE(run)                                                           \
    do {                                                                                    \
        if ((run).skipped) GTEST_SKIP() << "no private mount namespace: " << (run).problem; \
        ASSERT_TRUE((run).problem.empty()) << (run).problem;                                \
    } while (0)

// With no ids in use, the first matching port, ttyACM0, is taken. Its id is hash("KXA-0001"), and
// only acm0 receives the byte.
TEST_F(TwoAdapters, EmptyIdListTakesTheFirstPort) {
    const auto run = construct({});
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "/dev/ttyACM0 " + std::to_string(hash("KXA-0001")) + "\n");
    EXPECT_EQ(acm0.take(1), std::vector<unsigned char>{0x42});
    EXPECT_TRUE(acm1.quiet());
}

// KXA-0001 is in use, so ttyACM0 is passed over and ttyACM1 is opened with hash("KXB-0002").
TEST_F(TwoAdapters, PortOfAnotherAdapterIsSkipped) {
    const auto run = construct({hash("KXA-0001")});
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "/dev/ttyACM1 " + std::to_string(hash("KXB-0002")) + "\n");
    EXPECT_EQ(acm1.take(1), std::vector<unsigned char>{0x42});
    EXPECT_TRUE(acm0.quiet());
}

// An id that belongs to neither port excludes nothing, so the first port is still chosen.
TEST_F(TwoAdapters, IdListWithoutEitherPortTakesTheFirst) {
    const auto run = construct({hash("KXZ-0009")});
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.out, "/dev/ttyACM0 " + std::to_string(hash("KXA-0001")) + "\n");
}

// With both ids in use, the constructor throws, and the child exits with 2 after printing the
// thrown text.
TEST_F(TwoAdapters, BothInUseThrows) {
    const auto run = construct({hash("KXA-0001"), hash("KXB-0002")});
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "threw: [USB] Failed to create USB object\n");
}

// A port that another program holds (its lock and exclusive mode, taken here on a
// descriptor of the child's own, as the other program would) counts as in use: the
// search goes on to the next adapter, and only when none is free does it fail, with one
// line naming the held port.
TEST_F(TwoAdapters, PortHeldByAnotherProgramIsPassedOver) {
    // held lists the ports the child locks and sets exclusive before constructing. out and
    // exitCode are the child's expected output and exit code.
    struct Row {
        const char* name;
        std::vector<std::string> held;
        std::vector<uint64_t> ids;
        std::string out;
        int exitCode;
    };
    // In the second row, ttyACM1 is free but excluded by its id. The failure is therefore the
    // in-use one that names ttyACM0, not "Failed to create USB object".
    const std::string inUse0 = "[USB] The adapter at /dev/ttyACM0 is in use by another program.\n";
    const std::string thrown = "threw: [USB] Adapter in use by another program\n";
    const Row rows[] = {
        {"first held",
         {"/dev/ttyACM0"},
         {},
         "/dev/ttyACM1 " + std::to_string(hash("KXB-0002")) + "\n",
         0},
        {"first held, second used by an adapter object",
         {"/dev/ttyACM0"},
         {hash("KXB-0002")},
         inUse0 + thrown,
         2},
        {"both held", {"/dev/ttyACM0", "/dev/ttyACM1"}, {}, inUse0 + thrown, 2},
        {"second held",
         {"/dev/ttyACM1"},
         {},
         "/dev/ttyACM0 " + std::to_string(hash("KXA-0001")) + "\n",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // row is captured by reference. runInPrivateDev has finished by the time run is used, so
        // row is still alive throughout.
        const auto run = qtest::runInPrivateDev(
            {{"ttyACM0", acm0.slavePath()}, {"ttyACM1", acm1.slavePath()}}, [&row] {
                for (const std::string& port : row.held) {
                    // These descriptors stay open until the child exits, so the hold lasts through
                    // the constructor. O_CLOEXEC keeps them out of any commands the constructor
                    // runs.
                    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                    // LOCK_NB makes flock fail at once instead of waiting. Any failure exits with
                    // 9, which no row expects, so that row fails visibly.
                    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
                        std::cout << "could not hold " << port << std::endl;
                        return 9;
                    }
                }
                try {
                    UsbDevice usb(kVendor, kModel, row.ids);
                    std::cout << usb.getDeviceName() << " " << usb.getId() << std::endl;
                    char frame[8] = {0x42};
                    return usb.transmit(frame, 1, false, 10, 1, true) ? 0 : 1;
                } catch (const char* text) {
                    std::cout << "threw: " << text << std::endl;
                    return 2;
                }
            });
        SKIP_IF_NO_NAMESPACE(run);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, row.out);
        // Nothing reached a held port, and the free one got the byte.
        for (auto* peer : {&acm0, &acm1}) {
            // A peer counts as chosen only when the child exited with 0 and its port was not held.
            // In "first held", for example, only acm1 must carry 0x42.
            const bool held =
                std::find(row.held.begin(), row.held.end(),
                          peer == &acm0 ? "/dev/ttyACM0" : "/dev/ttyACM1") != row.held.end();
            const bool chosen = row.exitCode == 0 && !held;
            if (chosen) {
                EXPECT_EQ(peer->take(1), std::vector<unsigned char>{0x42});
            } else {
                EXPECT_TRUE(peer->quiet());
            }
        }
    }
}

// volatile sig_atomic_t lets a value written by the handler be read safely outside it. The value
// is the signal number, and nonzero means stop.
volatile std::sig_atomic_t gStop = 0;
extern "C" void recordStop(int signalNumber) { gStop = signalNumber; }

// A stop request while setserial runs: setserial is killed, nothing is printed about
// low-speed mode, the constructor throws the stop text, and the port is left as it was
// found (settings, no bytes, free to open again). The request is a signal whose
// handler sets the flag, as in the tool; a thread sends it once the stand-in setserial
// has said that it runs.
TEST_F(TwoAdapters, StopRequestDuringSetserialLeavesThePortAsFound) {
    // The delay keeps setserial running long enough for the signal to land during it. It is set
    // before the child starts so that the child inherits it.
    setenv("QORVEX_FAKE_SETSERIAL_DELAY", "300", 1);
    const auto run = qtest::runInPrivateDev(
        {{"ttyACM0", acm0.slavePath()}, {"ttyACM1", acm1.slavePath()}}, [this] {
            // SA_RESTART resumes interrupted system calls, so the constructor must notice the stop
            // through the flag and not through EINTR.
            struct sigaction action {};
            action.sa_handler = recordStop;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(SIGUSR1, &action, nullptr);
            // The setserial script writes its notes to /dev/fd/N, the pipe's write end. The
            // requester reads until "setserial" appears. poll's 60000 ms bound, or end of input,
            // still leads to the kill, so the later join cannot hang.
            int notes[2];
            if (pipe(notes) != 0) return 9;
            setenv("QORVEX_FAKE_NOTES", ("/dev/fd/" + std::to_string(notes[1])).c_str(), 1);
            std::thread requester([&] {
                // The signal must reach the constructor's thread, as it would in the tool.
                sigset_t mine;
                sigemptyset(&mine);
                sigaddset(&mine, SIGUSR1);
                // A signal sent to the whole process goes to a thread that does not block it.
                // Blocking SIGUSR1 here therefore steers it to the constructor's thread.
                pthread_sigmask(SIG_BLOCK, &mine, nullptr);
                std::string seen;
                char buffer[256];
                pollfd p{notes[0], POLLIN, 0};
                while (seen.find("setserial") == std::string::npos && poll(&p, 1, 60000) == 1) {
                    const ssize_t n = read(notes[0], buffer, sizeof buffer);
                    if (n <= 0) break;
                    seen.append(buffer, static_cast<size_t>(n));
                }
                kill(getpid(), SIGUSR1);
            });
            // The flag is cleared only after the join, so that the reopen further down runs with
            // no stop request.
            qorvex::setStopRequestFlag(&gStop);
            // acm0.slaveFd() is the parent's slave descriptor, inherited by the child. Comparing
            // the iflag, oflag and lflag before and after shows whether the constructor restored
            // them.
            termios before{};
            tcgetattr(acm0.slaveFd(), &before);
            int code = 0;
            try {
                UsbDevice usb(kVendor, kModel, {});
                std::cout << "opened " << usb.getDeviceName() << std::endl;
                // code becomes 1 only if the constructor returned, so exit 0 means it threw.
                code = 1;
            } catch (const char* text) {
                std::cout << "threw: " << text << std::endl;
            }
            requester.join();
            qorvex::setStopRequestFlag(nullptr);
            termios after{};
            tcgetattr(acm0.slaveFd(), &after);
            if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag ||
                after.c_oflag != before.c_oflag) {
                std::cout << "settings not restored" << std::endl;
            }
            // A successful reopen by path shows that the constructor released its lock and
            // exclusive mode. A failure adds a line to the output.
            try {
                UsbDevice again("/dev/ttyACM0");
            } catch (const char* text) {
                std::cout << "could not open again: " << text << std::endl;
            }
            return code;
        });
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "threw: [USB] Adapter search stopped\n");
    EXPECT_TRUE(acm0.quiet());
}

// Status 3 makes setserial fail. The constructor prints the low-speed line, keeps the port open,
// and the port still carries the byte.
TEST_F(TwoAdapters, FailingSetserialLeavesAUsablePortInLowSpeedMode) {
    setenv("QORVEX_FAKE_SETSERIAL_STATUS", "3", 1);
    const auto run = construct({});
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "Could not execute command 'setserial /dev/ttyACM0 low_latency'. Communication in "
              "low-speed mode.\n/dev/ttyACM0 " +
                  std::to_string(hash("KXA-0001")) + "\n");
    EXPECT_EQ(acm0.take(1), std::vector<unsigned char>{0x42});
}

// Only ttyACM3 has a listing, so a port other than ttyACM0 is found. With no serial, its id comes
// out as 5381.
TEST_F(Discovery, AdapterWithoutSerialNumberGetsId5381) {
    props("ttyACM3", adapterProps(""));
    qtest::PtyPeer port;
    const auto run = qtest::runInPrivateDev({{"ttyACM3", port.slavePath()}}, [] {
        UsbDevice usb(kVendor, kModel, {});
        std::cout << usb.getDeviceName() << " " << usb.getId() << std::endl;
        return 0;
    });
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.out, "/dev/ttyACM3 5381\n");
}

// The listing names ttyACM0, but the private /dev has no node for it. Opening therefore fails,
// printing the not-found text and throwing it, and exit 0 marks that path.
TEST_F(Discovery, ListedPortWithoutANodeIsNotFound) {
    props("ttyACM0", adapterProps("S0"));
    const auto run = qtest::runInPrivateDev({}, [] {
        try {
            UsbDevice usb(kVendor, kModel, {});
        } catch (const char* text) {
            std::cout << "threw: " << text << std::endl;
            return 0;
        }
        return 1;
    });
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "[USB] Device not found! Try re-plugging the device!\n"
              "threw: [USB] Device not found! Try re-plugging the device!\n");
}

// In the child, the mapped ttyACM5 is readable and writable, /dev/null is still writable, and
// ttyACM4 is absent, which prints "110". The child's return value 7 comes back as the exit code,
// and the parent's own /dev gains no ttyACM5.
TEST(PrivateDev, ChildSeesOnlyItsOwnLinksAndTheParentIsUntouched) {
    qtest::PtyPeer port;
    const auto run = qtest::runInPrivateDev({{"ttyACM5", port.slavePath()}}, [] {
        std::cout << (access("/dev/ttyACM5", R_OK | W_OK) == 0) << (access("/dev/null", W_OK) == 0)
                  << (access("/dev/ttyACM4", F_OK) == 0) << std::endl;
        return 7;
    });
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(run.exitCode, 7);
    EXPECT_EQ(run.out, "110\n");
    EXPECT_NE(access("/dev/ttyACM5", F_OK), 0);
}

}  // namespace
