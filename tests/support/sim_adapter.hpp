#pragma once
// An adapter object talking to the device simulator over a pty, for the drive-list,
// drive-command and diagnostic tests: what the host printed is captured, and what
// reached each drive is read back from the simulator.

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"

namespace qtest {

// "[KESTRIX] " + text + mark + "\n": one adapter log line as printed in verbose mode.
std::string okLine(const std::string& text);
std::string failLine(const std::string& text);
std::string plainLine(const std::string& text);

// Wraps the real pty transport and widens short answer timeouts, so that a loaded
// test machine cannot make the simulator miss the 2 ms the drive-add command allows
// (answers on the pty are not that prompt under load). The timeout each request asked
// for is recorded, so the tests still check what the driver requests.
class StretchedBus : public qorvex::Bus {
public:
    struct Request {
        uint8_t command;
        int timeoutMs;
    };

    StretchedBus(std::shared_ptr<qorvex::Bus> inner, int minTimeoutMs);

    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override;
    bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    uint64_t getId() override { return inner_->getId(); }
    std::string getDeviceName() override { return inner_->getDeviceName(); }
    void flushReceiveBuffer() override { inner_->flushReceiveBuffer(); }

    std::vector<Request> requests() const;

private:
    // The driver reads answers from this object's buffer: copy the inner one over.
    void takeAnswer();

    std::shared_ptr<qorvex::Bus> inner_;
    int minTimeoutMs_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

class DrivesSim {
public:
    // Starts the simulator and its pty link, then an adapter object on it at 1 Mbps.
    explicit DrivesSim(bool verbose = true);
    ~DrivesSim();
    DrivesSim(const DrivesSim&) = delete;
    DrivesSim& operator=(const DrivesSim&) = delete;

    // Puts a drive at 1 Mbps on the simulated bus.
    void addDrive(uint16_t canId, ksim::Version version = ksim::makeVersion(2, 4, 0));
    // Puts the drive on the simulated bus and on the adapter's drive list.
    void listDrive(uint16_t canId);

    // Flips the adapter object into or out of update mode without a loop running: the
    // register-path refusals are all that the tests look at.
    void forceUpdateMode(bool on);

    // Register writes that reached `canId` since the last call (or since start).
    std::vector<ksim::RegisterAccess> takeWrites(uint16_t canId);
    // Generic frames the adapter received since the last call.
    uint64_t takeGenericCount();

    ksim::Simulator sim;
    ksim::PtyLink link;
    std::shared_ptr<StretchedBus> bus;
    std::unique_ptr<qorvex::Kestrix> kestrix;

private:
    std::map<uint16_t, std::size_t> writesSeen_;
    uint64_t genericSeen_ = 0;
};

}  // namespace qtest
