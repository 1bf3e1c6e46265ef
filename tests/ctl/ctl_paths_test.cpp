// The files and ports a command names, end to end: what stood at a watch's paths is
// still there after a watch that failed, a regular file is replaced only by a finished
// record and a device or FIFO is written as it is; a FIFO with nobody on its other end
// holds a command only until a stop request; a backup is read only up to its bound;
// an empty path is refused; a port that is not a character device gets nothing.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ctl_sim.hpp"

namespace {

using ctltest::document;
using ctltest::has;
using ctltest::Result;
using ctltest::SimAdapter;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kControlWord = 0x142;

const char* const kCsvHeader =
    "time_s,id,cycle,position,velocity,torque,output_position,output_velocity,temperature,status_word\n";

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every entry of `dir` as what it is: its kind, permissions, and its contents, link
// target or device number. Two equal snapshots: nothing was created, removed, replaced
// or changed there.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> entries;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return entries;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) continue;
        std::string what = std::to_string(info.st_mode) + " ";
        if (S_ISREG(info.st_mode)) what += "file:" + ctltest::readFile(path);
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            what += "link:" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        if (S_ISCHR(info.st_mode)) what += "device:" + std::to_string(info.st_rdev);
        entries[name] = what;
    }
    closedir(d);
    return entries;
}

// A null device node of our own at `path`, as only root may make one; false when it
// cannot be made or written here (not root, a file system without devices).
bool makeNullDevice(const std::string& path) {
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        unlink(path.c_str());
        return false;
    }
    close(fd);
    return true;
}

// The reading end of a FIFO, held open (never read unless the test reads it), so that
// the tool's open for writing finds a reader.
struct FifoReader {
    int fd;
    explicit FifoReader(const std::string& path)
        : fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~FifoReader() {
        if (fd >= 0) close(fd);
    }
};

// The last value written to `reg` of drive `id`, or -1.
int lastWrite(const ksim::Simulator& sim, uint16_t id, uint16_t reg) {
    int value = -1;
    for (const ksim::RegisterAccess& w : sim.registerWrites(id))
        if (w.reg == reg && !w.value.empty()) value = w.value[0];
    return value;
}

