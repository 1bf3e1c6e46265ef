/*
 * Points descriptor 1 at an unlinked temporary file, so output from both std::cout and stdio lands
 * there, and restores the saved descriptor on finish or destruction. Both streams are flushed
 * before each swap and each read. text uses pread from offset 0, which leaves alone the file
 * offset that descriptor 1 shares.
 */
#include "support/capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace qtest {

StdoutCapture::StdoutCapture() {
    std::cout.flush();
    std::fflush(stdout);
    char path[] = "/tmp/qorvex-capture-XXXXXX";
    fileFd_ = mkstemp(path);
    if (fileFd_ < 0) throw std::runtime_error("mkstemp failed");
    // Unlinked at once, so the file lives only while fileFd_ and its dup2 copy stay open.
    unlink(path);
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fileFd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::text() {
    if (done_) return result_;
    std::cout.flush();
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t pos = 0;
    ssize_t n;
    while ((n = pread(fileFd_, buf, sizeof buf, pos)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return out;
}

std::string StdoutCapture::finish() {
    if (done_) return result_;
    result_ = text();
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    close(fileFd_);
    done_ = true;
    return result_;
}

}  // namespace qtest
