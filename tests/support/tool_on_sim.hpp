#pragma once
// Runs the real tolvane program, as a user would, against the kestrix-sim program
// through scripts/sim-run (private /dev with the simulator as /dev/ttyACM0), and
// collects what it printed, its exit status and the images the simulated drives got.

#include <map>
#include <string>
#include <vector>

namespace qtest {

// Where the programs are: the test passes QORVEX_SOURCE_DIR and QORVEX_BINARY_DIR.
struct BuildTree {
    std::string sourceDir;
    std::string binaryDir;

    std::string tool() const { return binaryDir + "/app/tolvane"; }
    std::string simulator() const { return binaryDir + "/sim/kestrix-sim"; }
    std::string simRun() const { return sourceDir + "/scripts/sim-run"; }
};

struct ToolRun {
    std::vector<std::string> simArgs;   // kestrix-sim options, each one argument
    std::vector<std::string> toolArgs;  // tolvane's command line
    // Program and arguments that start the tool, given its path and toolArgs after
    // them; empty: the tool is started directly.
    std::vector<std::string> launcher;
    // Once this text has appeared on the tool's output, the tool gets `signal`, as a
    // Ctrl-C reaches it from a terminal. Empty: no signal.
    std::string signalAfter;
    int signal = 0;
    int timeoutSeconds = 300;
    // The signal goes to sim-run's whole process group instead, as a Ctrl-C typed at a
    // terminal reaches every process of the foreground job.
    bool signalGroup = false;
    // Once `signalAfter` has appeared (and the signal, if any, has gone), the reading
    // end of the output is closed, as when the terminal or the next program of a pipe
    // goes away; nothing more is collected.
    bool closeOutput = false;
    // NAME=VALUE entries added to the environment of sim-run and all below it.
    std::vector<std::string> env;
    // The stand-in udevadm and setserial write their notes (QORVEX_FAKE_NOTES) into
    // the output too, so that `signalAfter` can wait for one of them.
    bool notesOnOutput = false;
};

struct ToolResult {
    std::string output;  // the tool's standard output, byte for byte
    int status = -1;     // exit status of sim-run, which is the tool's
    // Each drive's assembled image, by CAN id (empty file: nothing received).
    std::map<int, std::string> images;
    std::string report;  // the simulator's final state, key=value lines
    // Milliseconds from the signal to the last output that came (-1: no signal sent).
    long long msFromSignalToLastOutput = -1;
};

// Empty when sim-run can work here; otherwise why not (no namespaces, not built).
std::string simRunUnavailable(const BuildTree& build);

ToolResult runToolOnSimulator(const BuildTree& build, const ToolRun& run);

// Runs tolvane directly, with the NAME=VALUE entries of `env` added to its
// environment (no simulator).
ToolResult runToolAlone(const BuildTree& build, const std::vector<std::string>& toolArgs,
                        const std::vector<std::string>& env);

}  // namespace qtest
