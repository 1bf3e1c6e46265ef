/*
 * Opens a serial port for this process alone and classifies any failure. openPortAlone rejects
 * embedded NULs, files that are not character devices and ports locked elsewhere. probePort runs
 * the same open, maps the errno to a PortState, and on success clears HUPCL before closing.
 */
#include "transport/port_open.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace qorvex {

int openPortAlone(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    // The check runs on the opened descriptor, so the file kind tested is the file actually
    // opened.
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        close(fd);
        errno = ENOTTY;
        return -1;
    }
    // Only a held lock counts: where locks are not supported the open stands, and the
    // exclusive mode still keeps others out.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    return fd;
}

PortProbe probePort(const std::string& path) {
    const int fd = openPortAlone(path);
    if (fd < 0) {
        // Example: a port flocked by another program makes openPortAlone return EBUSY, which maps
        // to InUse.
        const int error = errno;
        switch (error) {
            case EACCES:
            case EPERM: return {PortState::NoAccess, error};
            case EBUSY: return {PortState::InUse, error};
            case ENOTTY:
            case EISDIR: return {PortState::NotADevice, error};
            case ENOENT:
            case ENXIO:
            case ENODEV:
            case ENOTDIR: return {PortState::Missing, error};
            default: return {PortState::Unusable, error};
        }
    }
    termios settings{};
    // The settings are written back only when HUPCL is set, so a port without it is left as it
    // was.
    if (tcgetattr(fd, &settings) == 0 && (settings.c_cflag & HUPCL)) {
        settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(fd, TCSANOW, &settings);
    }
    close(fd);
    return {};
}

}  // namespace qorvex
