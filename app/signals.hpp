#pragma once
// The process's own set-up before a run: standard descriptors, and Ctrl-C and
// termination requests. The handler only records the signal; the runs look at the
// record between exchanges and end in order (the adapter object is destroyed, which
// puts the port's terminal settings back).

#include <csignal>

namespace tolvane {

// 0 until SIGINT or SIGTERM arrives, then that signal's number. Written only by the
// signal handler, read by the run on the main thread.
extern volatile std::sig_atomic_t stopSignal;

// Installs the recording handler for SIGINT and SIGTERM. Interrupted system calls are
// restarted where the system allows, so a stop request never cuts a device-manager
// query short; timed waits still end at once.
void installStopHandlers();

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that no file
// the tool opens later (the adapter's port above all) becomes its standard output or
// error and receives the log. False when that cannot be done.
bool openClosedStandardDescriptors();

}  // namespace tolvane
