#pragma once
// What a link puts on the wire: an answer with its framing and wire faults, and how long
// the request at the head of a receive buffer is. Shared by the pty, SPI and direct links.

#include <chrono>
#include <cstddef>
#include <optional>

#include "sim/protocol.hpp"

namespace ksim {

// One answer and what the link must do with it.
struct Reply {
    Bytes bytes;  // empty: nothing is sent
    // The answer leaves this long after the adapter took the request (its arrival, when
    // the adapter was idle): link latency, delays, bus time.
    std::chrono::microseconds delay{0};
    // ... and not before this long after the request arrived (the Late fault).
    std::chrono::microseconds notBefore{0};
    // Wire faults, applied after the link framing so a CRC trailer does not hide them.
    std::optional<size_t> corruptAt;
    std::optional<size_t> truncateTo;
    size_t extraBytes = 0;
    size_t garbageBytes = 0;
    bool disconnect = false;  // close the link instead of answering
};

enum class Framing { Bare, Crc };

// The bytes to put on the wire for `reply`: the answer, its CRC trailer with
// Framing::Crc, then the wire faults. Empty when nothing is to be sent.
Bytes toWire(const Reply& reply, Framing framing);

// How long the request at the head of a receive buffer is.
struct FrameSize {
    enum class Status { NeedMore, Complete, Invalid };
    Status status = Status::NeedMore;
    size_t length = 0;  // Complete: request length
};

}  // namespace ksim
