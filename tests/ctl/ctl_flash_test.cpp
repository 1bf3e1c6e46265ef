// flash, end to end against the simulated adapter: the pages each drive received are the
// image's (raw, HEX or ELF), each drive is found running again with its new version,
// failures are told per drive with status 1 and with the command that finishes the drives
// left in their bootloader, bad image files (and without --force, images that are no
// drive firmware) and missing drives are refused before anything is written, and a dry
// run writes nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/ctl_sim.hpp"
#include "support/firmware_files.hpp"
#include "upload/tornel_bin.hpp"
#include <qorvex/upload/uploader.hpp>

namespace {

using ctltest::document;
using ctltest::has;
using ctltest::Result;
using ctltest::SimAdapter;
using nlohmann::json;

// The image as the drive receives it: whole pages, the last filled with zeros.
ksim::Bytes paged(ksim::Bytes image) {
    image.resize((image.size() + 2047) / 2048 * 2048, 0);
    return image;
}

ksim::Bytes pattern(std::size_t size) {
    ksim::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

ksim::Bytes toBytes(const std::string& text) { return ksim::Bytes(text.begin(), text.end()); }

// The pattern under a vector table the drive would boot from.
ksim::Bytes firmware(std::size_t size) {
    ksim::Bytes bytes = pattern(size);
    const ksim::Bytes table = fwfiles::vectors(0x20020000, 0x08005101);
    std::copy(table.begin(), table.end(), bytes.begin());
    return bytes;
}

std::string writeImage(const ctltest::TempDir& dir, const std::string& name,
                       const ksim::Bytes& bytes) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

void newVersionAfterUpdate(ksim::DriveConfig& d) {
    d.versionAfterUpdate = ksim::makeVersion(2, 5, 0);
}

TEST(CtlFlash, AnImageFileReachesTheNamedDrivesWhichComeBackWithTheirNewVersion) {
    SimAdapter a({10, 11, 12}, newVersionAfterUpdate);
    ctltest::TempDir dir;
    const ksim::Bytes image = firmware(5000);
    const Result r =
        a.run({"--no-color", "flash", "10", "12", "--image", writeImage(dir, "fw.bin", image)});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(
        has(r.out, "Writing " + dir.file("fw.bin") + " (5000 bytes, 3 pages) into 2 drives.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "10: 2.4.0 \u2192 2.5.0, verified\n")) << r.out;
    EXPECT_TRUE(has(r.out, "12: 2.4.0 \u2192 2.5.0, verified\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Updated and verified: 10 12 (")) << r.out;
    for (const uint16_t id : {10, 12}) {
        EXPECT_EQ(a.sim.image(id), paged(image)) << id;
        EXPECT_TRUE(a.sim.imageVerified(id)) << id;
        EXPECT_EQ(a.sim.driveMode(id), ksim::DriveMode::Application) << id;
    }
    EXPECT_TRUE(a.sim.image(11).empty());
    EXPECT_EQ(a.sim.driveInfo(11).resetRequests, 0u);
}

TEST(CtlFlash, TheBuiltInImageIntoEveryDriveAsJson) {
    SimAdapter a({10, 11}, newVersionAfterUpdate);
    const Result r = a.run({"--json", "flash", "--all"});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["image"],
              json::parse(
                  R"({"source":"built-in","file":null,"format":"raw binary","bytes":87792,"pages":43})"));
    EXPECT_EQ(doc["verified"], json::parse("[10,11]"));
    EXPECT_EQ(doc["failed"], json::parse("[]"));
    EXPECT_EQ(
        doc["adapters"][0]["drives"][1],
        json::parse(R"({"id":11,"before":"2.4.0","after":"2.5.0","updated":true,"verified":true,
                              "pages_written":43,"error":null})"));
    EXPECT_TRUE(doc["elapsed_s"].is_number());
    const ksim::Bytes builtIn(tornel_bin, tornel_bin + tornel_bin_len);
    for (const uint16_t id : {10, 11}) EXPECT_EQ(a.sim.image(id), paged(builtIn)) << id;
}

TEST(CtlFlash, DryRunFindsTheDrivesAndWritesNothing) {
    SimAdapter a({10, 11});
    ctltest::TempDir dir;
    // The largest image that fits the drive's application region is accepted.
    const Result r = a.run(
        {"flash", "--all", "--dry-run", "--image", writeImage(dir, "big.bin", firmware(110592))});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "Would write " + dir.file("big.bin") +
                               " (110592 bytes, 54 pages) to:\n  10 (2.4.0), 11 (2.4.0)\n"))
        << r.out;
    for (const uint16_t id : {10, 11}) {
        EXPECT_EQ(a.sim.driveInfo(id).resetRequests, 0u);
        EXPECT_TRUE(a.sim.image(id).empty());
    }

    // Its document has every field of a run's, with nothing updated and nothing failed.
    const Result j = a.run({"--json", "flash", "--all", "--dry-run"});
    EXPECT_RUN(j, 0);
    const json doc = document(j);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["dry_run"], true);
    EXPECT_EQ(doc["elapsed_s"], 0);
    EXPECT_EQ(doc["verified"], json::array());
    EXPECT_EQ(doc["failed"], json::array());
    EXPECT_FALSE(doc.contains("error"));
    ASSERT_EQ(doc["adapters"].size(), 1u);
    EXPECT_EQ(doc["adapters"][0]["error"], nullptr);
    EXPECT_EQ(doc["adapters"][0]["drives"],
              json::parse(R"([{"id":10,"before":"2.4.0"},{"id":11,"before":"2.4.0"}])"));
    for (const uint16_t id : {10, 11}) EXPECT_TRUE(a.sim.image(id).empty());
}

