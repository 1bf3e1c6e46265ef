#pragma once
// Opening the adapter the global options name, and the library's thrown texts turned
// into tornelctl's messages and exit statuses.

#include <memory>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "ctl/options.hpp"
#include "ctl/status.hpp"

namespace tornelctl {

struct Adapter {
    std::unique_ptr<qorvex::Kestrix> kestrix;
    std::string port;    // the device it was opened on
    std::string serial;  // USB serial number; empty when not known (a pty, UART, SPI)

    // "/dev/ttyACM0 (KX0001)", or the port alone.
    std::string name() const;
};

// Opens the adapter `global` names at `rate`, its log on when --verbose. Nothing is sent
// to any adapter before it is known to be there and free. Throws Failure: status 3 when
// there is no adapter, it is in use, or it does not answer as an adapter.
Adapter openAdapter(const Globals& global, qorvex::KestrixBaudrate_E rate);

// Every connected USB adapter, one object each, built on this thread. Throws Failure
// (status 3) when there is none, or when any of them is in use: nothing is sent then.
std::vector<Adapter> openAllAdapters(const Globals& global, qorvex::KestrixBaudrate_E rate);

// What a text thrown by the library means for the user. `opening`: thrown while the
// adapter object was being built (status 3), else during an operation (status 1).
Failure libraryFailure(const std::string& text, bool opening);

// Whether another program holds `path`: probed with an exclusive, non-blocking lock on a
// descriptor of our own, closed again at once. Empty when free; otherwise why not.
enum class PortState { Free, InUse, Missing, NoAccess, Unusable };
PortState probePort(const std::string& path, std::string* why);

}  // namespace tornelctl
