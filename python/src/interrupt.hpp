#pragma once
// Ctrl-C during a call that waits on the line without the GIL.
//
// CPython's own SIGINT handler only notes the signal; KeyboardInterrupt is raised when
// the main thread next runs Python code, which it does not do while the library waits
// (up to a 20 s answer, or the device manager's queries when opening). For the time of
// such a call a handler of ours stands in front of CPython's: it raises the library's
// stop request (stop_request.hpp), so every wait ends within its grace (at most
// kStopGraceMs), and passes the signal on to CPython's handler, so that Python raises
// KeyboardInterrupt as usual. Once the call is back, raisePendingSignals() raises it at
// once, instead of returning the interrupted call's result.
//
// Calls on several threads share one installation: the first puts our handler in, the
// last to leave puts CPython's back and clears the request, so that later calls run in
// full. Where Python does not handle SIGINT (ignored, or the default that ends the
// process), nothing is installed.

namespace qorvex_py {

class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// With the GIL held: runs the Python handlers of signals that came (KeyboardInterrupt for
// Ctrl-C) and throws what they raised as pybind11::error_already_set.
void raisePendingSignals();

}  // namespace qorvex_py
