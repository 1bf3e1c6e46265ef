/*
 * Classifies each message by length and first byte, records it in `messages`, and returns what
 * `answer` gives, or okAnswer when no `answer` is set. 64-byte messages are data frames whose
 * bytes are appended to `received`; 5-byte messages are told apart by their first byte, and
 * anything unmatched stays Other.
 */
#include "support/fake_bootloader.hpp"

namespace qtest {

std::optional<Bytes> FakeBootloader::operator()(uint16_t canId, const Bytes& data) {
    BootMessage message;
    message.canId = canId;
    message.data = data;
    using Kind = BootMessage::Kind;
    if (data.size() == 64) {
        message.kind = Kind::Data;
        // The page is the number of Write messages so far, so frames sent before the first Write
        // are page 0; the frame number wraps every 32 data frames, so the 33rd is frame 0.
        message.page = writes_;
        message.frame = dataFrames_ % 32;
        ++dataFrames_;
        received.insert(received.end(), data.begin(), data.end());
    } else if (data.size() == 2 && data[0] == 0x13) {
        message.kind = Kind::Reset;
    } else if (data.size() == 5) {
        switch (data[0]) {
            case 0xA1:
                message.kind = Kind::Init;
                message.attempt = ++inits_;
                break;
            case 0xA2: message.kind = Kind::PageProg; break;
            case 0xA4:
                message.kind = Kind::Write;
                message.page = writes_++;
                break;
            case 0xA3: message.kind = Kind::Boot; break;
            default: break;
        }
    }
    messages.push_back(message);
    return answer ? answer(message) : okAnswer();
}

std::vector<BootMessage> FakeBootloader::messagesOf(BootMessage::Kind kind) const {
    std::vector<BootMessage> out;
    for (const BootMessage& m : messages) {
        if (m.kind == kind) out.push_back(m);
    }
    return out;
}

Bytes okAnswer() { return Bytes{'O', 'K', 0}; }

}  // namespace qtest
