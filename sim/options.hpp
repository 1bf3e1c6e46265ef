#pragma once
// Command line of the kestrix-sim program, parsed into simulator settings.

#include <string>
#include <vector>

#include "sim/simulator.hpp"

namespace ksim {

struct SimOptions {
    AdapterConfig adapter;
    std::vector<DriveConfig> drives;
    std::vector<Fault> faults;
    Framing framing = Framing::Bare;
    std::string reportPath;  // written when the program ends
    std::string imageDir;    // each drive's assembled image as DIR/drive-<id>.bin
    bool watchStdin = true;  // end at end of standard input
    bool help = false;
};

// Parses the arguments after the program name; false with `error` set when they are
// not understood.
bool parseOptions(const std::vector<std::string>& args, SimOptions& options, std::string& error);
std::string usageText();

}  // namespace ksim
