// Whatever way a run ends — success, failed upload, thrown failure or stop request —
// the adapter's port gets back the terminal settings it had before the run. The run
// goes through the real USB transport to the simulator on a pty whose settings the
// test can read.

#include <gtest/gtest.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <qorvex/transport/usbDevice.hpp>

#include "app/cli.hpp"
#include "app/runs.hpp"
#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/capture.hpp"

namespace {

// Settings no raw port would have: line editing, echo, signals, output processing.
termios cookedSettings(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    return t;
}

// The USB transport on the simulator's pty, raising the stop request during its
// `stopAt`-th exchange as a signal handler would, and noting whether the port was raw
// then.
class StoppingPort : public UsbDevice {
public:
    using UsbDevice::UsbDevice;
    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override {
        if (++exchanges == stopAt) {
            termios now{};
            tcgetattr(watch, &now);
            *rawWhenStopped = (now.c_lflag & ICANON) == 0;
            *stop = SIGINT;
        }
        return UsbDevice::transmit(frame, length, waitForResponse, timeoutMs, responseLength,
                                   faultVerbose);
    }

    uint64_t exchanges = 0;
    uint64_t stopAt = 0;
    volatile std::sig_atomic_t* stop = nullptr;
    int watch = -1;
    bool* rawWhenStopped = nullptr;
};

TEST(PortSettings, RestoredOnEveryWayARunEnds) {
    struct Row {
        const char* name;
        std::vector<const char*> args;
        const char* fault;   // simulator fault, or null
        uint64_t stopAfter;  // stop request during this exchange; 0: never
        int status;
        std::string lastLine;
    };
    const Row rows[] = {
        {"success",
         {"--id", "10", "--baud", "1M"},
         nullptr,
         0,
         0,
         "[KESTRIX] Flashing Complete.\n"},
        {"failed upload",
         {"--id", "20", "--baud", "1M"},
         nullptr,
         0,
         255,
         "[KESTRIX] Update failed. Please check the connections and try again.\n"},
        // After discovery nothing is answered: the sixth failed exchange throws.
        {"fatal communication error",
         {"--all", "--baud", "1M"},
         "any/noanswer/always/skip:4",
         0,
         255,
         "\nFatal communication error!\n"},
        {"stop request",
         {"--id", "10", "--baud", "1M"},
         nullptr,
         200,
         130,
         "\n[KESTRIX] Interrupted.\n"},
    };
    for (const Row& row : rows) {
        ksim::Simulator sim;
        ksim::DriveConfig drive;
        drive.canId = 10;
        sim.addDrive(drive);
        if (row.fault) {
            std::string error;
            auto fault = ksim::parseFault(row.fault, &error);
            ASSERT_TRUE(fault) << error;
            sim.addFault(*fault);
        }
        ksim::PtyLink link(sim);

        const int watch = open(link.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(watch, 0);
        const termios before = cookedSettings(watch);
        ASSERT_EQ(tcsetattr(watch, TCSANOW, &before), 0);

        volatile std::sig_atomic_t stop = 0;
        tolvane::Environment env;
        bool rawDuringRun = false;
        env.openAdapter = [&](qorvex::KestrixBaudrate_E rate) {
            auto port = std::make_shared<StoppingPort>(link.slavePath());
            port->stopAt = row.stopAfter;
            port->stop = &stop;
            port->watch = watch;
            port->rawWhenStopped = &rawDuringRun;
            return std::make_unique<qorvex::Kestrix>(rate, true, port);
        };
        env.pause = [](std::chrono::milliseconds) {};
        env.stop = &stop;

        std::vector<const char*> argv = {"./tolvane"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const auto commandLine =
            tolvane::parseCommandLine(static_cast<int>(argv.size()), argv.data());
        qtest::StdoutCapture capture;
        const int status = tolvane::runFlasher(commandLine, env);
        const std::string out = capture.finish();

        EXPECT_EQ(status, row.status) << row.name << "\n" << out;
        ASSERT_GE(out.size(), row.lastLine.size()) << row.name;
        EXPECT_EQ(out.substr(out.size() - row.lastLine.size()), row.lastLine) << row.name << "\n"
                                                                              << out;
        if (row.stopAfter) {
            EXPECT_TRUE(rawDuringRun) << row.name;
            // Nothing was sent after the exchange during which the request came.
            EXPECT_EQ(sim.requestCount(), row.stopAfter) << row.name;
        }
        termios after{};
        ASSERT_EQ(tcgetattr(watch, &after), 0);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before.c_lflag & (ICANON | ECHO | ISIG))
            << row.name;
        EXPECT_EQ(after.c_iflag, before.c_iflag) << row.name;
        EXPECT_EQ(after.c_oflag, before.c_oflag) << row.name;
        close(watch);
    }
}

}  // namespace
