// Update-loop answers through manageReceivedFrame: a drive list of the input's length
// and a receive buffer filled with the input, as the loop's receiver leaves it.

#include <cstdint>
#include <memory>
#include <string>

#include <qorvex/driver/kestrix.hpp>

#include "fuzz/fuzz_adapter.hpp"
#include "fuzz/fuzz_bus.hpp"
#include "fuzz/fuzz_quiet.hpp"

namespace {

qfuzz::FuzzAdapter& adapter(qorvex::BusType_E type) {
    qfuzz::FuzzAdapter& a = qfuzz::persistentAdapter(type, false);
    a.kestrix->tornels.clear();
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
    qfuzz::FuzzBus& bus = *a.bus;
    {
        // More drives than one frame carries too: the list may be filled by hand.
        const int drives = input.ConsumeIntegralInRange<int>(0, qorvex::Kestrix::kMaxTornels + 4);
        int callbacks = 0;
        for (int i = 0; i < drives; ++i) {
            kestrix.tornels.emplace_back(static_cast<uint16_t>(10 + i));
            kestrix.tornels.back().setResponseCallback([&callbacks] { ++callbacks; });
        }
        while (input.remaining_bytes() > 0) {
            const auto count =
                input.ConsumeIntegralInRange<int32_t>(-1, qorvex::Bus::kRxBufferSize);
            const std::string bytes = input.ConsumeBytesAsString(
                input.ConsumeIntegralInRange<size_t>(0, qorvex::Bus::kRxBufferSize));
            bus.fill(bytes, count);
            kestrix.manageReceivedFrame();
            for (auto& tornel : kestrix.tornels) (void)tornel.getState();
        }
    }
    kestrix.tornels.clear();
    return 0;
}
