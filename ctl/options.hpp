#pragma once
// tornelctl's command line: global options, one command and its arguments. Parsing only
// checks the form of each argument; what needs the register table or a file (register
// names, values, images, backups) is checked by the command before any adapter is opened.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/driver/tornel.hpp>

namespace tornelctl {

// How the adapter is reached.
enum class Link {
    UsbDiscovery,  // the first free USB adapter, as the library finds it (the default)
    Port,          // --port PATH: that serial port, opened directly
    Serial,        // --serial S: the USB adapter with that serial number
    Uart,          // --uart [PATH]
    Spi,           // --spi [PATH]
};

struct Globals {
    Link link = Link::UsbDiscovery;
    // The port path (Port), serial number (Serial) or device (Uart, Spi; empty: the
    // library's default).
    std::string device;
    qorvex::KestrixBaudrate_E rate = qorvex::BAUD_1M;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool noColor = false;
};

struct ConfigChanges {
    std::optional<uint16_t> canId;
    std::optional<qorvex::KestrixBaudrate_E> canRate;
    std::optional<uint32_t> watchdogMs;
    std::optional<bool> termination;
    std::optional<float> currentLimit;
    std::optional<uint16_t> torqueBandwidth;
    bool any() const {
        return canId || canRate || watchdogMs || termination || currentLimit || torqueBandwidth;
    }
    bool anyCan() const { return canId || canRate || watchdogMs || termination; }
};

struct Options {
    Globals global;
    // The command's name as typed: "list", "get", "test-encoder", ...
    std::string command;

    std::vector<uint16_t> ids;       // drive ids: one for most commands, several for watch/flash
    std::vector<std::string> items;  // get: register names or ids; set: NAME=VALUE
    bool scan = false;               // list --scan
    bool names = false;              // registers --names
    ConfigChanges config;
    std::string clearWhat;                     // clear: "errors" or "warnings"
    bool outputEncoder = false;                // calibrate --output-encoder
    std::string encoder;                       // test-encoder: "main" or "output"
    qorvex::TornelMode_E mode = qorvex::IDLE;  // mode; watch --mode
    bool modeGiven = false;                    // watch --mode was given
    std::string file;                          // backup [FILE], restore FILE, image FILE
    bool dryRun = false;                       // restore, flash

    double durationS = 0;        // watch --duration; 0: until stopped
    std::string csv;             // watch --csv
    std::string plot;            // watch --plot
    std::vector<float> targets;  // watch --target
    bool enable = false;         // watch --enable

    bool all = false;          // flash --all
    std::string image;         // flash --image; empty: the built-in image
    bool wait = false;         // flash --wait
    bool allAdapters = false;  // flash --all-adapters
    bool force = false;        // flash --force: write an image that fails the vector check;
                               // config --force: take a --can-id another drive answers at
};

// What parsing the command line came to: either options to run, or text to print and
// the status to end with (help, version, usage errors).
struct Parsed {
    bool run = false;
    Options options;
    int status = 0;
    std::string out;  // for standard output (help, version)
    std::string err;  // for standard error (usage errors)
};

Parsed parseCommandLine(int argc, const char* const argv[]);

// The library's rate and mode names (kestrix_types.hpp, tornel.hpp) under the names the
// commands use: "1M" and so on, "position-pid" and so on; nullopt for anything else.
std::optional<qorvex::KestrixBaudrate_E> parseRate(const std::string& text);
std::string rateText(qorvex::KestrixBaudrate_E rate);
std::optional<qorvex::TornelMode_E> parseMode(const std::string& text);
std::string modeName(qorvex::TornelMode_E mode);
// The mode names, in value order.
std::vector<std::string> modeNames();
// A drive's CAN id, decimal or 0x-hex, within the library's bounds (1 to 2000); nullopt
// otherwise.
std::optional<uint16_t> parseDriveId(const std::string& text);

}  // namespace tornelctl
