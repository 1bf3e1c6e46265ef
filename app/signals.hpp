#pragma once
// The process's own set-up before a run: standard descriptors, and the signals that
// stop it. Handlers only record the signal; the runs look at the record between
// exchanges and end in order (the adapter object is destroyed, which puts the port's
// terminal settings back). The same record is the library's stop request
// (transport/stop_request.hpp), so that the adapter search, the programs it runs and
// the drive search end within a second of it too.

#include <csignal>

namespace tolvane {

// 0 until SIGINT, SIGTERM or SIGHUP stops the run, then that signal's number. Written
// only by the signal handler and by ~HangupHold, read by the run on the main thread.
extern volatile std::sig_atomic_t stopSignal;

// Installs the recording handler for SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE:
// a closed output pipe then makes writes fail (the output is dropped) instead of
// killing the tool in the middle of a page. Interrupted system calls are restarted
// where the system allows; the waits that must end at a stop request look at the
// record themselves.
void installStopHandlers();

// While an object of this class lives (around one drive's upload), a hang-up (the
// terminal or ssh session closed) does not stop the run: the drive being written is
// finished, and the hang-up becomes the stop request when the object ends. Ctrl-C and
// SIGTERM still stop at once. Main thread only; objects do not nest.
class HangupHold {
public:
    HangupHold();
    ~HangupHold();
    HangupHold(const HangupHold&) = delete;
    HangupHold& operator=(const HangupHold&) = delete;
};

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that no file
// the tool opens later (the adapter's port above all) becomes its standard output or
// error and receives the log. False when that cannot be done.
bool openClosedStandardDescriptors();

}  // namespace tolvane
