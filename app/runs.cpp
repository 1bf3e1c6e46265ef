#include "app/runs.hpp"

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <qorvex/transport/usbDevice.hpp>

#include "app/signals.hpp"
#include "transport/clock.hpp"
#include "upload/tornel_bin.hpp"

namespace tolvane {
namespace {

constexpr std::chrono::milliseconds kPauseAfterDrive{1000};

// Thrown texts whose thrower has already printed them, or has printed a line that
// says the same; repeating them would tell the user twice.
constexpr const char* kPrintedByThrower[] = {
    UsbDevice::kNoDevicesText,
    UsbDevice::kNotFoundText,
    UsbDevice::kInUseText,
    qorvex::Kestrix::kBaudrateSetupFailedText,
};

bool printedByThrower(const char* text) {
    for (const char* printed : kPrintedByThrower) {
        if (std::strcmp(text, printed) == 0) return true;
    }
    return false;
}

bool stopRequested(const volatile std::sig_atomic_t* stop) { return stop && *stop != 0; }

// One drive's upload; a hang-up meanwhile lets it finish, then stops the run.
bool uploadDrive(qorvex::Uploader& uploader, int32_t id, bool wait) {
    const HangupHold hold;
    return uploader.perform(id, wait);
}

RunResult runOnAdapter(const CommandLine& commandLine, const Environment& environment) {
    // The bootloader only talks at 1 Mbps, and a waiting drive has no firmware running
    // that would need another rate.
    const auto rate = commandLine.mode == Mode::Wait ? qorvex::BAUD_1M : commandLine.baud;
    std::unique_ptr<qorvex::Kestrix> kestrix = environment.openAdapter(rate);
    if (stopRequested(environment.stop)) return RunResult::Stopped;

    auto uploader = environment.image ? qorvex::Uploader(kestrix.get(), environment.image,
                                                         environment.imageLength)
                                      : qorvex::Uploader(kestrix.get(), tornel_bin, tornel_bin_len);
    uploader.setStopFlag(environment.stop);

    switch (commandLine.mode) {
        case Mode::Single: return singleRun(uploader, commandLine.id);
        case Mode::Wait: return waitRun(uploader, commandLine.id);
        case Mode::All: {
            const auto* stop = environment.stop;
            auto pause =
                environment.pause ? environment.pause : [stop](std::chrono::milliseconds duration) {
                    sleepUnlessStopped(duration, stop);
                };
            return allRun(*kestrix, uploader, commandLine.baud, pause);
        }
        case Mode::Help:
        case Mode::WrongArguments: break;
    }
    return RunResult::Failure;
}

}  // namespace

RunResult singleRun(qorvex::Uploader& uploader, int32_t id) {
    if (uploadDrive(uploader, id, false)) {
        std::cout << "[KESTRIX] Flashing Complete." << std::endl;
        // A hang-up during the upload ends the run as stopped once the drive is done.
        return uploader.stopRequested() ? RunResult::Stopped : RunResult::Success;
    }
    if (uploader.stopRequested()) return RunResult::Stopped;
    std::cout << "[KESTRIX] Update failed. Please check the connections and try again."
              << std::endl;
    return RunResult::Failure;
}

RunResult waitRun(qorvex::Uploader& uploader, int32_t id) {
    while (!uploadDrive(uploader, id, true)) {
        if (uploader.stopRequested()) return RunResult::Stopped;
        std::cout << "[KESTRIX] Please power-cycle the drive..." << std::endl;
    }
    std::cout << "[KESTRIX] Flashing Complete." << std::endl;
    return uploader.stopRequested() ? RunResult::Stopped : RunResult::Success;
}

RunResult allRun(qorvex::Kestrix& kestrix, qorvex::Uploader& uploader,
                 qorvex::KestrixBaudrate_E rate,
                 const std::function<void(std::chrono::milliseconds)>& pause) {
    const std::vector<uint16_t> ids = kestrix.ping();
    if (uploader.stopRequested()) return RunResult::Stopped;
    if (ids.empty()) {
        std::cout << "[KESTRIX] Update failed. Please check the connections and try again"
                  << std::endl;
        return RunResult::Failure;
    }

    std::vector<bool> outcomes;
    for (const uint16_t id : ids) {
        // The uploader's first message continues this line.
        std::cout << "[KESTRIX] Flashing drive [" << id << "] " << std::flush;
        const bool ok = uploadDrive(uploader, id, false);
        if (!ok && uploader.stopRequested()) return RunResult::Stopped;
        std::cout << "[KESTRIX] Drive [" << id << "] "
                  << (ok ? "updated successfully" : "update failed") << std::endl;
        outcomes.push_back(ok);
        // The upload left the adapter at the bootloader's 1 Mbps; discovery found the
        // other drives at the user's rate.
        kestrix.configKestrixBaudrate(rate, false);
        pause(kPauseAfterDrive);
        if (uploader.stopRequested()) return RunResult::Stopped;
    }

    std::cout << "[KESTRIX] Summary:" << std::endl;
    std::cout << "[KESTRIX] Update successful for drives: ";
    bool anyFailed = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (outcomes[i]) std::cout << "[" << ids[i] << "] ";
        anyFailed = anyFailed || !outcomes[i];
    }
    std::cout << std::endl;
    if (anyFailed) {
        std::cout << "[KESTRIX] Update failed for drives: ";
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!outcomes[i]) std::cout << "[" << ids[i] << "] ";
        }
        std::cout << std::endl;
    }
    return RunResult::Success;
}

int runFlasher(const CommandLine& commandLine, const Environment& environment) {
    RunResult result = RunResult::Failure;
    // Everything built for the run lives inside runOnAdapter, so by the time a handler
    // below runs, the adapter object is gone and the port's settings are restored.
    try {
        result = runOnAdapter(commandLine, environment);
    } catch (const char* text) {
        if (!stopRequested(environment.stop) && !printedByThrower(text)) {
            std::cout << text << std::endl;
        }
        result = stopRequested(environment.stop) ? RunResult::Stopped : RunResult::Failure;
    } catch (const std::exception& error) {
        if (!stopRequested(environment.stop)) std::cout << error.what() << std::endl;
        result = stopRequested(environment.stop) ? RunResult::Stopped : RunResult::Failure;
    }

    switch (result) {
        case RunResult::Success: return kStatusSuccess;
        case RunResult::Failure: return kStatusFailure;
        case RunResult::Stopped: break;
    }
    // The line in progress (a progress bar, say) may be unfinished.
    std::cout << "\n[KESTRIX] Interrupted." << std::endl;
    return stoppedStatus(environment.stop ? static_cast<int>(*environment.stop) : SIGINT);
}

void sleepUnlessStopped(std::chrono::milliseconds duration,
                        const volatile std::sig_atomic_t* stop) {
    // A signal cuts the sleep short; only a stop request ends it early.
    qorvex::pauseUsUnless(std::chrono::duration_cast<std::chrono::microseconds>(duration).count(),
                          [stop] { return stopRequested(stop); });
}

Environment toolEnvironment(const volatile std::sig_atomic_t* stop) {
    Environment environment;
    environment.openAdapter = [](qorvex::KestrixBaudrate_E rate) {
        return std::make_unique<qorvex::Kestrix>(rate, true, qorvex::USB, std::string());
    };
    environment.pause = [stop](std::chrono::milliseconds duration) {
        sleepUnlessStopped(duration, stop);
    };
    environment.stop = stop;
    return environment;
}

}  // namespace tolvane
