#pragma once
// Sends standard output to /dev/null: the library reports every refused answer on a
// line of its own, and writing those lines would take most of the fuzzing time.

#include <fcntl.h>
#include <unistd.h>

namespace qfuzz {

inline void silenceStdout() {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

}  // namespace qfuzz
