// Adapter answers through the decoders Kestrix reads them with (plain command status,
// generic frame, rate/version, discovery), and the request encoders with any length:
// a sequence of calls, each on the next piece of the input. Every buffer is exactly as
// long as the piece, so a read or write past it is a sanitizer report.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "driver/adapter_frames.hpp"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

// The next piece as a buffer of its own, and a received count up to its length.
struct Piece {
    std::vector<uint8_t> bytes;
    int32_t received;
};

Piece nextPiece(FuzzedDataProvider& input, size_t maxLength) {
    Piece piece;
    piece.bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, maxLength));
    piece.received =
        input.ConsumeIntegralInRange<int32_t>(-1, static_cast<int32_t>(piece.bytes.size()));
    return piece;
}

void genericAnswer(FuzzedDataProvider& input) {
    const Piece piece = nextPiece(input, qorvex::kGenericAnswerMax + 8);
    const uint8_t* begin = piece.bytes.data();
    const std::optional<qorvex::GenericAnswer> answer =
        qorvex::decodeGenericAnswer(begin, piece.received);
    if (!answer) return;
    check(piece.received >= 2 && piece.received <= qorvex::kGenericAnswerMax);
    check(begin[0] == qorvex::BUS_FRAME_GENERIC_FRAME && begin[1] == 1);
    check(answer->data == begin + 2 && answer->size == piece.received - 2);
    check(answer->size <= qorvex::kMaxCanData);
}

void versionAnswer(FuzzedDataProvider& input) {
    const Piece piece = nextPiece(input, 10);
    const qorvex::version_ut version =
        qorvex::decodeVersionAnswer(piece.bytes.data(), piece.received);
    if (piece.received < 6) check(version.major == 0);
    if (piece.received < 3) check(version.i == 0);
}

void pingAnswer(FuzzedDataProvider& input) {
    const Piece piece = nextPiece(input, qorvex::kPingAnswerMax + 8);
    const std::vector<uint16_t> ids = qorvex::decodePingAnswer(piece.bytes.data(), piece.received);
    check(ids.size() <= static_cast<size_t>(qorvex::kPingSlots));
    check(2 * static_cast<int32_t>(ids.size()) + 1 <= (piece.received > 0 ? piece.received : 1));
    for (const uint16_t id : ids) check(id != 0);
}

void busAnswer(FuzzedDataProvider& input) {
    // The decoder reads the first two bytes of the receive buffer as they stand.
    const std::vector<uint8_t> answer = input.ConsumeBytes<uint8_t>(2);
    if (answer.size() < 2) return;
    const auto id = input.ConsumeIntegral<uint8_t>();
    const bool passes = qorvex::busAnswerPasses(id, answer.data());
    check(passes == ((answer[0] == id && answer[1] == 1) || answer[0] == 1));
}

void genericRequest(FuzzedDataProvider& input) {
    const auto target = input.ConsumeIntegral<uint16_t>();
    const auto length = input.ConsumeIntegralInRange<int32_t>(-2, qorvex::kMaxCanData + 4);
    const auto timeoutMs = input.ConsumeIntegralInRange<int32_t>(-10, 5000);
    const bool withData = input.ConsumeBool();
    std::vector<uint8_t> data(length > 0 ? static_cast<size_t>(length) : 0, 0x5A);
    std::vector<uint8_t> out(static_cast<size_t>(qorvex::kGenericHeader + qorvex::kMaxCanData));
    const int32_t written = qorvex::encodeGenericRequest(target, withData ? data.data() : nullptr,
                                                         length, timeoutMs, out.data());
    if (written < 0) return;
    check(written == qorvex::kGenericHeader + length);
    check(qorvex::getLe16(out.data() + 3) == target && out[1] == length);
}

void busRequest(FuzzedDataProvider& input) {
    const auto id = input.ConsumeIntegral<uint8_t>();
    const auto length = input.ConsumeIntegralInRange<uint32_t>(0, qorvex::kMaxBusFrame + 4);
    std::vector<uint8_t> payload(length > 0 ? length - 1 : 0, 0xA5);
    std::vector<uint8_t> out(qorvex::kMaxBusFrame);
    if (!qorvex::encodeBusRequest(id, payload.empty() ? nullptr : payload.data(), length,
                                  out.data())) {
        check(length == 0 || length > qorvex::kMaxBusFrame);
        return;
    }
    check(out[0] == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: busAnswer(input); break;
            case 1: genericAnswer(input); break;
            case 2: versionAnswer(input); break;
            case 3: pingAnswer(input); break;
            case 4: genericRequest(input); break;
            case 5: busRequest(input); break;
        }
    }
    return 0;
}
