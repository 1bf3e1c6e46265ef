/*
 * Implements SimHost, a thin pty client: the constructor opens the path non-blocking and switches
 * it to raw mode, send and receive loop over write and read using poll to wait, and exchange
 * chains the two. withCrc appends the CRC trailer, and parseSimReport turns the simulator's report
 * text into an adapter map and per-drive key=value maps.
 */
#include "support/plain_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qtest {

SimHost::SimHost(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    termios tio{};
    // Raw mode is applied only when tcgetattr succeeds; otherwise the descriptor keeps its current
    // settings.
    if (::tcgetattr(fd_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
}

SimHost::~SimHost() {
    if (fd_ >= 0) ::close(fd_);
}

bool SimHost::send(const ksim::Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // On the non-blocking descriptor EAGAIN means no room yet, so it waits up to 100 ms
            // for POLLOUT and retries.
            if (errno == EAGAIN || errno == EINTR) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            lastErrno_ = errno;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

ksim::Bytes SimHost::receive(size_t count, std::chrono::milliseconds bound) {
    ksim::Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // When the deadline passes, the bytes gathered so far are returned; a poll timeout only
        // loops back to this check.
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        uint8_t buf[1024];
        // Asks for no more than is still missing, so extra bytes stay in the pty for the next
        // call.
        ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
        lastRead_ = long(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            lastErrno_ = errno;
            break;
        }
        if (n == 0) break;  // hung up
        if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
}

ksim::Bytes SimHost::exchange(const ksim::Bytes& request, size_t count,
                              std::chrono::milliseconds bound) {
    if (!send(request)) return {};
    return receive(count, bound);
}

bool SimHost::silentFor(std::chrono::milliseconds window) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(window.count())) == 0;
}

ksim::Bytes withCrc(ksim::Bytes frame) {
    uint32_t c = ksim::crc32Mpeg2(frame.data(), frame.size());
    // Least significant byte first: CRC 0x11223344 appends 44 33 22 11.
    for (int i = 0; i < 4; ++i) frame.push_back(uint8_t(c >> (8 * i)));
    return frame;
}

SimReport parseSimReport(const std::string& text) {
    SimReport r;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, word;
        words >> kind;
        std::map<std::string, std::string> kv;
        while (words >> word) {
            auto eq = word.find('=');
            // Words without '=' are ignored, and a repeated key keeps its last value.
            if (eq != std::string::npos) kv[word.substr(0, eq)] = word.substr(eq + 1);
        }
        if (kind == "adapter")
            r.adapter = kv;
        else if (kind == "drive" && kv.count("id"))
            r.drives[unsigned(std::stoul(kv["id"]))] = kv;
    }
    return r;
}

std::optional<SimReport> readSimReport(const std::string& path) {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return parseSimReport(ss.str());
}

}  // namespace qtest
