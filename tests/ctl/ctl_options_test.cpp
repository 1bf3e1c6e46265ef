// tornelctl's command line: what each form parses to, and every form that is refused with
// status 2 and a message naming what is wrong (before anything could be sent).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/options.hpp"

namespace {

using tornelctl::Link;
using tornelctl::Parsed;

// Puts "tornelctl" in front as argv[0], so parseCommandLine gets the words as a shell would pass
// them; each pointer points into a string of `words`, which lives until the call returns.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "tornelctl");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    return tornelctl::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Every refused form must give run false, status 2, nothing on out and an error that contains the
// case's fragment.
TEST(CtlOptions, RefusedFormsNameTheirFault) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // Each message is only a fragment found anywhere in err, so "--rate" passes for any message
    // that names the option. The id cases mark the ends: 0, 2001 and 2048 are refused, while the
    // last test shows that 1 and 2000 are taken.
    const std::vector<Case> cases = {
        {{}, "A subcommand is required"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"--port", "/dev/pts/9", "bogus"}, "unknown command 'bogus'"},
        {{"list", "extra"}, "extra"},
        {{"--rate", "3M", "list"}, "--rate"},
        {{"--port", "/x", "--serial", "KX1", "list"}, "excludes"},
        {{"get", "10"}, "REG is required"},
        {{"get", "0", "temperature"}, "ID: '0' is not a CAN id"},
        {{"get", "2048", "temperature"}, "ID: '2048' is not a CAN id"},
        {{"get", "2001", "temperature"}, "ID: '2001' is not a CAN id (1 to 2000"},
        {{"info", "ten"}, "ID: 'ten' is not a CAN id"},
        {{"config", "10"}, "say what to change"},
        {{"config", "10", "--can-id", "9"}, "--can-id: '9' is not an id from 10 to 2000"},
        {{"config", "10", "--can-id", "2001"}, "--can-id: '2001'"},
        {{"config", "10", "--watchdog", "65536"}, "--watchdog: '65536'"},
        {{"config", "10", "--current-limit", "-1"}, "--current-limit: '-1'"},
        {{"config", "10", "--current-limit", "nan"}, "--current-limit: 'nan'"},
        {{"config", "10", "--current-limit", "1e39"}, "--current-limit: '1e39'"},
        {{"config", "10", "--termination", "maybe"}, "--termination"},
        {{"config", "10", "--can-rate", "4M"}, "--can-rate"},
        {{"clear", "10", "faults"}, "WHAT"},
        {{"test-encoder", "10", "third"}, "ENCODER"},
        {{"mode", "10", "fast"}, "MODE: 'fast' is not a control mode (idle, position-pid"},
        {{"watch"}, "ID is required"},
        {{"watch", "10", "--mode", "position-pid"}, "add --enable"},
        {{"watch", "10", "--target", "1"}, "--target needs --mode"},
        {{"watch", "10", "--enable"}, "--enable needs --mode"},
        {{"watch", "10", "11", "12", "--mode", "velocity-pid", "--target", "1", "2", "--enable"},
         "one value for every drive, or one for all (3 drives, 2 values)"},
        {{"watch", "10", "--mode", "position-pid", "--target", "x", "--enable"},
         "--target: 'x' is not a number"},
        {{"watch", "10", "--duration", "-1"}, "--duration"},
        {{"flash"}, "give the drives' IDs, or --all"},
        {{"flash", "10", "--all"}, "not both"},
        {{"flash", "--all", "--wait"}, "give their IDs"},
        {{"--port", "/dev/x", "flash", "--all", "--all-adapters"},
         "--all-adapters uses every USB adapter"},
    };
    for (const Case& c : cases) {
        std::string line;
        // The words joined with a trailing space each, so a failing case is printed as the command
        // line it came from.
        for (const std::string& w : c.words) line += w + " ";
        const Parsed p = parse(c.words);
        EXPECT_FALSE(p.run) << line;
        EXPECT_EQ(p.status, 2) << line;
        // Printing err as well shows the whole message whenever the fragment is not in it.
        EXPECT_NE(p.err.find(c.message), std::string::npos) << line << "\n" << p.err;
        // A refusal prints nothing to stdout: the message goes to err only.
        EXPECT_TRUE(p.out.empty()) << line;
    }
}

// Help and version stop the run with status 0, text on out and nothing on err, even after a
// command such as "list --version".
TEST(CtlOptions, HelpAndVersionEndWithZero) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"watch", "--help"}, {"--version"}, {"list", "--version"}}) {
        const Parsed p = parse(words);
        EXPECT_FALSE(p.run);
        EXPECT_EQ(p.status, 0);
        EXPECT_FALSE(p.out.empty());
        EXPECT_TRUE(p.err.empty());
    }
    EXPECT_NE(parse({"--help"}).out.find("flash"), std::string::npos);
    EXPECT_NE(parse({"watch", "--help"}).out.find("--csv"), std::string::npos);
    // The version line must be exactly the program name, a space, the TORNELCTL_VERSION_FOR_TEST
    // value and a newline.
    EXPECT_EQ(parse({"--version"}).out,
              std::string("tornelctl ") + TORNELCTL_VERSION_FOR_TEST + "\n");
}

