// The command line: which run each argument list starts, and the texts of help and
// wrong arguments.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.hpp"
#include "support/capture.hpp"

namespace {

using tolvane::Mode;

// Puts the program name in front as argv[0], so each row lists only the arguments after it; `args`
// is taken by value, so the caller's row stays unchanged.
tolvane::CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "./tolvane");
    return tolvane::parseCommandLine(static_cast<int>(args.size()), args.data());
}

// Turns a mode into text so that EXPECT_STREQ shows readable names when it fails; "?" covers any
// value outside the five listed.
const char* modeName(Mode mode) {
    switch (mode) {
        case Mode::WrongArguments: return "wrong arguments";
        case Mode::Help: return "help";
        case Mode::All: return "all";
        case Mode::Single: return "single";
        case Mode::Wait: return "wait";
    }
    return "?";
}

// Each row gives an argument list, the mode it must start, and the id and rate, which are checked
// only for the modes that carry them. For example, "--id 100x --baud 5M" gives Single with id 100,
// because the id is read from its leading digits, and "abc" reads as 0.
TEST(CommandLine, Forms) {
    struct Row {
        std::vector<const char*> args;
        Mode mode;
        // Compared only when the expected mode is Single or Wait.
        int32_t id;  // Single and Wait
        // The rate enum cast to int, with 1, 2, 5 and 8 for the four accepted names; compared only
        // for All and Single.
        int baud;    // All and Single
    };
    const Row rows[] = {
        {{}, Mode::WrongArguments, 0, 0},
        {{"--help"}, Mode::Help, 0, 0},
        {{"--help", "--id", "5"}, Mode::Help, 0, 0},
        {{"--all", "--baud", "1M"}, Mode::All, 0, 1},
        {{"--all", "--baud", "2M"}, Mode::All, 0, 2},
        {{"--all", "--baud", "5M"}, Mode::All, 0, 5},
        {{"--all", "--baud", "8M"}, Mode::All, 0, 8},
        {{"--all", "--baud", "1M", "extra"}, Mode::WrongArguments, 0, 0},
        {{"--all", "--baud", "3M"}, Mode::WrongArguments, 0, 0},
        {{"--all", "--speed", "1M"}, Mode::WrongArguments, 0, 0},
        {{"--all", "--baud"}, Mode::WrongArguments, 0, 0},
        {{"--all"}, Mode::WrongArguments, 0, 0},
        {{"--id", "2047", "--baud", "8M"}, Mode::Single, 2047, 8},
        {{"--id", "2048", "--baud", "8M"}, Mode::WrongArguments, 0, 0},
        {{"--id", "5", "--baud", "1M"}, Mode::Single, 5, 1},
        {{"--id", "abc", "--baud", "1M"}, Mode::Single, 0, 1},
        {{"--id", "100x", "--baud", "5M"}, Mode::Single, 100, 5},
        {{"--id", "100", "--baud", "1M", "--now"}, Mode::WrongArguments, 0, 0},
        {{"--id", "100", "--wait"}, Mode::WrongArguments, 0, 0},
        {{"--id", "100", "--baud"}, Mode::WrongArguments, 0, 0},
        {{"--id", "100", "--baud", "1M", "--wait"}, Mode::Wait, 100, 1},
        // The wait form does not look at its third and fourth arguments.
        {{"--id", "100", "--speed", "9M", "--wait"}, Mode::Wait, 100, 1},
        {{"--id", "2048", "--baud", "1M", "--wait"}, Mode::WrongArguments, 0, 0},
        {{"--id", "100", "--baud", "1M", "--wait", "x"}, Mode::WrongArguments, 0, 0},
        // The four-argument form checks its option name and rate like --all does.
        {{"--id", "100", "--speed", "1M"}, Mode::WrongArguments, 0, 0},
        {{"--id", "100", "--baud", "3M"}, Mode::WrongArguments, 0, 0},
        {{"--id", "100", "--baud", "1m"}, Mode::WrongArguments, 0, 0},
        {{"--id", "100", "--baud", "1M "}, Mode::WrongArguments, 0, 0},
        {{"--ID", "100", "--baud", "1M"}, Mode::WrongArguments, 0, 0},
        {{"--wait"}, Mode::WrongArguments, 0, 0},
        {{"-h"}, Mode::WrongArguments, 0, 0},
    };
    for (const Row& row : rows) {
        std::string name;
        // Joins the arguments into one string so that a failing row can be identified in the
        // message.
        for (const char* arg : row.args) name += std::string(" ") + arg;
        const tolvane::CommandLine result = parse(row.args);
        EXPECT_STREQ(modeName(result.mode), modeName(row.mode)) << "args:" << name;
        // When the mode is already wrong, the id and rate would only add noise, so the row stops
        // here.
        if (result.mode != row.mode) continue;
        if (row.mode == Mode::Single || row.mode == Mode::Wait) {
            EXPECT_EQ(result.id, row.id) << "args:" << name;
        }
        if (row.mode == Mode::All || row.mode == Mode::Single) {
            EXPECT_EQ(static_cast<int>(result.baud), row.baud) << "args:" << name;
        }
    }
}

