// Tolvane: writes the built-in firmware image into Tornel drives through a Kestrix
// adapter on USB.

#include <iostream>

#include "app/cli.hpp"
#include "app/runs.hpp"
#include "app/signals.hpp"
#include <qorvex/transport/stop_request.hpp>

int main(int argc, char* argv[]) {
    // Descriptors 0 to 2 are filled from /dev/null before the adapter's port is opened, so the
    // port cannot become standard output. If that fails, the tool exits with 255.
    if (!tolvane::openClosedStandardDescriptors()) return tolvane::kStatusFailure;
    const tolvane::CommandLine commandLine = tolvane::parseCommandLine(argc, argv);
    switch (commandLine.mode) {
        // Help exits with 255, the same status as wrong arguments.
        case tolvane::Mode::Help: tolvane::printUsage(std::cout); return tolvane::kStatusFailure;
        case tolvane::Mode::WrongArguments:
            tolvane::printWrongArguments(std::cout);
            return tolvane::kStatusFailure;
        default: break;
    }
    // Handlers go in only for a real run. The library gets the same flag, so its searches also end
    // on a stop request.
    tolvane::installStopHandlers();
    qorvex::setStopRequestFlag(&tolvane::stopSignal);
    return tolvane::runFlasher(commandLine, tolvane::toolEnvironment(&tolvane::stopSignal));
}
