#pragma once
// Where tornelctl's output goes. People's output and the JSON document go to the tool's
// own standard output, errors to standard error. The library's lines go to the stream
// its log sink names (pointLibraryLog), never to standard output, which keeps --json
// output a document and nothing else.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

namespace tornelctl {

enum class Paint { Good, Bad, Warn, Heading, Dim };

class Console {
public:
    struct Settings {
        bool json = false;   // one JSON document, no text for people
        bool quiet = false;  // only what was asked for (values, tables), no chatter
        bool color = false;  // terminal colours in people's output
    };

    // Writes to `outFd` and `errFd`; owns neither.
    Console(int outFd, int errFd, Settings settings);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool json() const { return settings_.json; }
    bool quiet() const { return settings_.quiet; }
    // True when people's output goes to a terminal (live displays, progress bars).
    bool terminal() const { return terminal_; }
    // Columns of that terminal; 80 when unknown.
    int width() const;
    // Rows of that terminal; 0 when unknown.
    int height() const;

    // A line of what the command was asked to show (values, tables): shown unless --json.
    void result(const std::string& text);
    // A line saying what was done or how it goes: shown unless --json or --quiet.
    void info(const std::string& text);
    // Text as it is, no line break, flushed: redrawn displays. Dropped under --json.
    void raw(const std::string& text);
    // The one JSON document of the command (text form); written only under --json.
    void document(const std::string& json);
    // "tornelctl: <text>" on standard error, whatever the mode.
    void error(const std::string& text);
    void warning(const std::string& text);

    // `text` in the colour of `paint` when colours are on.
    std::string paint(const std::string& text, Paint paint) const;

    // True once a write to standard output found its reader gone (`watch | head`): the
    // command then ends as if stopped, so a loop still disables its drives on the way out.
    bool outputClosed() const { return outputClosed_.load(); }

private:
    void put(int fd, const std::string& text);

    int outFd_;
    int errFd_;
    Settings settings_;
    bool terminal_;
    // Worker threads (one per adapter while flashing) report through one console.
    std::mutex mutex_;
    std::atomic<bool> outputClosed_{false};
};

// Columns `text` takes on a terminal: escape sequences take none, every other UTF-8
// character one (tornelctl writes no wide characters), control characters none.
std::size_t visibleWidth(const std::string& text);

// `text` cut to at most `columns` columns, for lines that must not wrap. Escape sequences
// are never cut in two; those after the cut are dropped, and when the kept part holds
// one, "\x1b[0m" ends it so that a cut bold or coloured line does not paint what follows.
std::string cutToWidth(const std::string& text, std::size_t columns);

// Colours unless --no-color, NO_COLOR is set (to anything), or `fd` is not a terminal.
bool colorWanted(int fd, bool noColorOption);

// Points the library's log (adapter log, uploader and transport lines) at standard error
// (`verbose`) or at a stream that discards it, so the tool's standard output stays its own.
void pointLibraryLog(bool verbose);

}  // namespace tornelctl
