#pragma once
// Exit statuses of tornelctl and the error that carries one up to where it is reported.

#include <stdexcept>
#include <string>

namespace tornelctl {

constexpr int kDone = 0;
// An operation failed: a drive did not answer, a write was refused, an update failed.
constexpr int kFailed = 1;
// The command line, or a file it names, is unusable; nothing was sent.
constexpr int kUsage = 2;
// No adapter was found, or it is in use; nothing was sent.
constexpr int kNoAdapter = 3;
// Ended by signal N: 128 + N (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).
constexpr int interruptedStatus(int signalNumber) { return 128 + signalNumber; }

// A failure that ends the command: its message (without the program name) and the
// exit status it maps to.
class Failure : public std::runtime_error {
public:
    Failure(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

inline Failure usageError(const std::string& message) { return Failure(kUsage, message); }
inline Failure operationFailed(const std::string& message) { return Failure(kFailed, message); }

}  // namespace tornelctl
