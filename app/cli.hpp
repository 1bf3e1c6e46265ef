#pragma once
// The command line of the flasher: which of its runs to start, for which drive and at
// which CAN data rate. Parsing prints nothing and ends nothing; main reports.

#include <cstdint>
#include <ostream>

#include <qorvex/driver/kestrix_types.hpp>

namespace tolvane {

enum class Mode {
    WrongArguments,  // print the wrong-arguments message, status 255
    Help,            // print the usage text, status 255
    All,             // update every drive found at `baud`
    Single,          // restart drive `id` into its bootloader at `baud` and update it
    Wait,            // update drive `id`, already in its bootloader, until it answers
};

struct CommandLine {
    Mode mode = Mode::WrongArguments;
    int32_t id = 0;
    // Only meaningful for All and Single; the wait run always uses 1 Mbps.
    qorvex::KestrixBaudrate_E baud = qorvex::BAUD_1M;
};

// "1M", "2M", "5M" or "8M" exactly; anything else gives 0 (no valid rate).
qorvex::KestrixBaudrate_E determineBaudrate(const char* text);

// Reads argv[1..argc-1]. An id is read as atoi reads it ("abc" is 0, "10abc" is 10), but
// must lie in 0 to 2047 without wrapping: a negative id, or one whose digits go past
// 2047, is a wrong argument.
CommandLine parseCommandLine(int argc, const char* const argv[]);

void printUsage(std::ostream& out);
void printWrongArguments(std::ostream& out);

}  // namespace tolvane
