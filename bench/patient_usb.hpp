#pragma once
// The USB transport with set-up waits widened: a busy machine can hold back the 2 ms
// drive-add answer, and a set-up failure is not what the benchmarks measure.

#include <algorithm>
#include <string>

#include <qorvex/transport/usbDevice.hpp>

namespace qbench {

class PatientUsb : public UsbDevice {
public:
    explicit PatientUsb(const std::string& path) : UsbDevice(path) {}
    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override {
        if (waitForResponse) timeoutMs = std::max(timeoutMs, 250);
        return UsbDevice::transmit(frame, length, waitForResponse, timeoutMs, responseLength,
                                   faultVerbose);
    }
};

}  // namespace qbench
