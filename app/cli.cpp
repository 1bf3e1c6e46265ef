#include "app/cli.hpp"

#include <cctype>
#include <cstring>

namespace tolvane {
namespace {

// The command line's ceiling: any 11-bit CAN id, no lower bound.
constexpr int32_t kMaxId = qorvex::kHighestCanId;

bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The id as atoi reads it (blanks, a sign, the leading digits; no digits give 0), or
// false when that number is negative or above kMaxId. atoi would wrap an overflowing
// number or a negative one onto another drive's id, so the digits are read here with
// a ceiling instead.
bool readId(const char* text, int32_t& id) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > kMaxId) return false;
    }
    if (negative && value != 0) return false;
    id = static_cast<int32_t>(value);
    return true;
}

}  // namespace

qorvex::KestrixBaudrate_E determineBaudrate(const char* text) {
    return qorvex::baudrateFromName(text).value_or(static_cast<qorvex::KestrixBaudrate_E>(0));
}

CommandLine parseCommandLine(int argc, const char* const argv[]) {
    CommandLine wrong;
    const int count = argc - 1;
    if (count < 1) return wrong;

    if (equals(argv[1], "--help")) return {Mode::Help, 0, qorvex::BAUD_1M};

    if (equals(argv[1], "--all") && count == 3 && equals(argv[2], "--baud")) {
        const auto baud = determineBaudrate(argv[3]);
        if (baud == 0) return wrong;
        return {Mode::All, 0, baud};
    }

    if (!equals(argv[1], "--id") || (count != 4 && count != 5)) return wrong;
    int32_t id = 0;
    if (!readId(argv[2], id)) return wrong;

    if (count == 5) {
        if (!equals(argv[5], "--wait")) return wrong;
        return {Mode::Wait, id, qorvex::BAUD_1M};
    }
    // Like --all: a misspelt option or an unknown rate is a mistake to report, not a
    // rate of 0 to hand to the adapter.
    const auto baud = determineBaudrate(argv[4]);
    if (!equals(argv[3], "--baud") || baud == 0) return wrong;
    return {Mode::Single, id, baud};
}

void printUsage(std::ostream& out) {
    out << "usage: ./Tolvane [--id <id> --baud <baud> [--wait]] [--all --baud <baud>] [--help]"
        << std::endl;
    out << "[--id <id> --baud <baud> [--wait]] - updates chosen drive, id should be in range 10 - "
           "2047, baud should be 1M/2M/5M/8M, --wait flag is used to download firmware directly "
           "from bootloader level"
        << std::endl;
    out << "[--all --baud <baud>] - updates all drives available on the bus" << std::endl;
    out << "[--help] - displays help message" << std::endl;
}

void printWrongArguments(std::ostream& out) {
    out << "Wrong arguments specified, please see ./Tolvane --help" << std::endl;
}

}  // namespace tolvane
