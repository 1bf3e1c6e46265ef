#pragma once
// The UART transport: the adapter on a serial line of the host board (by default
// /dev/ttyAMA0) at 1,000,000 baud, 8N1, no flow control. Every frame carries the CRC
// trailer of crc.hpp in both directions.

#include <termios.h>

#include <cstdint>
#include <string>

#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/serialDevice.hpp>

class UartDevice : public qorvex::SerialDevice {
public:
    // Opens the line and holds it for this process (locked with flock, exclusive mode
    // TIOCEXCL), configures it, then greets the adapter with 0x55 0x55 and 20 ms of
    // silence. Throws (const char*) "[UART] Could not open the UART device... (is UART
    // bus available on your device?)" when the path is not an openable terminal, and
    // "[UART] Adapter already in use", after one line naming the line, when another
    // program or another object holds it.
    // The line's settings stay as the constructor left them when the object goes.
    explicit UartDevice(std::string device);

    // Waits for up to responseLength + 4 bytes within timeoutMs. With checkCrc the
    // trailer is verified and no longer counted.
    bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    uint64_t getId() override { return 0; }

    void displayDebugMsg(char* buffer, int length);

protected:
    // Appends the CRC trailer (Crc::kTrailerSize bytes of room needed behind `frame`).
    int frameRequest(char* frame, int length) override;
    void reportWriteFailure(int err) override;
    bool awaitAnswer(int responseLength, int timeoutMs, bool faultVerbose) override;

private:
    Crc crc_;
    const speed_t speed_ = B1000000;
    termios tty_{};
};
