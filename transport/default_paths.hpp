#pragma once
// Where the library looks for an adapter when nothing names its port: written once
// here, for the transports, the adapter object and every front-end.

namespace qorvex {

// The adapter on the host board's UART, and on its SPI bus.
constexpr const char* kDefaultUartPath = "/dev/ttyAMA0";
constexpr const char* kDefaultSpiPath = "/dev/spidev0.0";

// USB adapters are CDC-ACM ports: discovery asks the device manager about
// kUsbPortPrefix followed by one digit, 0 to kUsbPortCount - 1 (/dev/ttyACM0 to 9).
constexpr const char* kUsbPortPrefix = "/dev/ttyACM";
constexpr int kUsbPortCount = 10;

}  // namespace qorvex
