#pragma once
// A deliberately plain host for simulator tests: opens a pty slave raw and exchanges
// bytes with poll-bounded waits, with none of the library's transport logic in between.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "sim/simulator.hpp"

namespace qtest {

class SimHost {
public:
    explicit SimHost(const std::string& path);  // throws std::system_error
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    int fd() const { return fd_; }
    // Writes all bytes; false (errno in lastErrno) when the write fails.
    bool send(const ksim::Bytes& bytes);
    // Reads until `count` bytes came or `bound` ran out; returns what came.
    ksim::Bytes receive(size_t count,
                        std::chrono::milliseconds bound = std::chrono::milliseconds(2000));
    ksim::Bytes exchange(const ksim::Bytes& request, size_t count,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(2000));
    // True when nothing arrives within `window` (for checks that an answer is absent).
    bool silentFor(std::chrono::milliseconds window);
    int lastErrno() const { return lastErrno_; }
    // Result of the last read: bytes, 0 for end of file, -1 for an error.
    long lastRead() const { return lastRead_; }

private:
    int fd_ = -1;
    int lastErrno_ = 0;
    long lastRead_ = 0;
};

// `frame` followed by its CRC-32/MPEG-2 trailer, least significant byte first.
ksim::Bytes withCrc(ksim::Bytes frame);

// The simulator's report: "adapter k=v ..." and "drive id=N k=v ..." lines.
struct SimReport {
    std::map<std::string, std::string> adapter;
    std::map<unsigned, std::map<std::string, std::string>> drives;
};
SimReport parseSimReport(const std::string& text);
std::optional<SimReport> readSimReport(const std::string& path);

}  // namespace qtest
