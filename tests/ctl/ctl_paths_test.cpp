// The files and ports a command names, end to end: an empty path is refused before
// anything is sent; a port that is not a character device gets nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/ctl_sim.hpp"

namespace {

using ctltest::has;
using ctltest::Result;
using ctltest::SimAdapter;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(CtlPaths, APortThatIsNotACharacterDeviceGetsNothing) {
    ctltest::TempDir dir;
    writeText(dir.file("port.txt"), "");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& port : {dir.file("port.txt"), dir.file("fifo"), dir.path()}) {
        for (const char* option : {"--port", "--uart"}) {
            const Result r =
                ctltest::runTool({option, port, "list"}, {}, std::chrono::seconds(30));
            EXPECT_RUN(r, 3) << option << " " << port;
            EXPECT_TRUE(has(r.err, "cannot open " + port + ": not a serial device")) << r.err;
        }
    }
    EXPECT_EQ(ctltest::readFile(dir.file("port.txt")), "") << "no request was written into it";
}

TEST(CtlPaths, AnEmptyPathIsAUsageErrorWithNothingSent) {
    SimAdapter a({10});
    const std::vector<std::vector<std::string>> commands = {
        {"flash", "10", "--image", ""},   {"watch", "10", "--csv", "", "--duration", "1"},
        {"watch", "10", "--plot", ""},    {"backup", "10", ""},
        {"restore", "10", ""},
    };
    for (const auto& args : commands) {
        const Result r = a.run(args);
        EXPECT_RUN(r, 2) << args[0] << " " << args[2];
        EXPECT_TRUE(has(r.err, "the path is empty")) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const Result r = ctltest::runTool({"--port", "", "list"});
    EXPECT_RUN(r, 2);
    EXPECT_TRUE(has(r.err, "--port: the path is empty")) << r.err;
    EXPECT_EQ(a.sim.requestCount(), 0u);
    EXPECT_EQ(a.sim.driveInfo(10).resetRequests, 0u);
}

}  // namespace
