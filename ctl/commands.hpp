#pragma once
// tornelctl's commands. Each checks what it can before opening the adapter (so bad input
// sends nothing), then does its work and reports it on the console: lines for people, or
// one JSON document. Each returns the exit status; failures that end a command early are
// thrown as Failure (or as the library's own texts) and reported by runCommand.

#include <atomic>
#include <csignal>

#include "ctl/console.hpp"
#include "ctl/files.hpp"
#include "ctl/options.hpp"

namespace tornelctl {

struct Context {
    const Options& options;
    Console& console;
    // Non-zero, the signal's number, once the user asked to stop (Ctrl-C, SIGTERM, SIGHUP). Set
    // by a signal handler on whichever thread the signal reaches, read by any: atomic.
    // A reader of standard output that went away counts as SIGPIPE (status 141).
    const std::atomic<int>* stop = nullptr;

    const Globals& global() const { return options.global; }
    bool stopRequested() const { return stopSignal() != 0; }
    int stopSignal() const {
        const int signalNumber = stop != nullptr ? stop->load() : 0;
        if (signalNumber == 0 && console.outputClosed()) return SIGPIPE;
        return signalNumber;
    }
    // stopSignal for the waits on files (files.hpp); valid while this context lives.
    StopCheck stopCheck() const {
        return [this] { return stopSignal(); };
    }
};

// Thrown when a stop request ends a command between two steps.
struct Interrupted {
    int signalNumber;
};
// Throws Interrupted when a stop was asked for.
void checkStop(const Context& context);

// Runs the command `options` names and returns the exit status, reporting a failure
// (on standard error, and as the document under --json) on the way.
int runCommand(const Options& options, Console& console, const std::atomic<int>* stop);

int listCommand(Context& context);
int infoCommand(Context& context);
int getCommand(Context& context);
int setCommand(Context& context);
int configCommand(Context& context);
// save, blink, reset, clear, zero, calibrate, test-encoder, mode, enable, disable.
int actionCommand(Context& context);
int registersCommand(Context& context);
int backupCommand(Context& context);
int restoreCommand(Context& context);
int watchCommand(Context& context);
int flashCommand(Context& context);
int imageCommand(Context& context);

}  // namespace tornelctl
