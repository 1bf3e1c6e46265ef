#pragma once
// The adapter link for fuzzing: every awaited answer is the next piece of the fuzz
// input. Each piece is a length byte pair and that many bytes (cut to what the
// request asked for, as the serial transports read no more); a piece with the
// "no answer" mark makes the exchange fail the way a silent adapter does. Like the
// real transports it clears the receive buffer first and counts every exchange with
// manageMsgErrors, so the fatal-error rule runs too.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <qorvex/transport/bus.hpp>

namespace qfuzz {

class FuzzBus : public qorvex::Bus {
public:
    explicit FuzzBus(qorvex::BusType_E type = qorvex::USB) : qorvex::Bus(type) {
        std::memset(rxBuffer, 0, sizeof rxBuffer);
    }

    // Answers come from here once set; before that every request is acknowledged with a
    // well-formed answer, so that an adapter object can be built.
    FuzzedDataProvider* input = nullptr;

    bool transmit(char* frame, int length, bool waitForResponse, int, int responseLength,
                  bool) override {
        // The caller's buffer must hold the frame (and, on UART/SPI, its trailer).
        if (length > 0) lastCommand = static_cast<uint8_t>(frame[0]);
        if (busType != qorvex::USB) std::memset(frame + std::max(length, 0), 0, 4);
        if (!waitForResponse) return manageMsgErrors(true);
        return manageMsgErrors(answer(responseLength));
    }
    uint64_t getId() override { return 0x5eed; }
    std::string getDeviceName() override { return "/dev/fuzz"; }

    // Puts the next answer into the receive buffer; false for "no answer".
    bool answer(int responseLength) {
        std::memset(rxBuffer, 0, kRxClearSize);
        bytesReceived = 0;
        if (input == nullptr) {
            // reset and rate answers: id, status 1, firmware 2.3.0
            const char ok[6] = {static_cast<char>(lastCommand), 1, 'r', 0, 3, 2};
            bytesReceived = std::min(responseLength, 6);
            std::memcpy(rxBuffer, ok, static_cast<size_t>(std::max(bytesReceived, 0)));
            return bytesReceived > 0;
        }
        if (input->remaining_bytes() == 0 || input->ConsumeBool()) return false;
        const int limit = std::clamp(responseLength, 0, kRxBufferSize);
        const int want = input->ConsumeIntegralInRange<int>(0, limit);
        const std::string bytes = input->ConsumeBytesAsString(static_cast<size_t>(want));
        std::memcpy(rxBuffer, bytes.data(), bytes.size());
        bytesReceived = static_cast<int32_t>(bytes.size());
        return bytesReceived > 0;
    }

    // A fresh link for the next input: no answer source, no error run.
    void restart() {
        input = nullptr;
        msgCounter = 0;
        errorCounter = 0;
        std::memset(rxBuffer, 0, sizeof rxBuffer);
        bytesReceived = 0;
    }

    // Fills the receive buffer directly, as the update loop's receiver leaves it.
    void fill(const std::string& bytes, int32_t count) {
        std::memset(rxBuffer, 0, kRxClearSize);
        std::memcpy(rxBuffer, bytes.data(), std::min<size_t>(bytes.size(), kRxBufferSize));
        bytesReceived = count;
    }

private:
    uint8_t lastCommand = 0;
};

}  // namespace qfuzz
