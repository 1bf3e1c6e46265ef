#include <qorvex/transport/bus.hpp>

namespace qorvex {

bool Bus::transfer(char*, int, int) { return false; }

bool Bus::receive(int, int, bool, bool) { return false; }

void Bus::flushReceiveBuffer() {}

bool Bus::manageMsgErrors(bool success) {
    ++msgCounter;
    if (success) {
        errorCounter = 0;
    } else if (++errorCounter > kMaxConsecutiveErrors) {
        throw "Fatal communication error!";
    }
    if (msgCounter > kMessageWindow) {
        msgCounter = 0;
        errorCounter = 0;
    }
    return success;
}

}  // namespace qorvex