// Ids keep the leading-digits reading for 0 to 2047, but a number that would only
// land in that range by wrapping (overflow, or a negative whose low bits name a drive)
// is refused: the command line must name the drive it reaches.
TEST(CommandLine, IdsAreTheirLeadingDigitsAndNeverWrap) {
    // `accepted` false means the whole command line must be refused; `id` is checked only for
    // accepted rows.
    struct Row {
        const char* text;
        bool accepted;
        int32_t id;
    };
    const Row rows[] = {
        {"10", true, 10},
        {"0", true, 0},
        {"2047", true, 2047},
        {"abc", true, 0},
        {"", true, 0},
        {"10abc", true, 10},
        {"+10", true, 10},
        {" 10", true, 10},
        {"-0", true, 0},
        {"-abc", true, 0},
        {"0000000000000000000000010", true, 10},
        {"2048", false, 0},
        {"-3", false, 0},
        {"-65526", false, 0},      // low 16 bits are 10
        {"4294967306", false, 0},  // 2^32 + 10
        {"2147483648", false, 0},  // one past the largest int
        {"-2147483648", false, 0},
        {"18446744073709551626", false, 0},  // 2^64 + 10
        {"99999999999999999999999999999999999999", false, 0},
        {"-99999999999999999999999999999999999999", false, 0},
    };
    for (const Row& row : rows) {
        // Every text is tried in both the four-argument and the --wait form, so both paths must
        // apply the same range rule.
        for (const bool wait : {false, true}) {
            std::vector<const char*> args = {"--id", row.text, "--baud", "1M"};
            if (wait) args.push_back("--wait");
            const tolvane::CommandLine result = parse(args);
            // A refused id gives WrongArguments in either form; an accepted one gives Wait or
            // Single depending on the flag.
            const Mode expected = !row.accepted ? Mode::WrongArguments
                                  : wait        ? Mode::Wait
                                                : Mode::Single;
            EXPECT_STREQ(modeName(result.mode), modeName(expected))
                << "--id \"" << row.text << "\"" << (wait ? " --wait" : "");
            // The id is checked only when the mode came out right, so a failure is reported once.
            if (row.accepted && result.mode == expected) {
                EXPECT_EQ(result.id, row.id) << "--id \"" << row.text << "\"";
            }
        }
    }
}

// Only the exact names 1M, 2M, 5M and 8M map to a rate; anything else, such as lower case, a space
// on either side, "10M", a bare "1" or the empty string, must come back as 0.
TEST(CommandLine, RateNamesAreExactAndCaseSensitive) {
    struct Row {
        const char* text;
        int baud;
    };
    const Row rows[] = {{"1M", 1},  {"2M", 2},  {"5M", 5},  {"8M", 8}, {"1m", 0},
                        {"1M ", 0}, {" 1M", 0}, {"10M", 0}, {"1", 0},  {"", 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(static_cast<int>(tolvane::determineBaudrate(row.text)), row.baud)
            << "\"" << row.text << "\"";
    }
}

TEST(CommandLine, UsageText) {
    // printUsage writes to std::cout, which the capture collects; finish() returns everything
    // written since the capture began.
    qtest::StdoutCapture capture;
    tolvane::printUsage(std::cout);
    // Compared byte for byte, including the final newline, so any change to the wording must be
    // made here as well.
    EXPECT_EQ(capture.finish(),
              "usage: ./Tolvane [--id <id> --baud <baud> [--wait]] [--all --baud <baud>] [--help]\n"
              "[--id <id> --baud <baud> [--wait]] - updates chosen drive, id should be in range "
              "10 - 2047, baud should be 1M/2M/5M/8M, --wait flag is used to download firmware "
              "directly from bootloader level\n"
              "[--all --baud <baud>] - updates all drives available on the bus\n"
              "[--help] - displays help message\n");
}

TEST(CommandLine, WrongArgumentsText) {
    qtest::StdoutCapture capture;
    // Same capture pattern; the one line and its newline must match exactly.
    tolvane::printWrongArguments(std::cout);
    EXPECT_EQ(capture.finish(), "Wrong arguments specified, please see ./Tolvane --help\n");
}

}  // namespace
