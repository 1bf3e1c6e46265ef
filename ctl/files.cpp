#include "ctl/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "ctl/commands.hpp"
#include "ctl/status.hpp"

namespace tornelctl {
namespace {

// How long one wait for a FIFO's other end lasts before the stop request is looked at.
constexpr int kWaitSliceMs = 100;

int stopSignal(const StopCheck& stopped) { return stopped ? stopped() : 0; }

void throwIfStopped(const StopCheck& stopped) {
    if (const int signalNumber = stopSignal(stopped)) throw Interrupted{signalNumber};
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A name for the new file beside `target`, in the same directory (so that it can be
// renamed into place) and hidden while it is written.
std::string besideName(const std::string& target) {
    std::random_device random;
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx",
                  (static_cast<unsigned long long>(random()) << 16 ^ random()) & 0xFFFFFFFFFFFFull);
    // Cut so that the name stays within a directory entry's 255 bytes.
    return (slash == std::string::npos ? "./" : dir) + "." + base.substr(0, 200) + suffix;
}

}  // namespace

FileBytes readUpTo(const std::string& path, std::size_t limit, const std::string& what,
                   const StopCheck& stopped) {
    auto failure = [&](int error) {
        return usageError("cannot read " + what + " " + path + ": " + std::strerror(error));
    };
    // Without O_NONBLOCK, opening a FIFO waits for a writer and no signal ends the wait.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) throw failure(errno);
    struct stat info {};
    if (fstat(file.fd, &info) != 0) throw failure(errno);
    if (S_ISDIR(info.st_mode)) throw failure(EISDIR);

    FileBytes result;
    result.regular = S_ISREG(info.st_mode);
    result.size = static_cast<long long>(info.st_size);
    char buffer[65536];
    while (result.bytes.size() <= limit) {
        // A FIFO nobody has opened for writing yet reads as ended; poll tells it apart
        // (it shows the end only once a writer came and went).
        pollfd ready{file.fd, POLLIN, 0};
        const int events = ::poll(&ready, 1, kWaitSliceMs);
        if (events <= 0) {
            if (events < 0 && errno != EINTR) throw failure(errno);
            throwIfStopped(stopped);
            continue;
        }
        const std::size_t room = limit + 1 - result.bytes.size();
        const ssize_t n = ::read(file.fd, buffer, std::min(sizeof buffer, room));
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno != EINTR && errno != EAGAIN) throw failure(errno);
        throwIfStopped(stopped);
    }
    result.overLimit = result.bytes.size() > limit;
    return result;
}

bool writeFully(int fd, const char* data, std::size_t size, const StopCheck& stopped,
                std::string* error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The other end of a FIFO or a terminal takes nothing for now.
            if (stopSignal(stopped) != 0) {
                if (error) *error = "interrupted";
                return false;
            }
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, kWaitSliceMs);
            continue;
        }
        if (error) *error = n < 0 ? std::strerror(errno) : "nothing was written";
        return false;
    }
    return true;
}

OutputFile::OutputFile(const std::string& path, const std::string& what, const StopCheck& stopped)
    : path_(path), stopped_(stopped) {
    auto failure = [&](const std::string& why) {
        return usageError("cannot write the " + what + " " + path + ": " + why);
    };
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) throw failure(std::strerror(errno));
    if (!exists) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0)
            throw failure("it is a symbolic link to nothing; give the file it should name");
        target_ = path;
    } else if (S_ISDIR(info.st_mode)) {
        throw failure(std::strerror(EISDIR));
    } else if (!S_ISREG(info.st_mode)) {
        // A device, a FIFO, a socket: written as it is. A FIFO nobody reads yet refuses
        // a non-blocking open; it is tried again until a reader comes or a stop request.
        for (;;) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd_ >= 0) return;
            const int error = errno;
            if (error != EINTR && !(error == ENXIO && S_ISFIFO(info.st_mode)))
                throw failure(std::strerror(error));
            throwIfStopped(stopped);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else {
        // A regular file stays as it is until the new one takes its place, but one we
        // could not write to now is refused now, as writing it in place would be.
        if (::access(path.c_str(), W_OK) != 0) throw failure(std::strerror(errno));
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) throw failure(std::strerror(errno));
        target_ = resolved;
        std::free(resolved);
    }
    for (int attempt = 0;; ++attempt) {
        temp_ = besideName(target_);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ >= 0) break;
        const int error = errno;
        temp_.clear();
        if (error != EEXIST || attempt >= 100) throw failure(std::strerror(error));
    }
    // The file that is replaced keeps its permissions.
    if (exists) ::fchmod(fd_, info.st_mode & 07777);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::write(const std::string& text, std::string* error) {
    return writeFully(fd_, text.data(), text.size(), stopped_, error);
}

bool OutputFile::commit(std::string* error) {
    if (temp_.empty()) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return true;
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    std::string why;
    struct stat now {};
    if (closed != 0) {
        why = std::strerror(errno);
    } else if (::lstat(target_.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
        // Something else took the path meanwhile: it is not replaced.
        why = target_ + " is no longer a regular file";
    } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        why = std::strerror(errno);
    } else {
        temp_.clear();
        return true;
    }
    if (error) *error = why;
    discard();
    return false;
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace tornelctl
