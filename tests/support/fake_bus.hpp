#pragma once
// A recording stand-in for the adapter link: every frame handed to transmit() is
// kept byte for byte, and answers come from a responder function chosen by the test.
// Like the real transports it clears the receive buffer before an awaited answer,
// counts every exchange with manageMsgErrors, and on UART/SPI writes a 4-byte
// trailer behind the frame, so a caller buffer without that room shows up under
// the address sanitizer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/bus.hpp>

namespace qtest {

using Bytes = std::vector<uint8_t>;

class FakeBus : public qorvex::Bus {
public:
    struct Sent {
        Bytes frame;
        bool waitForResponse;
        int timeoutMs;
        int responseLength;
        bool faultVerbose;
    };
    // Returns the answer to a request, or nothing for "no answer".
    using Responder = std::function<std::optional<Bytes>(const Bytes& request)>;

    explicit FakeBus(qorvex::BusType_E type = qorvex::USB, uint64_t id = 0x1234abcd,
                     std::string name = "/dev/fakeACM0");

    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override;
    uint64_t getId() override { return id_; }
    std::string getDeviceName() override { return name_; }

    Responder responder;
    std::vector<Sent> sent;
    // Frames sent with a given command byte, in order.
    std::vector<Bytes> framesWithCommand(uint8_t command) const;

private:
    uint64_t id_;
    std::string name_;
};

// The adapter's side of the commands, scripted: reset and rate are acknowledged with
// `version`; discovery answers `pingAnswer`; generic frames go to `generic`, which
// gets the drive's CAN id and the CAN data and returns the drive's answer data.
struct ScriptedAdapter {
    // tag, revision, minor, major
    uint8_t version[4] = {'r', 0, 3, 2};
    bool answerReset = true;
    bool answerRate = true;
    uint8_t rateStatus = 1;
    std::optional<Bytes> pingAnswer;
    std::function<std::optional<Bytes>(uint16_t canId, const Bytes& data)> generic;

    std::optional<Bytes> operator()(const Bytes& request) const;
};

// Discovery answer with the given ids in slots 0.. and zeros after them.
Bytes pingAnswerWith(const std::vector<uint16_t>& ids);

// A Kestrix started on a FakeBus that answers as `script` says; the script may be
// changed afterwards. The start-up frames are cleared from `bus->sent`.
struct FakeKestrix {
    explicit FakeKestrix(bool verbose = false, qorvex::KestrixBaudrate_E rate = qorvex::BAUD_1M,
                         qorvex::BusType_E type = qorvex::USB);
    FakeKestrix(const FakeKestrix&) = delete;
    FakeKestrix& operator=(const FakeKestrix&) = delete;

    ScriptedAdapter script;
    std::shared_ptr<FakeBus> bus;
    std::unique_ptr<qorvex::Kestrix> kestrix;
};

}  // namespace qtest
