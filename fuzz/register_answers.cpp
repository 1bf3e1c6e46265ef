// Drive answers to register reads (and writes) through Register::read/prepare and
// interpret: the registers asked for come from the input, and so does the answer.

#include <cstdint>
#include <cstring>
#include <memory>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/driver/register.hpp>

#include "fuzz/fuzz_bus.hpp"
#include "fuzz/fuzz_quiet.hpp"

namespace {

using qorvex::TornelReg_E;

// Room for the largest register value (a 24-byte field).
struct Value {
    uint8_t bytes[24];
};

TornelReg_E pick(FuzzedDataProvider& input) {
    // Mostly known ids, sometimes any 16-bit value (no value type: size 0).
    static const TornelReg_E known[] = {
        TornelReg_E::canId,       TornelReg_E::canTermination,  TornelReg_E::reg0010,
        TornelReg_E::velocity,    TornelReg_E::position,        TornelReg_E::controlWord,
        TornelReg_E::reg0801,     TornelReg_E::firmwareVersion, TornelReg_E::statusWord,
        TornelReg_E::temperature, TornelReg_E::regEF01,         TornelReg_E::canWatchdog};
    if (input.ConsumeBool()) return static_cast<TornelReg_E>(input.ConsumeIntegral<uint16_t>());
    return input.PickValueInArray(known);
}

}  // namespace

// Built once: the adapter's start-up pauses for its restart, which would cost more
// than a whole run.
struct Adapter {
    std::shared_ptr<qfuzz::FuzzBus> bus = std::make_shared<qfuzz::FuzzBus>(qorvex::USB);
    qorvex::Kestrix kestrix{qorvex::BAUD_1M, false, bus};
};

Adapter& adapter() {
    static Adapter a;
    a.bus->restart();
    return a;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qfuzz::silenceStdout();
    adapter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Adapter& adp = adapter();
    adp.bus->input = &input;
    qorvex::Register& reg = *adp.kestrix.reg;
    {
        while (input.remaining_bytes() > 0) {
            Value a{}, b{}, c{}, d{};
            const uint16_t id = input.ConsumeIntegral<uint16_t>();
            try {
                switch (input.ConsumeIntegralInRange<int>(0, 3)) {
                    case 0: reg.read(id, pick(input), a); break;
                    case 1: reg.read(id, pick(input), a, pick(input), b); break;
                    case 2:
                        reg.read(id, pick(input), a, pick(input), b, pick(input), c, pick(input),
                                 d);
                        break;
                    case 3:
                        if (reg.prepare(id, qorvex::FRAME_WRITE_REGISTER, pick(input), a,
                                        pick(input), b))
                            reg.interpret(id, pick(input), c, pick(input), d);
                        break;
                }
            } catch (const char*) {
                // A frame too long for its fields is refused before sending: fine.
            }
            // Whatever happened, the builder is ready for the next frame.
            if (!reg.isIdle()) __builtin_trap();
        }
    }
    adp.bus->input = nullptr;
    return 0;
}
