#include "ctl/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <streambuf>

#include <qorvex/transport/log_stream.hpp>

namespace tornelctl {

Console::Console(int outFd, int errFd, Settings settings)
    : outFd_(outFd), errFd_(errFd), settings_(settings), terminal_(isatty(outFd) == 1) {}

int Console::width() const {
    winsize size{};
    if (ioctl(outFd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        const int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
}

void Console::result(const std::string& text) {
    if (!settings_.json) put(outFd_, text + "\n");
}

void Console::info(const std::string& text) {
    if (!settings_.json && !settings_.quiet) put(outFd_, text + "\n");
}

void Console::raw(const std::string& text) {
    if (!settings_.json) put(outFd_, text);
}

void Console::document(const std::string& json) {
    if (settings_.json) put(outFd_, json + "\n");
}

void Console::error(const std::string& text) { put(errFd_, "tornelctl: " + text + "\n"); }

void Console::warning(const std::string& text) {
    put(errFd_, "tornelctl: warning: " + text + "\n");
}

std::string Console::paint(const std::string& text, Paint paint) const {
    if (!settings_.color) return text;
    const char* code = "";
    switch (paint) {
        case Paint::Good: code = "\x1b[32m"; break;
        case Paint::Bad: code = "\x1b[1;31m"; break;
        case Paint::Warn: code = "\x1b[33m"; break;
        case Paint::Heading: code = "\x1b[1m"; break;
        case Paint::Dim: code = "\x1b[2m"; break;
    }
    return code + text + "\x1b[0m";
}

void Console::put(int fd, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE && fd == outFd_) outputClosed_.store(true);
        // A closed pipe or a full disk: nothing better to do with the text.
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

bool colorWanted(int fd, bool noColorOption) {
    if (noColorOption) return false;
    if (std::getenv("NO_COLOR") != nullptr) return false;
    return isatty(fd) == 1;
}

namespace {

// Takes every character and keeps none. It holds no state, so the library's threads may
// write through it at once.
class DiscardingBuffer final : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

void pointLibraryLog(bool verbose) {
    // Never destroyed: a library thread may still write while the statics are torn down.
    static DiscardingBuffer* const buffer = new DiscardingBuffer;
    static std::ostream* const discarding = new std::ostream(buffer);
    qorvex::setLogStream(verbose ? &std::cerr : discarding);
}

}  // namespace tornelctl
