#pragma once
// Captures everything written to standard output (std::cout and printf alike) while
// it lives, by pointing descriptor 1 at a temporary file.

#include <string>

namespace qtest {

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What was written so far; stops nothing.
    std::string text();
    // Stops capturing (idempotent) and returns everything written.
    std::string finish();

private:
    int savedFd_ = -1;
    int fileFd_ = -1;
    std::string result_;
    bool done_ = false;
};

}  // namespace qtest
