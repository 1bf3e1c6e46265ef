#pragma once
// The UART transport: the adapter on a serial line of the host board (by default
// /dev/ttyAMA0) at 1,000,000 baud, 8N1, no flow control. Every frame carries the CRC
// trailer of crc.hpp in both directions.

#include <termios.h>

#include <cstdint>
#include <mutex>
#include <string>

#include <qorvex/transport/bus.hpp>
#include <qorvex/transport/crc.hpp>

class UartDevice : public qorvex::Bus {
public:
    // Opens the line and holds it for this process (locked with flock, exclusive mode
    // TIOCEXCL), configures it, then greets the adapter with 0x55 0x55 and 20 ms of
    // silence. Throws (const char*) "[UART] Could not open the UART device... (is UART
    // bus available on your device?)" when the path is not an openable terminal, and
    // "[UART] Adapter already in use", after one line naming the line, when another
    // program or another object holds it.
    explicit UartDevice(std::string device);
    // Ends the exclusive mode and closes the line, which releases the lock; its
    // settings stay as the constructor left them.
    ~UartDevice() override;

    UartDevice(const UartDevice&) = delete;
    UartDevice& operator=(const UartDevice&) = delete;

    // Appends the CRC trailer to `frame` (4 bytes of room needed behind it) and writes it.
    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                  int responseLength, bool faultVerbose) override;
    // Waits for up to responseLength + 4 bytes within timeoutMs. With checkCrc the
    // trailer is verified and no longer counted.
    bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    uint64_t getId() override { return 0; }
    std::string getDeviceName() override { return deviceName_; }
    // Waits 1 ms, then drops output not yet sent.
    void flushReceiveBuffer() override;
    // True after a write found the port gone (EIO, ENXIO, ENODEV): a descriptor on a
    // port that went away never works again.
    bool deviceGone() const override { return gone_; }

    void displayDebugMsg(char* buffer, int length);

private:
    Crc crc_;
    std::string deviceName_;
    const speed_t speed_ = B1000000;
    int fd_ = -1;
    termios tty_{};
    // Held while reading in receive(); transmit() writes without it, so the update
    // loop's sender may write while its receiver waits.
    std::mutex mutex_;
    // Set by transmit(), on the caller's thread.
    bool gone_ = false;
};
