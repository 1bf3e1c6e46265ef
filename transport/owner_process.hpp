#pragma once
// Tells whether an object is used in the process that made it. A child made by fork()
// inherits copies of the library's objects, but what they stand for stays the
// parent's: the descriptor shares the parent's open port (its settings, its lock, its
// exclusive mode), and the update loop's threads did not follow into the child. A
// destructor that would change the line or join a thread asks first, so a child that
// exits leaves the parent's adapter as it was.

#include <sys/types.h>

namespace qorvex {

class OwnerProcess {
public:
    // Records the calling process.
    OwnerProcess();

    // True in a process other than the one that made the object: a child of fork().
    bool inherited() const;

private:
    pid_t pid_;
};

}  // namespace qorvex