TEST(CtlFlash, BadImageFilesAreRefusedBeforeAnythingIsSent) {
    SimAdapter a({10});
    ctltest::TempDir dir;
    const std::string unreadable = writeImage(dir, "locked.bin", pattern(10));
    chmod(unreadable.c_str(), 0);
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {writeImage(dir, "empty.bin", {}), "is empty: there is nothing to write"},
        {dir.file("missing.bin"),
         "cannot read image " + dir.file("missing.bin") + ": No such file or directory"},
        {dir.path(), "cannot read image " + dir.path()},
        {writeImage(dir, "big.bin", pattern(110593)),
         "is 110593 bytes; a drive holds at most 110592 bytes of firmware (54 pages of 2048): its bootloader "
         "writes the application from 0x08005000 to 0x08020000"},
        {"/dev/zero", "image /dev/zero is more than 110592 bytes"},
        // Not firmware the drive could start from: the check says why, and how to insist.
        {writeImage(dir, "random.bin", pattern(5000)),
         "image " + dir.file("random.bin") + " does not look like the drive's firmware: the "
         "first word, 0x150E0700, is no stack pointer in RAM (above 0x20000000, at most "
         "0x20020000). The drive would not start from it; --force writes it anyway"},
        // A HEX file linked for the start of flash, over the bootloader.
        {writeImage(dir, "low.hex", toBytes(fwfiles::hexFile(0x08000000, firmware(64)))),
         "image " + dir.file("low.hex") + ": "},
        {writeImage(dir, "cut.hex", toBytes(":10000000")), "image " + dir.file("cut.hex") + ": "},
    };
    for (const Case& c : cases) {
        const Result r = a.run({"flash", "10", "--image", c.file});
        EXPECT_RUN(r, 2);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
    // Root reads any file: the unreadable one is only unreadable for others.
    if (geteuid() != 0) {
        const Result r = a.run({"flash", "10", "--image", unreadable});
        EXPECT_RUN(r, 2);
        EXPECT_TRUE(has(r.err, "Permission denied")) << r.err;
    }
    EXPECT_EQ(a.sim.requestCount(), 0u);
}

