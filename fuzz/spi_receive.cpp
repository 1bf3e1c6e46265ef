// SPI receive and full-duplex transfer with the CRC check: every byte the host clocks
// in comes from the input, through an injected port; some answers carry a correct
// trailer so that the accepting paths are reached too, and some transfers fail.

#include <linux/spi/spidev.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/spiDevice.hpp>

#include "fuzz/fuzz_quiet.hpp"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

class FuzzPort : public SpiPort {
public:
    FuzzedDataProvider* input = nullptr;
    std::deque<char> answer;  // clocked in first; then input bytes; then idle zeros

    int request(unsigned long code, void* arg) override {
        if (code != SPI_IOC_MESSAGE(1)) return 0;
        auto* t = static_cast<spi_ioc_transfer*>(arg);
        if (input != nullptr && input->remaining_bytes() > 0 &&
            input->ConsumeIntegral<uint8_t>() == 0xEE) {
            errno = EIO;
            return -1;
        }
        char* rx = reinterpret_cast<char*>(static_cast<uintptr_t>(t->rx_buf));
        for (uint32_t i = 0; i < t->len; ++i) {
            if (!answer.empty()) {
                rx[i] = answer.front();
                answer.pop_front();
            } else if (input != nullptr && input->remaining_bytes() > 0) {
                rx[i] = static_cast<char>(input->ConsumeIntegral<uint8_t>());
            } else {
                rx[i] = 0;
            }
        }
        return static_cast<int>(t->len);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    auto port = std::make_shared<FuzzPort>();
    SpiDevice spi("/dev/fuzz-spi", port);
    port->input = &input;
    while (input.remaining_bytes() > 0) {
        const int op = input.ConsumeIntegralInRange<int>(0, 2);
        const int length = input.ConsumeIntegralInRange<int>(-1, SpiDevice::kMaxPayload + 8);
        const int responseLength =
            input.ConsumeIntegralInRange<int>(-1, SpiDevice::kMaxPayload + 8);
        if (input.ConsumeBool()) {
            // A well-formed answer of the asked length: payload, then its trailer.
            const int n = std::clamp(responseLength, 0, SpiDevice::kMaxPayload);
            std::string body = input.ConsumeBytesAsString(static_cast<size_t>(n));
            body.resize(static_cast<size_t>(n) + 4, 1);
            Crc crc;
            crc.addCrcToBuf(body.data(), static_cast<unsigned>(n));
            port->answer.assign(body.begin(), body.end());
        }
        std::string frame(SpiDevice::kMaxPayload + 16, '\x04');
        try {
            switch (op) {
                case 0:
                    spi.receive(input.ConsumeIntegralInRange<int>(0, 1), responseLength, true);
                    break;
                case 1: spi.transfer(frame.data(), length, responseLength); break;
                case 2:
                    spi.transmit(frame.data(), length, true,
                                 input.ConsumeIntegralInRange<int>(0, 1), responseLength, true);
                    break;
            }
        } catch (const char*) {
            // a failed transfer or the fatal-error rule: thrown as text by design
        }
        port->answer.clear();
        const int32_t got = spi.getBytesReceived();
        if (got < 0 || got > qorvex::Bus::kRxBufferSize) __builtin_trap();
    }
    return 0;
}
