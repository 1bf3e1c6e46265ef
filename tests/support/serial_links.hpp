#pragma once
// The two serial links a test runs over the simulator's pty: USB (bare frames) and UART
// (CRC trailer), each with the transport that speaks it.

#include <memory>
#include <string>

#include <qorvex/transport/bus.hpp>
#include <qorvex/transport/uartDevice.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "sim/pty_link.hpp"

namespace qtest {

struct SerialLink {
    const char* name;
    ksim::Framing framing;
    std::shared_ptr<qorvex::Bus> (*make)(const std::string& path);
};

inline const SerialLink kSerialLinks[] = {
    {"usb", ksim::Framing::Bare,
     [](const std::string& p) -> std::shared_ptr<qorvex::Bus> {
         return std::make_shared<UsbDevice>(p);
     }},
    {"uart", ksim::Framing::Crc,
     [](const std::string& p) -> std::shared_ptr<qorvex::Bus> {
         return std::make_shared<UartDevice>(p);
     }},
};

}  // namespace qtest
