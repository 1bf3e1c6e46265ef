// The names and rules the front-ends share: rate and mode names both ways (unknown names
// refused), the drive id bounds at their edges, and the verdict on a drive's firmware
// with its remark.

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix_types.hpp>
#include <qorvex/driver/tornel.hpp>

#include "driver/adapter_frames.hpp"

namespace {

using qorvex::KestrixBaudrate_E;

// Each row ties one name to its enumerator, its Mbps and its exact bits per second, and every
// conversion is checked in both directions. For example, "5M" must give BAUD_5M, BAUD_5M must
// print as "5M", and both 5 and 5000000 must map back to BAUD_5M.
TEST(RateNames, EveryRateBothWays) {
    struct Row {
        const char* name;
        KestrixBaudrate_E rate;
        long long mbps;
        unsigned long long bits;
    };
    const Row rows[] = {{"1M", qorvex::BAUD_1M, 1, 1000000},
                        {"2M", qorvex::BAUD_2M, 2, 2000000},
                        {"5M", qorvex::BAUD_5M, 5, 5000000},
                        {"8M", qorvex::BAUD_8M, 8, 8000000}};
    // The counts must match before the loop indexes kBaudrates with the row index. That also makes
    // kBaudrates hold exactly these four rates, in the rows' order.
    ASSERT_EQ(std::size(qorvex::kBaudrates), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        // Any failure inside this iteration is reported with the row's name attached.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(qorvex::kBaudrates[i], row.rate) << "slowest first";
        EXPECT_EQ(qorvex::baudrateFromName(row.name), row.rate);
        EXPECT_EQ(qorvex::baudrateName(row.rate), row.name);
        EXPECT_EQ(qorvex::baudrateFromMbps(row.mbps), row.rate);
        EXPECT_EQ(qorvex::baudrateFromBitsPerSecond(row.bits), row.rate);
    }
}

// Name matching is exact: a different case, surrounding spaces, a trailing newline, a leading zero
// or an extra unit letter are all refused. Numbers must equal one of the four rates exactly. For
// example, 1500000 bits per second lies between 1M and 2M and gives nullopt rather than being
// rounded to either.
TEST(RateNames, AnythingElseIsNoRate) {
    for (const char* text : {"", "1m", "1M ", " 1M", "3M", "10M", "1", "M", "8MB", "1M\n", "01M"})
        EXPECT_EQ(qorvex::baudrateFromName(text), std::nullopt) << '"' << text << '"';
    for (const long long mbps : {0LL, 3LL, 4LL, 10LL, -1LL, 1000000LL})
        EXPECT_EQ(qorvex::baudrateFromMbps(mbps), std::nullopt) << mbps;
    for (const unsigned long long bits : {0ULL, 1ULL, 999999ULL, 1500000ULL, 3000000ULL,
                                          1000000000000ULL})
        EXPECT_EQ(qorvex::baudrateFromBitsPerSecond(bits), std::nullopt) << bits;
    // A value that is no rate still prints as the adapter log prints it.
    EXPECT_EQ(qorvex::baudrateName(static_cast<KestrixBaudrate_E>(3)), "3M");
}

// Mode names are lowercase and hyphenated. The two reserved modes still print a name, but only the
// seven named modes parse back.
TEST(ModeNames, EveryNamedModeBothWaysReservedOnesHaveNone) {
    struct Row {
        const char* name;
        qorvex::TornelMode_E mode;
    };
    const std::vector<Row> rows = {{"idle", qorvex::IDLE},
                                   {"position-pid", qorvex::POSITION_PID},
                                   {"velocity-pid", qorvex::VELOCITY_PID},
                                   {"impedance", qorvex::IMPEDANCE},
                                   {"impedance-alt", qorvex::IMPEDANCE_ALT},
                                   {"position-profile", qorvex::POSITION_PROFILE},
                                   {"velocity-profile", qorvex::VELOCITY_PROFILE}};
    std::vector<std::string> names;
    for (const Row& row : rows) {
        EXPECT_EQ(qorvex::tornelModeFromName(row.name), row.mode) << row.name;
        EXPECT_EQ(qorvex::tornelModeName(row.mode), row.name);
        names.push_back(row.name);
    }
    // Comparing the whole vector checks both the order of tornelModeNames and that it leaves out
    // the reserved modes.
    EXPECT_EQ(qorvex::tornelModeNames(), names);
    EXPECT_EQ(qorvex::tornelModeName(qorvex::RESERVED_5), "mode-5");
    EXPECT_EQ(qorvex::tornelModeName(qorvex::RESERVED_6), "mode-6");
    // "mode-5" is exactly what tornelModeName prints for RESERVED_5, yet parsing it gives nullopt,
    // so the printed names of reserved modes do not round-trip.
    for (const char* text : {"", "IDLE", "Idle", "position_pid", "mode-5", "reserved-5", "idle "})
        EXPECT_EQ(qorvex::tornelModeFromName(text), std::nullopt) << '"' << text << '"';
}

// Drive ids run from 1 to 2000, and assignable ids from 10 to 2000, so 1 to 9 are drive ids that
// configTornelCan does not give. 2001 to 2047 still fit an 11-bit CAN id but are not drive ids.
// 65546 would read as 10 if cut to 16 bits, so refusing it shows the whole value is checked.
TEST(DriveIds, BoundsAtTheirEdges) {
    struct Row {
        long long id;
        bool drive;       // an id a drive can have
        bool assignable;  // an id configTornelCan gives
    };
    const Row rows[] = {{-1, false, false}, {0, false, false},     {1, true, false},
                        {9, true, false},   {10, true, true},      {2000, true, true},
                        {2001, false, false}, {2047, false, false}, {65536 + 10, false, false}};
    for (const Row& row : rows) {
        EXPECT_EQ(qorvex::isDriveId(row.id), row.drive) << row.id;
        EXPECT_EQ(qorvex::isAssignableDriveId(row.id), row.assignable) << row.id;
    }
    // These bounds are checked when the test compiles, not when it runs.
    static_assert(qorvex::kHighestCanId == 0x7FF, "the largest 11-bit CAN id");
    static_assert(qorvex::kHighestDriveId < qorvex::kHighestCanId, "drive ids fit a CAN id");
}

// Takes the parts major first, while makeVersion takes them in the reverse order (tag, revision,
// minor, major). The tag defaults to 'r'.
qorvex::version_ut version(uint8_t major, uint8_t minor, uint8_t revision, char tag = 'r') {
    return qorvex::makeVersion(tag, revision, minor, major);
}

// Against 2.4.0 with tag 'r', versions order by major, then minor, then revision, then tag
// character ('a' < 'r' < 's'). Older firmware is OUTDATED, refused, and told to update. Equal or
// later firmware within 2.4 is COMPATIBLE with an empty remark. A newer minor or major is FUTURE,
// still accepted, with a warning that names only major.minor.
TEST(DriveFirmware, VerdictAndRemarkAgainstTheCompatibleVersion) {
    using F = qorvex::DriveFirmware_E;
    const qorvex::version_ut compatible = version(2, 4, 0);
    const std::string older = "older than 2.4.0: update it";
    const std::string newer = "newer than this library knows (2.4): some features may not work";
    struct Row {
        const char* name;
        qorvex::version_ut drive;
        F kind;
        bool accepted;
        std::string remark;
    };
    const std::vector<Row> rows = {
        {"the same", version(2, 4, 0), F::COMPATIBLE, true, ""},
        {"a later revision", version(2, 4, 9), F::COMPATIBLE, true, ""},
        {"a later tag", version(2, 4, 0, 's'), F::COMPATIBLE, true, ""},
        {"an earlier tag", version(2, 4, 0, 'a'), F::OUTDATED, false, older},
        {"an older minor", version(2, 3, 9), F::OUTDATED, false, older},
        {"an older major", version(1, 9, 0), F::OUTDATED, false, older},
        {"a newer minor", version(2, 5, 0), F::FUTURE, true, newer},
        {"a newer major", version(3, 0, 0), F::FUTURE, true, newer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The plain classifier and the full check must agree on the kind for every row.
        EXPECT_EQ(qorvex::classifyDriveFirmware(row.drive, compatible), row.kind);
        const qorvex::DriveFirmwareCheck check = qorvex::checkDriveFirmware(row.drive, compatible);
        EXPECT_EQ(check.kind, row.kind);
        EXPECT_EQ(check.accepted, row.accepted);
        EXPECT_EQ(check.remark, row.remark);
    }
}

}  // namespace