TEST(CtlFlash, AMissingDriveStopsTheRunBeforeAnyWrite) {
    SimAdapter a({10, 11});
    const Result r = a.run({"flash", "10", "13", "11"});
    EXPECT_RUN(r, 1);
    EXPECT_TRUE(has(r.err, "drive 13 did not answer at 1M: nothing was written")) << r.err;
    for (const uint16_t id : {10, 11}) {
        EXPECT_EQ(a.sim.driveInfo(id).resetRequests, 0u);
        EXPECT_TRUE(a.sim.image(id).empty());
    }
}

TEST(CtlFlash, AFailedDriveIsToldAndTheOthersAreStillUpdated) {
    SimAdapter a({10, 11, 12}, newVersionAfterUpdate);
    // Drive 11's bootloader refuses the write of its second page.
    a.sim.addFault(*ksim::parseFault("step:write:1@11/corrupt:2/always"));
    const Result r = a.run({"--json", "flash", "--all"});
    EXPECT_RUN(r, 1);
    const json doc = document(r);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["verified"], json::parse("[10,12]"));
    EXPECT_EQ(doc["failed"], json::parse("[11]"));
    const json& failed = doc["adapters"][0]["drives"][1];
    EXPECT_EQ(failed["updated"], false);
    EXPECT_EQ(failed["pages_written"], 1);
    EXPECT_TRUE(has(r.err, "1 of 3 drives were not updated and verified")) << r.err;
    const std::string finish = "tornelctl --port " + a.port() + " flash 11 --wait";
    EXPECT_EQ(doc["in_bootloader"], json::array({{{"ids", {11}}, {"command", finish}}}));
    EXPECT_TRUE(has(r.err, "drive 11 was left in its bootloader; this finishes it: " + finish))
        << r.err;
    EXPECT_TRUE(a.sim.imageVerified(10));
    EXPECT_TRUE(a.sim.imageVerified(12));
    EXPECT_FALSE(a.sim.imageVerified(11));

    // The same for people: which drive, how far it got.
    SimAdapter b({10}, newVersionAfterUpdate);
    b.sim.addFault(*ksim::parseFault("step:write:2@10/corrupt:2/always"));
    const Result people = b.run({"flash", "10"});
    EXPECT_RUN(people, 1);
    EXPECT_TRUE(has(people.out, "10: 2.4.0 -> ?, update failed after 2 of 43 pages\n"))
        << people.out;
}

// The command printed for a drive left in its bootloader is one that finishes it: run as
// it is, it writes the same image into the waiting drive.
TEST(CtlFlash, TheCommandToldForADriveLeftInItsBootloaderFinishesIt) {
    SimAdapter a({10}, newVersionAfterUpdate);
    ctltest::TempDir dir;
    const ksim::Bytes image = pattern(5000);  // not firmware: written with --force
    // A name the shell would split or unquote: the command must quote it.
    const std::string path = writeImage(dir, "my 'fw'.bin", image);
    a.sim.addFault(*ksim::parseFault("step:write:1/corrupt:2"));
    const Result r = a.run({"flash", "10", "--image", path, "--force"});
    EXPECT_RUN(r, 1);
    const std::string lead = "drive 10 was left in its bootloader; this finishes it: ";
    const std::size_t at = r.err.find(lead);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string finish =
        r.err.substr(at + lead.size(), r.err.find('\n', at) - at - lead.size());
    EXPECT_EQ(finish.rfind("tornelctl --port " + a.port() + " flash 10 --wait --image ", 0), 0u)
        << finish;
    EXPECT_TRUE(has(finish, " --force")) << finish;
    EXPECT_FALSE(a.sim.imageVerified(10));
    EXPECT_EQ(a.sim.driveMode(10), ksim::DriveMode::Bootloader);

    // Run by the shell as printed, with this build's tornelctl in its place.
    const std::string command = "\"$TORNELCTL\"" + finish.substr(std::string("tornelctl").size());
    ctltest::Process shell({"/bin/sh", "-c", command}, {"TORNELCTL=" + ctltest::toolPath()});
    const Result again = shell.finish();
    EXPECT_RUN(again, 0);
    EXPECT_EQ(a.sim.image(10), paged(image));
    EXPECT_TRUE(a.sim.imageVerified(10));
    EXPECT_FALSE(has(again.err, "bootloader")) << again.err;
}

