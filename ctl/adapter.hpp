#pragma once
// The adapter the global options name, opened through the library's openAdapter, and
// its failures as tornelctl's messages and exit status.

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
// to any adapter before it is known to be there and free. Throws Failure with status 3
// for every way opening can fail (none found, permission denied, in use, no answer, ...).
Adapter openAdapter(const Globals& global, qorvex::KestrixBaudrate_E rate);

// Every connected USB adapter, one object each, built on this thread. Throws Failure
// (status 3) when there is none, or when any of them is not free: nothing is sent then.
std::vector<Adapter> openAllAdapters(const Globals& global, qorvex::KestrixBaudrate_E rate);

}  // namespace tornelctl
