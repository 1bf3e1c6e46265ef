#pragma once
// Runs a piece of test code in a child process that sees its own /dev, so that code
// which only looks at fixed device paths (/dev/ttyACM0 ... ) can find test ports there.
//
// The child gets a private mount namespace; its /dev is a fresh tmpfs holding null,
// zero, urandom, tty, the pts directory (ptmx through it), the fd/stdin/stdout/stderr
// links, and one symlink per entry of `links` (name inside /dev -> target path, e.g.
// "ttyACM0" -> "/dev/pts/5"). Targets must exist before the call; pty slaves opened by
// the parent stay reachable because /dev/pts is bound into the new /dev.

#include <functional>
#include <map>
#include <string>

namespace qtest {

struct ChildRun {
    // The child's exit code (the body's return value) when it exited normally, else -1.
    int exitCode = -1;
    // Everything the child wrote to standard output.
    std::string out;
    // Set when the namespace could not be made for lack of privilege (no body ran).
    bool skipped = false;
    // Why the run was skipped, or why the set-up failed (then exitCode is -1).
    std::string problem;
    bool timedOut = false;
};

// Runs `body` in a forked child with a private /dev as described above. The parent
// waits at most `boundMs` for it (the child is killed past that). Only `unshare`
// failing with EPERM counts as skipped; any other set-up failure is a problem.
ChildRun runInPrivateDev(const std::map<std::string, std::string>& links,
                         const std::function<int()>& body, int boundMs = 120000);

// Runs `body` in a forked child without any namespace change; for code that must run
// with other credentials or must not disturb the test process.
ChildRun runInChild(const std::function<int()>& body, int boundMs = 120000);

}  // namespace qtest