// ELF and HEX files are written as the binary they describe.
TEST(CtlFlash, ElfAndHexImagesAreWrittenAsTheBinaryTheyHold) {
    SimAdapter a({10, 11}, newVersionAfterUpdate);
    ctltest::TempDir dir;
    const ksim::Bytes binary = firmware(5000);
    const std::string hexText = fwfiles::hexFile(qorvex::Uploader::kStartAddress, binary);
    fwfiles::ElfFile elf;
    // Code, then initialised data stored after it in flash (its address in RAM).
    const uint32_t split = 4096;
    elf.segments.push_back({1, qorvex::Uploader::kStartAddress, qorvex::Uploader::kStartAddress,
                            ksim::Bytes(binary.begin(), binary.begin() + split), 0});
    elf.segments.push_back({1, 0x20000000, qorvex::Uploader::kStartAddress + split,
                            ksim::Bytes(binary.begin() + split, binary.end()), 0x40});
    struct Case {
        uint16_t id;
        std::string file, format;
    };
    const std::vector<Case> cases = {
        {10, writeImage(dir, "fw.hex", toBytes(hexText)), "Intel HEX"},
        {11, writeImage(dir, "fw.elf", elf.build()), "ELF"},
    };
    for (const Case& c : cases) {
        const Result r = a.run({"flash", std::to_string(c.id), "--image", c.file});
        EXPECT_RUN(r, 0);
        EXPECT_TRUE(has(r.out, "Writing " + c.file + " (" + c.format + ", 5000 bytes, 3 pages)"))
            << r.out;
        EXPECT_EQ(a.sim.image(c.id), paged(binary)) << c.format;
        EXPECT_TRUE(a.sim.imageVerified(c.id)) << c.format;
    }
}

TEST(CtlFlash, ADriveNotSeenRunningAgainIsNotVerified) {
    SimAdapter a({10});
    // Discovery never answers again, so the updated drive is never found running.
    a.sim.addFault(*ksim::parseFault("cmd:ping/noanswer/always"));
    const Result r = a.run({"--json", "flash", "10"});
    EXPECT_RUN(r, 1);
    const json d = document(r)["adapters"][0]["drives"][0];
    EXPECT_EQ(d["updated"], true);
    EXPECT_EQ(d["verified"], false);
    EXPECT_EQ(d["error"], "not found running again within 10 s");
}

TEST(CtlFlash, WaitingDrivesAreWrittenWithoutAResetRequest) {
    SimAdapter a({10}, [](ksim::DriveConfig& d) {
        d.startInBootloader = true;
        newVersionAfterUpdate(d);
    });
    const Result r = a.run({"--no-color", "flash", "10", "--wait"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "10: ? \u2192 2.5.0, verified\n")) << r.out;
    EXPECT_EQ(a.sim.driveInfo(10).resetRequests, 0u);
    EXPECT_TRUE(a.sim.imageVerified(10));
}

