// Adapter answers as sendBusFrame, sendGenericFDCanFrame, configKestrixBaudrate and
// ping see them: a sequence of calls, each answered by the next piece of the input.

#include <cstdint>
#include <memory>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "fuzz/fuzz_adapter.hpp"
#include "fuzz/fuzz_bus.hpp"
#include "fuzz/fuzz_quiet.hpp"

namespace {

qfuzz::FuzzAdapter& adapter(qorvex::BusType_E type) {
    qfuzz::FuzzAdapter& a = qfuzz::persistentAdapter(type, true);
    a.kestrix->baud = qorvex::BAUD_1M;
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qfuzz::silenceStdout();
    for (auto type : {qorvex::USB, qorvex::UART, qorvex::SPI}) adapter(type);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const auto type = input.PickValueInArray({qorvex::USB, qorvex::UART, qorvex::SPI});
    qfuzz::FuzzAdapter& a = adapter(type);
    qorvex::Kestrix& kestrix = *a.kestrix;
    a.bus->input = &input;
    try {
        while (input.remaining_bytes() > 0) {
            switch (input.ConsumeIntegralInRange<int>(0, 3)) {
                case 0: {
                    const auto id = static_cast<qorvex::BusFrameId_t>(input.ConsumeIntegral<uint8_t>());
                    const auto length = input.ConsumeIntegralInRange<uint32_t>(0, 140);
                    const auto responseLength = input.ConsumeIntegralInRange<uint32_t>(0, 2100);
                    std::vector<uint8_t> payload(length > 0 ? length - 1 : 0, 0xA5);
                    kestrix.sendBusFrame(id, 5, payload.empty() ? nullptr : payload.data(),
                                         length, responseLength);
                    break;
                }
                case 1: {
                    const auto length = input.ConsumeIntegralInRange<int32_t>(-1, 70);
                    std::vector<uint8_t> tx(64, 0x5A);
                    // Exactly the 64 bytes a drive answer may fill: anything past is a bug.
                    auto rx = std::make_unique<uint8_t[]>(64);
                    kestrix.sendGenericFDCanFrame(input.ConsumeIntegral<uint16_t>(), length,
                                                  tx.data(), rx.get(),
                                                  input.ConsumeIntegralInRange<int32_t>(0, 600));
                    break;
                }
                case 2: {
                    const auto rate = static_cast<qorvex::KestrixBaudrate_E>(input.ConsumeIntegral<uint8_t>());
                    kestrix.configKestrixBaudrate(rate, input.ConsumeBool());
                    break;
                }
                case 3:
                    kestrix.ping();
                    break;
            }
        }
    } catch (const char*) {
        // The fatal communication error is thrown as text: fine.
    }
    a.bus->input = nullptr;
    return 0;
}
