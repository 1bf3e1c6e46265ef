#pragma once
// Runs the external programs the USB transport needs (udevadm, setserial) as shell
// command lines, so that a stuck one can neither hang the caller nor outlive a stop
// request: each runs as /bin/sh -c in a process group of its own, with a deadline, and
// the whole group is killed when the deadline passes or a stop is requested
// (stop_request.hpp).

#include <chrono>
#include <string>

namespace qorvex {

// The time any one such program may take. A device-manager query or a port setting
// normally takes milliseconds; a slow device manager (seconds per query) or a program
// started cold from a slow card on a small board stays well inside this, while a stuck
// one costs at most this much per query.
constexpr std::chrono::milliseconds kChildProgramBound{5000};

struct ChildOutcome {
    // True when the program ended by itself within its bound (and, with its output
    // taken, its output reached its end); false when it was killed.
    bool finished = false;
    // Its exit status when it exited, 128 + N when signal N ended it, -1 when unknown.
    int status = -1;
    // Its standard output, when taken; whatever came before it was killed otherwise.
    std::string output;
};

// Runs `command` through /bin/sh -c with standard input from /dev/null and standard
// error shared with the caller. With `takeOutput` its standard output is read into the
// result, otherwise it is shared with the caller too. Ignored signals are reset to
// their defaults for it (a caller that ignores SIGPIPE must not pass that on). Throws
// std::runtime_error("popen() failed!") when the program cannot be started.
ChildOutcome runChildProgram(const std::string& command, bool takeOutput,
                             std::chrono::milliseconds bound = kChildProgramBound);

}  // namespace qorvex