TEST(CtlPaths, AWatchThatFailsBeforeItsLoopLeavesWhatStoodAtItsPaths) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    writeText(dir.file("earlier.csv"), "rows of an earlier watch\n");
    chmod(dir.file("earlier.csv").c_str(), 0600);
    writeText(dir.file("target.csv"), "the link's file\n");
    ASSERT_EQ(symlink("target.csv", dir.file("link.svg").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const FifoReader reader(dir.file("fifo"));
    ASSERT_GE(reader.fd, 0);
    const bool device = makeNullDevice(dir.file("null"));

    struct Paths {
        std::string csv, plot;
    };
    std::vector<Paths> rows = {{"earlier.csv", "link.svg"}, {"new.csv", "new.svg"}};
    rows.push_back({"fifo", device ? "null" : "new.svg"});
    struct Failure {
        const char* what;
        std::vector<std::string> prefix;
        int status;
    };
    const std::vector<Failure> failures = {
        {"no adapter", {"--port", dir.file("no-such-port")}, 3},
        {"drive 13 silent", {"--port", a.port()}, 1},
    };
    const auto before = snapshot(dir.path());
    for (const Paths& p : rows) {
        for (const Failure& f : failures) {
            std::vector<std::string> args = f.prefix;
            for (const std::string& word : {std::string("watch"), std::string("13"),
                                            std::string("--duration"), std::string("1"),
                                            std::string("--csv"), dir.file(p.csv),
                                            std::string("--plot"), dir.file(p.plot)})
                args.push_back(word);
            const Result r = ctltest::runTool(args);
            EXPECT_RUN(r, f.status) << p.csv << ", " << f.what;
            EXPECT_EQ(snapshot(dir.path()), before) << p.csv << " " << p.plot << ", " << f.what;
        }
    }
    char none[1];
    EXPECT_EQ(read(reader.fd, none, 1), 0) << "nothing was written into the FIFO";
    EXPECT_FALSE(a.sim.inUpdateLoop());
}

TEST(CtlPaths, AWatchWithDataReplacesARegularFileAndWritesASpecialOneAsItIs) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    writeText(dir.file("earlier.csv"), "rows of an earlier watch\n");
    chmod(dir.file("earlier.csv").c_str(), 0640);
    writeText(dir.file("target.csv"), "the link's file\n");
    ASSERT_EQ(symlink("target.csv", dir.file("link.csv").c_str()), 0);
    const bool device = makeNullDevice(dir.file("null"));

    Result r = a.run({"watch", "10", "--duration", "0.3", "--csv", dir.file("earlier.csv"),
                      "--plot", dir.file("new.svg")});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(ctltest::readFile(dir.file("earlier.csv")).rfind(kCsvHeader, 0), 0u);
    struct stat info {};
    ASSERT_EQ(stat(dir.file("earlier.csv").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "the replaced file keeps its permissions";
    EXPECT_EQ(ctltest::readFile(dir.file("new.svg")).rfind("<svg ", 0), 0u);

    r = a.run({"watch", "10", "--duration", "0.3", "--csv", dir.file("link.csv"), "--plot",
               dir.file(device ? "null" : "other.svg")});
    EXPECT_RUN(r, 0);
    struct stat link {};
    ASSERT_EQ(lstat(dir.file("link.csv").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays; the file it names is replaced";
    EXPECT_EQ(ctltest::readFile(dir.file("target.csv")).rfind(kCsvHeader, 0), 0u);
    if (device) {
        struct stat node {};
        ASSERT_EQ(lstat(dir.file("null").c_str(), &node), 0);
        EXPECT_TRUE(S_ISCHR(node.st_mode));
        EXPECT_EQ(node.st_rdev, makedev(1, 3));
    }
    // Nothing else was left beside them.
    std::vector<std::string> names;
    for (const auto& entry : snapshot(dir.path())) names.push_back(entry.first);
    std::vector<std::string> expected = {"earlier.csv", "link.csv", "new.svg", "target.csv"};
    expected.push_back(device ? "null" : "other.svg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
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
            EXPECT_TRUE(has(r.err, port + " is not a serial port or SPI device")) << r.err;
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

TEST(CtlPaths, AFifoWithNobodyOnItsOtherEndHoldsACommandOnlyUntilAStop) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int signal;
    };
    const std::vector<Case> cases = {
        {{"restore", "10", fifo}, SIGTERM},
        {{"flash", "10", "--image", fifo}, SIGINT},
        {{"backup", "10", fifo}, SIGTERM},
        {{"watch", "10", "--csv", fifo}, SIGHUP},
        {{"watch", "10", "--plot", fifo}, SIGTERM},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto process = a.start(args);
        ASSERT_TRUE(process->waitUntilCatching(c.signal, std::chrono::seconds(30))) << c.args[0];
        const Clock::time_point signalled = Clock::now();
        process->signal(c.signal);
        const Result r = process->finish(std::chrono::seconds(30));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                                 signalled);
        EXPECT_RUN(r, 128 + c.signal) << c.args[0] << " " << c.args[2];
        EXPECT_LT(took.count(), 1000) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(document(r)["interrupted"], true) << c.args[0];
        struct stat info {};
        ASSERT_EQ(stat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
    EXPECT_EQ(a.sim.requestCount(), 0u) << "the files come before the adapter";
}

TEST(CtlPaths, ACsvReaderThatStopsReadingHoldsTheWatchOnlyUntilAStop) {
    SimAdapter a({10, 11});
    ctltest::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const FifoReader reader(dir.file("fifo"));
    ASSERT_GE(reader.fd, 0);
    auto process = a.start({"--json", "watch", "10", "11", "--csv", dir.file("fifo"), "--mode",
                            "velocity-pid", "--target", "2", "--enable"});
    // Rows reach the FIFO in chunks of 4096, more than it holds: once the first chunk is
    // made (2048 cycles of the two drives), the writer fills the FIFO and waits for room
    // that never comes. The FIFO's fill is looked at until it is full (within its last
    // page, which a write of whole lines may leave part empty).
    ASSERT_TRUE(
        a.sim.waitUntil([&] { return a.sim.updateCount() >= 2100; }, std::chrono::seconds(60)))
        << process->finish(std::chrono::seconds(1)).err;
    const int capacity = fcntl(reader.fd, F_GETPIPE_SZ);
    int queued = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(30);
         Clock::now() < until && queued <= capacity - 4096;
         std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        ioctl(reader.fd, FIONREAD, &queued);
    ASSERT_GT(queued, capacity - 4096) << "the writer filled the FIFO";
    const Clock::time_point signalled = Clock::now();
    process->signal(SIGTERM);
    const Result r = process->finish(std::chrono::seconds(30));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    EXPECT_RUN(r, 143);
    EXPECT_LT(took.count(), 1000);
    EXPECT_EQ(document(r)["disabled"], true);
    EXPECT_FALSE(a.sim.inUpdateLoop());
    for (const uint16_t id : {10, 11}) EXPECT_EQ(lastWrite(a.sim, id, kControlWord), 64) << id;
}

TEST(CtlPaths, AFifoCarriesTheCsvToAnotherProgram) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const FifoReader reader(dir.file("fifo"));
    ASSERT_GE(reader.fd, 0);
    std::string csv;
    std::thread consumer([&] {
        // Until the writer has come and gone (the FIFO shows a hang-up only after that).
        char buffer[65536];
        for (pollfd p{reader.fd, POLLIN, 0}; poll(&p, 1, 60000) == 1;) {
            const ssize_t n = read(reader.fd, buffer, sizeof buffer);
            if (n > 0) csv.append(buffer, static_cast<std::size_t>(n));
            if (n == 0 && (p.revents & POLLHUP)) break;
        }
    });
    const Result r = a.run({"--json", "watch", "10", "--duration", "0.5", "--csv", dir.file("fifo")});
    consumer.join();
    EXPECT_RUN(r, 0);
    EXPECT_EQ(csv.rfind(kCsvHeader, 0), 0u);
    const std::size_t lines = static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n'));
    EXPECT_EQ(lines - 1, document(r)["csv"]["rows"].get<std::size_t>());
    EXPECT_GT(lines, 1u);
}

TEST(CtlPaths, ABackupIsReadOnlyUpToItsBound) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    // A backup that would do, but for the padding that takes it past the bound.
    writeText(dir.file("padded.json"),
              R"({"format": "tornelctl-backup", "version": 1, "registers": {"currentLimit": 1}})" +
                  std::string(70000, ' '));
    for (const std::string& path : {dir.file("padded.json"), std::string("/dev/zero")}) {
        const Result r = a.run({"restore", "10", path});
        EXPECT_RUN(r, 2) << path;
        EXPECT_TRUE(has(r.err, "backup " + path + " is more than 65536 bytes")) << r.err;
    }
    EXPECT_EQ(a.sim.requestCount(), 0u);
}

}  // namespace
