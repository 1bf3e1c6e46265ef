/*
 * Feeds each frame straight to the simulator on the calling thread and fills the inherited receive
 * buffer the way the USB transport would, reporting every outcome through manageMsgErrors.
 */
#include "support/fault_direct_link.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qtest {

bool DirectSimLink::transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                             int responseLength, bool) {
    if (gone_ || length <= 0) return manageMsgErrors(false);
    const ksim::Reply reply = sim_.handle(reinterpret_cast<const uint8_t*>(frame),
                                          static_cast<size_t>(length));
    if (reply.disconnect) gone_ = true;
    if (!waitForResponse) return manageMsgErrors(!gone_);

    std::memset(rxBuffer, 0, kRxClearSize);
    bytesReceived = 0;
    // An answer delayed past the caller's timeout counts as lost: rxBuffer stays zeroed and
    // bytesReceived stays 0, so the exchange fails.
    const bool late = reply.delay > std::chrono::milliseconds(timeoutMs);
    if (!gone_ && !late) {
        const ksim::Bytes wire = ksim::toWire(reply, ksim::Framing::Bare);
        // A negative responseLength clamps to 0, which copies nothing and fails.
        const size_t n = std::min<size_t>(wire.size(), std::clamp(responseLength, 0, kRxBufferSize));
        if (n > 0) std::memcpy(rxBuffer, wire.data(), n);
        bytesReceived = static_cast<int32_t>(n);
    }
    return manageMsgErrors(bytesReceived > 0);
}

}  // namespace qtest
