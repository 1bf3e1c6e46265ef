// The example update_drives, built against the library alone, does what `tornelctl flash
// 10 11 --image FILE` does against the simulated adapter (each named drive written and
// found running its new version, the others untouched), and on a port this user may not
// open says permission denied with the group and the udev rule, sending nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/ctl_sim.hpp"
#include "support/firmware_files.hpp"

namespace {

using ctltest::has;
using ctltest::Result;
using ctltest::SimAdapter;

// A 5000-byte image under a vector table the drive would boot from, in a file of `dir`.
std::string writeFirmware(const ctltest::TempDir& dir, ksim::Bytes& image) {
    image = fwfiles::vectors(0x20020000, 0x08005101);
    for (std::size_t i = image.size(); i < 5000; ++i) image.push_back(static_cast<uint8_t>(i * 13));
    const std::string path = dir.file("fw.bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return path;
}

Result runExample(const std::vector<std::string>& args, bool asNobody = false) {
    std::vector<std::string> argv = {UPDATE_DRIVES_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    if (asNobody)
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ctltest::Process process(argv);
    return process.finish();
}

TEST(ExampleUpdateDrives, WritesTheNamedDrivesAndVerifiesEach) {
    SimAdapter a({10, 11, 12},
                 [](ksim::DriveConfig& d) { d.versionAfterUpdate = ksim::makeVersion(2, 5, 0); });
    ctltest::TempDir dir;
    ksim::Bytes image;
    const Result r = runExample({a.port(), writeFirmware(dir, image), "10", "11"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "10: 2.4.0 -> 2.5.0, verified\n")) << r.out;
    EXPECT_TRUE(has(r.out, "11: 2.4.0 -> 2.5.0, verified\n")) << r.out;
    EXPECT_TRUE(has(r.out, "11: page 3 of 3")) << r.out;  // the progress callback
    EXPECT_TRUE(has(r.out, "2 of 2 drives updated and verified.\n")) << r.out;
    ksim::Bytes paged = image;
    paged.resize(3 * 2048, 0);
    for (const uint16_t id : {10, 11}) {
        EXPECT_EQ(a.sim.image(id), paged) << id;
        EXPECT_EQ(a.sim.driveMode(id), ksim::DriveMode::Application) << id;
    }
    EXPECT_EQ(a.sim.driveInfo(12).resetRequests, 0u);
}

TEST(ExampleUpdateDrives, AMissingDriveStopsItBeforeAnyWrite) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    ksim::Bytes image;
    const Result r = runExample({a.port(), writeFirmware(dir, image), "10", "13"});
    EXPECT_RUN(r, 1);
    EXPECT_TRUE(has(r.err, "drive 13 did not answer: nothing was written")) << r.err;
    EXPECT_EQ(a.sim.driveInfo(10).resetRequests, 0u);
}

// Root opens any port, so as root the run is made as the unprivileged user nobody, as
// tornelctl's own permission test does.
TEST(ExampleUpdateDrives, AnUnreadablePortIsToldAsPermissionDenied) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    ksim::Bytes image;
    const std::string file = writeFirmware(dir, image);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // nobody reads the image
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(a.port().c_str(), 0), 0);
    const bool asNobody = geteuid() == 0;
    if (asNobody && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is not installed, so the test cannot become another user";
    const Result r = runExample({a.port(), file, "10"}, asNobody);
    EXPECT_RUN(r, 3);
    EXPECT_EQ(r.err, "update_drives: permission denied on " + a.port() +
                         ": add your user to the 'plugdev' group and install the udev rule "
                         "shipped with this package (see README)\n");
    EXPECT_EQ(a.sim.requestCount(), 0u);
}

}  // namespace
