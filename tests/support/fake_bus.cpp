/*
 * FakeBus records every transmit in `sent`; when a response is awaited it passes the request to
 * `responder` and copies the answer into rxBuffer for the caller. ScriptedAdapter is such a
 * responder: it answers adapter commands by their first byte and hands generic CAN messages to a
 * callback such as FakeBootloader. FakeKestrix builds a Kestrix over a FakeBus whose responder
 * calls its script.
 */
#include "support/fake_bus.hpp"

#include <algorithm>
#include <cstring>

namespace qtest {

FakeBus::FakeBus(qorvex::BusType_E type, uint64_t id, std::string name)
    : qorvex::Bus(type), id_(id), name_(std::move(name)) {
    std::memset(rxBuffer, 0, sizeof rxBuffer);
}

bool FakeBus::transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                       int responseLength, bool faultVerbose) {
    Bytes request(reinterpret_cast<uint8_t*>(frame), reinterpret_cast<uint8_t*>(frame) + length);
    sent.push_back({request, waitForResponse, timeoutMs, responseLength, faultVerbose});
    if (busType != qorvex::USB) std::memset(frame + length, 0xCC, 4);
    if (!waitForResponse) return manageMsgErrors(true);

    // The buffer and count are cleared first, so a missing answer leaves no bytes from the
    // previous one.
    std::memset(rxBuffer, 0, kRxClearSize);
    bytesReceived = 0;
    std::optional<Bytes> answer = responder ? responder(request) : std::nullopt;
    // An empty answer counts as no answer and goes to manageMsgErrors as a failure; longer answers
    // are cut to kRxBufferSize.
    if (!answer || answer->empty()) return manageMsgErrors(false);
    const size_t n = std::min<size_t>(answer->size(), kRxBufferSize);
    std::memcpy(rxBuffer, answer->data(), n);
    bytesReceived = static_cast<int32_t>(n);
    return manageMsgErrors(true);
}

std::vector<Bytes> FakeBus::framesWithCommand(uint8_t command) const {
    std::vector<Bytes> frames;
    for (const Sent& s : sent) {
        if (!s.frame.empty() && s.frame[0] == command) frames.push_back(s.frame);
    }
    return frames;
}

std::optional<Bytes> ScriptedAdapter::operator()(const Bytes& request) const {
    if (request.empty()) return std::nullopt;
    switch (request[0]) {
        case 9:
            if (!answerReset) return std::nullopt;
            return Bytes{9, 1};
        case 2:
            if (!answerRate) return std::nullopt;
            return Bytes{2, rateStatus, version[0], version[1], version[2], version[3]};
        case 1: return pingAnswer;
        case 4: {
            if (!generic || request.size() < 5) return std::nullopt;
            // Generic request layout: payload length at byte 1, the CAN id low byte first at bytes
            // 3 and 4, and the payload from byte 5; {4, 2, x, 0x0A, 0x00, a, b} goes to id 10 with
            // {a, b}. The length is clipped to the bytes actually present.
            const uint16_t canId = static_cast<uint16_t>(request[3] | (request[4] << 8));
            const size_t n = std::min<size_t>(request[1], request.size() - 5);
            std::optional<Bytes> data =
                generic(canId, Bytes(request.begin() + 5, request.begin() + 5 + n));
            if (!data) return std::nullopt;
            Bytes answer{4, 1};
            answer.insert(answer.end(), data->begin(), data->end());
            return answer;
        }
        default: return Bytes{request[0], 1};
    }
}

FakeKestrix::FakeKestrix(bool verbose, qorvex::KestrixBaudrate_E rate, qorvex::BusType_E type)
    : bus(std::make_shared<FakeBus>(type)) {
    // The responder reaches `script` through `this` on each transmit, so a test can change the
    // script after construction.
    bus->responder = [this](const Bytes& request) { return script(request); };
    kestrix = std::make_unique<qorvex::Kestrix>(rate, verbose, bus);
    // Frames sent by the Kestrix constructor are dropped, so tests see only their own traffic.
    bus->sent.clear();
}

Bytes pingAnswerWith(const std::vector<uint16_t>& ids) {
    Bytes answer(33, 0);
    answer[0] = 1;
    // Byte 0 is 1, then up to 16 ids follow as two bytes each, low byte first; unused pairs stay
    // zero and ids past the sixteenth are dropped.
    for (size_t k = 0; k < ids.size() && k < 16; ++k) {
        answer[1 + 2 * k] = static_cast<uint8_t>(ids[k] & 0xFF);
        answer[2 + 2 * k] = static_cast<uint8_t>(ids[k] >> 8);
    }
    return answer;
}

}  // namespace qtest