TEST(CtlFlash, CtrlCOrAHangUpStopsTheUploadAtTheEndOfItsPage) {
    struct Case {
        int signal;
        int status;
    };
    // SIGHUP: the terminal or ssh session was closed.
    for (const Case c : {Case{SIGINT, 130}, Case{SIGHUP, 129}}) {
        SimAdapter a({10, 11});
        std::unique_ptr<ctltest::Process> process = a.start({"--json", "flash", "--all"});
        ASSERT_TRUE(a.sim.waitUntil([&] { return a.sim.driveInfo(10).pagesWritten >= 3; },
                                    std::chrono::seconds(60)));
        process->signal(c.signal);
        const Result r = process->finish();
        EXPECT_RUN(r, c.status);
        const json doc = document(r);
        EXPECT_EQ(doc["interrupted"], true);
        EXPECT_EQ(doc["error"], json({{"status", c.status}, {"message", "interrupted"}}));
        EXPECT_EQ(doc["adapters"][0]["drives"][0]["error"], "interrupted");
        // Stopped at the end of the page being written when the signal came, or the next.
        EXPECT_LT(a.sim.driveInfo(10).pagesWritten, 43u);
        EXPECT_EQ(doc["adapters"][0]["drives"][0]["pages_written"],
                  a.sim.driveInfo(10).pagesWritten);
        EXPECT_EQ(a.sim.driveInfo(11).resetRequests, 0u) << "the next drive is not started";
        // Drive 10 waits in its bootloader, and the document says how to finish it.
        EXPECT_EQ(doc["in_bootloader"],
                  json::array({{{"ids", {10}},
                                {"command", "tornelctl --port " + a.port() + " flash 10 --wait"}}}));
    }
}

// Before its first page is written, an upload can fail at any of its steps: each is told
// as what it is, not as a bootloader that did not answer.
TEST(CtlFlash, AFailureBeforeTheFirstPageIsWrittenSaysWhichStepFailed) {
    struct Case {
        std::string fault, line;
    };
    const std::string failed = "10: 2.4.0 -> ?, update failed after 0 of 43 pages: ";
    const std::vector<Case> cases = {
        {"step:init/noanswer/always",
         "10: its bootloader did not answer (--verbose shows the library's account)"},
        // Past the host's 500 ms wait for it.
        {"step:pageprog/delay:700",
         failed + "its bootloader did not take the page-program command"},
        {"step:data:0:5/noanswer", failed + "page 1 of 43 was not taken: a data frame went unanswered"},
        {"step:write:0/corrupt:0/always",
         failed + "page 1 of 43 was not written: the drive did not confirm its CRC"},
    };
    for (const Case& c : cases) {
        SimAdapter a({10});
        a.sim.addFault(*ksim::parseFault(c.fault));
        Result r = a.run({"flash", "10"});
        EXPECT_RUN(r, 1) << c.fault;
        EXPECT_TRUE(has(r.out, c.line + "\n")) << c.fault << ":\n" << r.out;
    }
    // The same under --json, as the drive's error.
    SimAdapter a({10});
    a.sim.addFault(*ksim::parseFault("step:write:0/corrupt:0/always"));
    const Result r = a.run({"--json", "flash", "10"});
    EXPECT_RUN(r, 1);
    const json doc = document(r);
    EXPECT_EQ(doc["adapters"][0]["drives"][0]["error"],
              "page 1 of 43 was not written: the drive did not confirm its CRC");
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"],
              json({{"status", 1}, {"message", "1 of 1 drive was not updated and verified"}}));
}

// The library's lines (here the uploader's, on a page whose CRC the drive refuses) go to
// standard error with --verbose and nowhere without; standard output holds tornelctl's
// own text, or under --json one document and nothing else.
TEST(CtlFlash, TheLibraryLogGoesToStandardErrorWithVerboseAndNowhereWithout) {
    struct Case {
        std::vector<std::string> options;
        bool logShown;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"--verbose"}, true},
        {{"--json"}, false},
        {{"--json", "--verbose"}, true},
    };
    for (const Case& c : cases) {
        SimAdapter a({10});
        a.sim.addFault(*ksim::parseFault("step:write:0/corrupt:0/always"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"flash", "10"});
        const Result r = a.run(args);
        const std::string label = ::testing::PrintToString(c.options);
        EXPECT_RUN(r, 1) << label;
        EXPECT_EQ(has(r.err, "[KESTRIX] CRC fail!"), c.logShown) << label << ":\n" << r.err;
        EXPECT_FALSE(has(r.out, "[KESTRIX]")) << label << ":\n" << r.out;
        if (std::find(c.options.begin(), c.options.end(), "--json") != c.options.end()) {
            EXPECT_EQ(document(r)["command"], "flash") << label;
        } else {
            EXPECT_TRUE(has(r.out, "10: 2.4.0 -> ?, update failed after 0 of 43 pages")) << r.out;
        }
    }
}

