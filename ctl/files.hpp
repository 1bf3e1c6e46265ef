#pragma once
// The files a command names (a backup, an image, a CSV, a chart), read and written so
// that nothing of the user's is lost and no wait outlasts a stop request:
//
// - A regular file (or a path where nothing is yet) is written into a new file beside
//   it, which takes its place only when the command has something to put there; what
//   stood there before is untouched until then, and is still there when the command
//   fails. A symbolic link stays: the file it points to is the one replaced.
// - A device, a FIFO or another special file is written as it is: never created,
//   truncated, renamed over or removed. A FIFO may be meant (a CSV streamed to another
//   program), so opening one waits for its other end, and every read and write waits
//   for the other end to take or give bytes; each of those waits ends within a tenth
//   of a second of a stop request.
// - Reads are bounded: a file that goes on past its bound (/dev/zero) is not read on.

#include <functional>
#include <string>

namespace tornelctl {

// 0 while the command goes on; once it is to stop, the signal that asks for it (the
// reader of standard output gone counts as SIGPIPE).
using StopCheck = std::function<int()>;

// A file read whole, or as far as its bound.
struct FileBytes {
    std::string bytes;
    bool overLimit = false;  // there was more than the bound; `bytes` holds the bound + 1
    bool regular = false;
    long long size = 0;  // a regular file's size
};

// Reads `path`, at most `limit` + 1 bytes. Throws Failure (usage) "cannot read WHAT PATH:
// why" (a directory among the reasons), or Interrupted when `stopped` says so while a
// FIFO has no writer or gives nothing.
FileBytes readUpTo(const std::string& path, std::size_t limit, const std::string& what,
                   const StopCheck& stopped);

// Writes all `size` bytes to `fd`, which may be non-blocking: while it takes nothing,
// waits for room, up to a stop request. False with the reason in `*error` when a write
// failed or a stop request ended the wait ("interrupted").
bool writeFully(int fd, const char* data, std::size_t size, const StopCheck& stopped,
                std::string* error);

// A file a command writes, by the rules above. Open it before the adapter: a path that
// cannot be written is a usage error then, with nothing sent.
class OutputFile {
public:
    // Throws Failure (usage) "cannot write the WHAT PATH: why", or Interrupted when a stop
    // request comes while a FIFO has no reader.
    OutputFile(const std::string& path, const std::string& what, const StopCheck& stopped);
    // Removes the new file unless it was put in place.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where to write: the new file, or the special file itself.
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Writes all of `text` (writeFully).
    bool write(const std::string& text, std::string* error);
    // Puts the new file in the path's place (a special file is only closed). False with
    // the reason when that failed; the new file is removed then.
    bool commit(std::string* error);
    // Drops what was written: the new file is removed, the path stays as it was.
    void discard();

private:
    std::string path_;
    std::string target_;  // the path to put the new file at: `path_`, or where a link points
    std::string temp_;    // the new file beside `target_`; empty for a special file
    int fd_ = -1;
    StopCheck stopped_;
};

}  // namespace tornelctl
