// tolvane on an adapter whose port this user may not open (mode 000, the likeliest first
// error with real hardware): after the device-not-found line it says that permission was
// denied and names the plugdev group and the udev rule, ends with its failure status,
// and writes nothing. The adapter is found as on a real machine: /dev/ttyACM0 in a
// private /dev, named by the stand-in device manager. Root opens any port, so the run is
// made as the unprivileged user nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/runs.hpp"
#include "support/private_dev.hpp"
#include "support/pty_peer.hpp"

namespace {

TEST(FlashPermission, ADeniedPortIsExplained) {
    char tmpl[] = "/tmp/qorvex-udev-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string udev = tmpl;
    ASSERT_EQ(chmod(udev.c_str(), 0755), 0);  // the unprivileged user reads it
    const std::string props = udev + "/ttyACM0";
    std::ofstream(props) << "E: ID_VENDOR=Qorvelon\nE: ID_MODEL=ZQ_USB-TO-CAN\n"
                            "E: ID_SERIAL_SHORT=KX0001\n";
    ASSERT_EQ(chmod(props.c_str(), 0644), 0);

    qtest::PtyPeer peer;
    ASSERT_EQ(chmod(peer.slavePath().c_str(), 0), 0);
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    setenv("PATH", (std::string(QORVEX_SOURCE_DIR) + "/scripts/fake-bin:" + savedPath).c_str(), 1);
    setenv("QORVEX_FAKE_UDEV_DIR", udev.c_str(), 1);

    const auto run = qtest::runInPrivateDev({{"ttyACM0", peer.slavePath()}}, [] {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        const std::vector<const char*> argv = {"tolvane", "--id", "10", "--baud", "1M"};
        const tolvane::CommandLine commandLine =
            tolvane::parseCommandLine(static_cast<int>(argv.size()), argv.data());
        static volatile std::sig_atomic_t stop = 0;
        const int status = tolvane::runFlasher(commandLine, tolvane::toolEnvironment(&stop));
        return status == tolvane::kStatusFailure ? 0 : 2;
    });

    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("QORVEX_FAKE_UDEV_DIR");
    unlink(props.c_str());
    rmdir(udev.c_str());
    if (run.skipped) GTEST_SKIP() << run.problem;
    if (run.exitCode == 3) GTEST_SKIP() << "cannot become an unprivileged user here";
    EXPECT_EQ(run.exitCode, 0) << run.out << run.problem;
    EXPECT_EQ(run.out,
              "[USB] Device not found! Try re-plugging the device!\n"
              "[USB] Permission denied on /dev/ttyACM0: add your user to the 'plugdev' group and "
              "install the udev rule shipped with this package (see README).\n");
    EXPECT_TRUE(peer.quiet());
}

}  // namespace