// Both orders must give the same options: "--json" and the link options count whether they come
// before "list" or after "--scan".
TEST(CtlOptions, GlobalOptionsBeforeOrAfterTheCommand) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--port", "/dev/pts/4", "--rate", "5M", "--json", "list", "--scan"},
             {"list", "--scan", "--json", "--port", "/dev/pts/4", "--rate", "5M"}}) {
        const Parsed p = parse(words);
        ASSERT_TRUE(p.run) << p.err;
        EXPECT_EQ(p.options.command, "list");
        EXPECT_EQ(p.options.global.link, Link::Port);
        EXPECT_EQ(p.options.global.device, "/dev/pts/4");
        // "5M" maps to qorvex::BAUD_5M, just as "2M" maps to BAUD_2M in CommandArguments.
        EXPECT_EQ(p.options.global.rate, qorvex::BAUD_5M);
        EXPECT_TRUE(p.options.global.json);
        EXPECT_TRUE(p.options.scan);
    }
}

// With no link option the link is UsbDiscovery with no device. "--uart" and "--spi" may stand
// alone ("--uart list" leaves the device empty) or take a path ("--uart /dev/ttyS1 list"), so the
// word after them is the device only when it is not the command.
TEST(CtlOptions, LinksAndTheirDevices) {
    struct Case {
        std::vector<std::string> words;
        Link link;
        std::string device;
    };
    const std::vector<Case> cases = {
        {{"list"}, Link::UsbDiscovery, ""},
        {{"--serial", "KX0002", "list"}, Link::Serial, "KX0002"},
        {{"--uart", "list"}, Link::Uart, ""},
        {{"--uart", "/dev/ttyS1", "list"}, Link::Uart, "/dev/ttyS1"},
        {{"list", "--spi"}, Link::Spi, ""},
        {{"--spi", "/dev/spidev1.0", "list"}, Link::Spi, "/dev/spidev1.0"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.words);
        ASSERT_TRUE(p.run) << p.err;
        // The first word names the case, because each case starts with a different word.
        EXPECT_EQ(p.options.global.link, c.link) << c.words.front();
        EXPECT_EQ(p.options.global.device, c.device) << c.words.front();
    }
}

TEST(CtlOptions, CommandArguments) {
    Parsed p =
        parse({"config", "0x0A", "--can-id", "12", "--can-rate", "2M", "--watchdog", "0",
               "--termination", "off", "--current-limit", "2.5", "--torque-bandwidth", "800"});
    ASSERT_TRUE(p.run) << p.err;
    // "0x0A" is read as hex, so the id is 10.
    EXPECT_EQ(p.options.ids, std::vector<uint16_t>{10});
    // Every config field is an optional that is set only when its option is given, so these
    // dereferences rely on each option being present.
    EXPECT_EQ(*p.options.config.canId, 12);
    EXPECT_EQ(*p.options.config.canRate, qorvex::BAUD_2M);
    // A watchdog of 0 is taken, while 65536 is refused in the first test.
    EXPECT_EQ(*p.options.config.watchdogMs, 0u);
    // "--termination off" is stored as false.
    EXPECT_FALSE(*p.options.config.termination);
    EXPECT_FLOAT_EQ(*p.options.config.currentLimit, 2.5f);
    EXPECT_EQ(*p.options.config.torqueBandwidth, 800);
    // A denormal current is a float like any other.
    p = parse({"config", "10", "--current-limit", "1e-40"});
    ASSERT_TRUE(p.run) << p.err;
    // 1e-40 is below the smallest normal float but is taken as is; only out-of-range ("1e39"),
    // negative and nan currents are refused.
    EXPECT_EQ(*p.options.config.currentLimit, 1e-40f);

    // Two ids and two targets: one value for each drive, in order.
    p = parse({"watch", "10", "11", "--mode", "position-pid", "--target", "-1.5", "2", "--enable",
               "--duration", "0.5", "--csv", "a.csv", "--plot", "a.svg"});
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.options.ids, (std::vector<uint16_t>{10, 11}));
    EXPECT_EQ(p.options.mode, qorvex::POSITION_PID);
    EXPECT_EQ(p.options.targets, (std::vector<float>{-1.5f, 2.0f}));
    EXPECT_TRUE(p.options.enable);
    EXPECT_DOUBLE_EQ(p.options.durationS, 0.5);
    EXPECT_EQ(p.options.csv, "a.csv");
    EXPECT_EQ(p.options.plot, "a.svg");

    // "--all-adapters" with "--all" is taken when no "--port" is given; the first test shows it
    // refused after "--port".
    p = parse({"flash", "--all", "--image", "fw.bin", "--dry-run", "--all-adapters"});
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_TRUE(p.options.all && p.options.dryRun && p.options.allAdapters);
    EXPECT_EQ(p.options.image, "fw.bin");

    p = parse({"set", "10", "currentLimit=2", "0x805=1"});
    ASSERT_TRUE(p.run) << p.err;
    // Items for set are kept as the raw strings, in the order given.
    EXPECT_EQ(p.options.items, (std::vector<std::string>{"currentLimit=2", "0x805=1"}));

    // The ends of a drive's id range; --force belongs to config too.
    p = parse({"watch", "1", "2000"});
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.options.ids, (std::vector<uint16_t>{1, 2000}));
    // "--can-id 10" is the lower end of its range, since 9 is refused in the first test.
    p = parse({"config", "2000", "--can-id", "10", "--force"});
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_TRUE(p.options.force);
}

}  // namespace
