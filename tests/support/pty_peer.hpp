#pragma once
// A pseudo-terminal for transport tests: the transport under test opens the slave
// path like a real port, and the test plays the device on the master descriptor.

#include <string>
#include <vector>

namespace qtest {

class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Path of the slave side, e.g. /dev/pts/3; hand it to the transport.
    const std::string& slavePath() const { return slavePath_; }
    int masterFd() const { return masterFd_; }
    // A descriptor on the slave kept open by the peer, so the line stays up while
    // transports come and go, and its settings can be read back.
    int slaveFd() const { return slaveFd_; }

    // Writes all of `bytes` to the master side (what the device says).
    void send(const std::vector<unsigned char>& bytes);
    void send(const std::string& bytes);
    // Reads exactly `count` bytes from the master side (what the host wrote), waiting at
    // most `boundMs` for them; returns fewer only when the bound runs out.
    std::vector<unsigned char> take(size_t count, int boundMs = 10000);
    // True when nothing the host wrote is waiting on the master side.
    bool quiet();
    // Closes the master side: the line hangs up as when a device is unplugged.
    void hangUp();

private:
    int masterFd_ = -1;
    int slaveFd_ = -1;
    std::string slavePath_;
};

}  // namespace qtest
