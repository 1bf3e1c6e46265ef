#pragma once
// Opening a port for this process alone, and asking beforehand whether that would work:
// one piece of code for both, so that what a front-end is told before opening is what
// the transport then meets. The cause of a refusal is the system's own (open's errno,
// the file's kind, the lock), never recovered from a message.

#include <string>

namespace qorvex {

// Opens `path` read/write, without controlling terminal, non-blocking and close-on-exec,
// and locks the open file description (flock) as every program on this library locks
// it. Returns the descriptor, or -1 with errno: the open's own (EACCES, ENOENT, ...),
// ENOENT for a path with a NUL byte (the system would open the path only up to it),
// ENOTTY when the path is not a character device (a regular file, a fifo: nothing is
// written into it), EBUSY when another program holds the lock. Where locks are not
// supported the open stands.
int openPortAlone(const std::string& path);

enum class PortState {
    Free,        // it would open
    Missing,     // no such port (ENOENT, ENXIO, ENODEV, ENOTDIR)
    NoAccess,    // permission denied (EACCES, EPERM)
    InUse,       // another program holds it (its lock, or EBUSY from the system)
    NotADevice,  // a regular file, a fifo, a directory
    Unusable,    // any other error of the open
};

struct PortProbe {
    PortState state = PortState::Free;
    int error = 0;  // the errno behind `state`; 0 when Free
};

// Opens `path` as openPortAlone does and closes it again at once, which lets the lock
// go. Nothing is written; HUPCL is cleared first, so that the close does not drop the
// modem lines an adapter would take for a disconnect.
PortProbe probePort(const std::string& path);

}  // namespace qorvex
