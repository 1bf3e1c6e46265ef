#include "ctl/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <streambuf>

#include <qorvex/transport/log_stream.hpp>

namespace tornelctl {

Console::Console(int outFd, int errFd, Settings settings)
    : outFd_(outFd), errFd_(errFd), settings_(settings), terminal_(isatty(outFd) == 1) {}

namespace {

// The terminal's size on `fd` in the dimension asked for, else the environment's, else
// `otherwise`.
int terminalSize(int fd, unsigned short winsize::*dimension, const char* variable,
                 int otherwise) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.*dimension > 0) return size.*dimension;
    if (const char* text = std::getenv(variable)) {
        const int n = std::atoi(text);
        if (n > 0) return n;
    }
    return otherwise;
}

}  // namespace

int Console::width() const { return terminalSize(outFd_, &winsize::ws_col, "COLUMNS", 80); }

int Console::height() const { return terminalSize(outFd_, &winsize::ws_row, "LINES", 0); }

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

namespace {

constexpr char kEscape = '\x1b';

// Bytes of the escape sequence that starts at text[at] (an ESC). One that the text ends
// inside of runs to the end: its bytes are never shown as characters.
std::size_t escapeLength(const std::string& text, std::size_t at) {
    std::size_t i = at + 1;
    if (i >= text.size()) return 1;
    if (text[i] == '[') {
        // Control sequence: parameter and intermediate bytes, then one final byte. A byte
        // that belongs to none of them ends a malformed sequence before it.
        for (++i; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x40 && c <= 0x7E) return i + 1 - at;
            if (c < 0x20 || c > 0x3F) return i - at;
        }
        return text.size() - at;
    }
    if (text[i] == ']') {
        // Operating system command (a window title): up to BEL or ESC backslash.
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\a') return i + 1 - at;
            if (text[i] == kEscape && i + 1 < text.size() && text[i + 1] == '\\')
                return i + 2 - at;
        }
        return text.size() - at;
    }
    // ESC, any intermediate bytes, one final byte (character sets, keypad modes).
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x2F)
        ++i;
    return std::min(i + 1, text.size()) - at;
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes and columns of the character (not an escape sequence) at text[at].
struct Glyph {
    std::size_t bytes;
    std::size_t columns;
};

Glyph glyphAt(const std::string& text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t end = at + 1;
    while (end < text.size() && continuationByte(text[end])) ++end;
    const bool control = c < 0x20 || c == 0x7F;
    // A stray continuation byte shows nothing of its own either.
    return {end - at, control || continuationByte(text[at]) ? 0u : 1u};
}

}  // namespace

std::size_t visibleWidth(const std::string& text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == kEscape) {
            i += escapeLength(text, i);
            continue;
        }
        const Glyph g = glyphAt(text, i);
        columns += g.columns;
        i += g.bytes;
    }
    return columns;
}

std::string cutToWidth(const std::string& text, std::size_t columns) {
    if (visibleWidth(text) <= columns) return text;
    std::string out;
    bool painted = false;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == kEscape) {
            const std::size_t n = escapeLength(text, i);
            out.append(text, i, n);
            painted = true;
            i += n;
            continue;
        }
        const Glyph g = glyphAt(text, i);
        if (used + g.columns > columns) break;
        out.append(text, i, g.bytes);
        used += g.columns;
        i += g.bytes;
    }
    if (painted) out += "\x1b[0m";
    return out;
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
