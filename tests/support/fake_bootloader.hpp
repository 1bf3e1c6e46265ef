#pragma once
// A scripted drive bootloader for the recording fake bus (fake_bus.hpp): it
// names every bootloader message it gets (kind, page, frame), answers "OK" unless the
// test's `answer` function says otherwise, and keeps the data frames it was sent.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/fake_bus.hpp"

namespace qtest {

struct BootMessage {
    enum class Kind { Reset, Init, PageProg, Data, Write, Boot, Other };
    Kind kind = Kind::Other;
    uint16_t canId = 0;
    Bytes data;
    int page = -1;    // Data and Write: index of the page, counted from 0
    int frame = -1;   // Data: 0 to 31 within the page
    int attempt = 0;  // Init: 1 for the first init message, 2 for the second, ...
};

class FakeBootloader {
public:
    // The drive's answer data for `message`; nothing means the drive stays silent
    // (the adapter link then reports no answer). Default: "OK" to everything.
    std::function<std::optional<Bytes>(const BootMessage& message)> answer;

    // What ScriptedAdapter::generic calls.
    std::optional<Bytes> operator()(uint16_t canId, const Bytes& data);

    std::vector<BootMessage> messages;
    // Data frames in the order received, one after the other.
    Bytes received;

    std::vector<BootMessage> messagesOf(BootMessage::Kind kind) const;

private:
    int dataFrames_ = 0;
    int writes_ = 0;
    int inits_ = 0;
};

// "OK" followed by its zero byte, as the bootloader answers.
Bytes okAnswer();

}  // namespace qtest
