// The wire form of an answer: framing, then the wire faults.

#include "sim/wire.hpp"

namespace ksim {

Bytes toWire(const Reply& reply, Framing framing) {
    if (reply.bytes.empty()) return {};
    Bytes frame = reply.bytes;
    if (framing == Framing::Crc) {
        uint32_t c = crc32Mpeg2(frame.data(), frame.size());
        for (int i = 0; i < 4; ++i) frame.push_back(uint8_t(c >> (8 * i)));
    }
    if (reply.corruptAt && *reply.corruptAt < frame.size()) frame[*reply.corruptAt] ^= 0xFF;
    if (reply.truncateTo && *reply.truncateTo < frame.size()) frame.resize(*reply.truncateTo);
    // Garbage never begins with a command id, so it cannot pass for an answer's first byte.
    for (size_t i = 0; i < reply.extraBytes; ++i) frame.push_back(uint8_t(0xE0 + (i % 16)));
    if (reply.garbageBytes) {
        Bytes g;
        for (size_t i = 0; i < reply.garbageBytes; ++i) g.push_back(uint8_t(0xF0 + (i % 16)));
        frame.insert(frame.begin(), g.begin(), g.end());
    }
    return frame;
}

}  // namespace ksim