// The library's log is set aside through its sink: the process's descriptor 1 stays the
// standard output it was given, not /dev/null or a copy of standard error.
TEST(CtlFlash, StandardOutputIsLeftAsItWasGiven) {
    for (const bool verbose : {false, true}) {
        SimAdapter a({10});
        // Discovery never answers again: after its upload, tornelctl looks for the drive
        // for 10 s, long enough to look at its descriptors.
        a.sim.addFault(*ksim::parseFault("cmd:ping/noanswer/always"));
        std::vector<std::string> args = {"flash", "10"};
        if (verbose) args.insert(args.begin(), "--verbose");
        std::unique_ptr<ctltest::Process> process = a.start(args);
        ASSERT_TRUE(a.sim.waitUntil([&] { return a.sim.imageVerified(10); },
                                    std::chrono::seconds(60)));
        auto link = [&](int fd) {
            char target[256] = {};
            const std::string path =
                "/proc/" + std::to_string(process->pid()) + "/fd/" + std::to_string(fd);
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
        };
        const std::string out = link(1), err = link(2);
        process->signal(SIGINT);
        const Result r = process->finish();
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(out.rfind("pipe:", 0), 0u) << "verbose " << verbose << ": " << out;
        EXPECT_NE(out, err) << "verbose " << verbose;
    }
}

// A file name that is not UTF-8 (Latin-1 here) is shown in the document with U+FFFD in
// its place; the upload's outcome is the upload's.
TEST(CtlFlash, AnImageWhoseNameIsNotUtf8IsWrittenAndReported) {
    SimAdapter a({10}, newVersionAfterUpdate);
    ctltest::TempDir dir;
    const ksim::Bytes image = firmware(3000);
    const std::string path = writeImage(dir, "fw_\xE9.bin", image);
    Result r = a.run({"flash", "10", "--image", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "Writing " + path + " (3000 bytes, 2 pages)")) << r.out;
    r = a.run({"--json", "flash", "10", "--image", path});
    EXPECT_RUN(r, 0);
    const json doc = document(r);
    EXPECT_EQ(doc["image"]["file"], dir.file("fw_\xEF\xBF\xBD.bin"));
    EXPECT_EQ(doc["verified"], json::parse("[10]"));
    EXPECT_EQ(a.sim.image(10), paged(image));
}

TEST(CtlFlash, AProgressBarThatFitsTheTerminal) {
    SimAdapter a({10}, newVersionAfterUpdate);
    // With the bus's time the upload takes about a second: bars are drawn meanwhile.
    a.sim.setBusTimeModel(true);
    const Result r = a.runOnTerminal({"--no-color", "flash", "10"}, 50);
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(has(r.out, "10 (1/1) [")) << r.out;
    EXPECT_TRUE(has(r.out, "10: 2.4.0 \u2192 2.5.0, verified")) << r.out;
    std::size_t bars = 0;
    for (std::size_t at = r.out.find("10 (1/1) ["); at != std::string::npos;
         at = r.out.find("10 (1/1) [", at + 1)) {
        const std::size_t end = r.out.find_first_of("\r\n", at);
        EXPECT_LE(end - at, 49u) << r.out.substr(at, end - at);
        ++bars;
    }
    EXPECT_GE(bars, 1u);
}

}  // namespace
