#pragma once
// The flasher's three runs (one drive, one drive already in its bootloader, every
// drive on the bus) and the frame around them: building the adapter object, ending in
// order on a thrown failure or on a stop request, and the exit status.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/upload/uploader.hpp>

#include "app/cli.hpp"

namespace tolvane {

constexpr int kStatusSuccess = 0;
constexpr int kStatusFailure = 255;
// A run stopped by signal N ends with 128 + N, as a shell reports it: 130 for Ctrl-C.
constexpr int stoppedStatus(int signalNumber) { return 128 + signalNumber; }

enum class RunResult { Success, Failure, Stopped };

// What a run needs from outside; the tool's own comes from toolEnvironment().
struct Environment {
    // Builds the adapter object at `rate` with its log on. Throws what the adapter
    // object or its transport throws.
    std::function<std::unique_ptr<qorvex::Kestrix>(qorvex::KestrixBaudrate_E)> openAdapter;
    // The pause after each drive of the all-drives run; returns early once `stop` is set.
    std::function<void(std::chrono::milliseconds)> pause;
    // Non-zero, the number of the signal, once the user asked to stop; may be null.
    const volatile std::sig_atomic_t* stop = nullptr;
    // The image to upload; null means the built-in one.
    const unsigned char* image = nullptr;
    uint32_t imageLength = 0;
};

// The tool's environment: USB adapter found by discovery, a real sleep that a stop
// request cuts short, and `stop` as the stop flag.
Environment toolEnvironment(const volatile std::sig_atomic_t* stop);

// Opens the adapter, runs what `commandLine` asks for (All, Single or Wait) and returns
// the exit status. Whatever happens, the adapter object is destroyed before this
// returns and before any failure is reported, so the port's settings are back.
int runFlasher(const CommandLine& commandLine, const Environment& environment);

// The runs themselves, on objects that the caller built. Each drive's upload runs
// under a HangupHold (app/signals.hpp): a hang-up lets it finish, and the run then
// ends as Stopped whatever the drive's outcome.
RunResult singleRun(qorvex::Uploader& uploader, int32_t id);
RunResult waitRun(qorvex::Uploader& uploader, int32_t id);
RunResult allRun(qorvex::Kestrix& kestrix, qorvex::Uploader& uploader,
                 qorvex::KestrixBaudrate_E rate,
                 const std::function<void(std::chrono::milliseconds)>& pause);

// Sleeps for `duration`, returning early once `*stop` is non-zero (null: never).
void sleepUnlessStopped(std::chrono::milliseconds duration, const volatile std::sig_atomic_t* stop);

}  // namespace tolvane
