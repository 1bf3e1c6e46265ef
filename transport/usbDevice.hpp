#pragma once
// The USB transport: the adapter appears as a CDC-ACM serial port (/dev/ttyACM0-9),
// found through the device manager's properties and driven as a raw terminal.
// Frames travel bare, without a CRC trailer.

#include <termios.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <qorvex/transport/bus.hpp>

// Runs `cmd` through the shell and returns everything it wrote to standard output.
// Throws std::runtime_error("popen() failed!") when the pipe cannot be started.
std::string exec(const char* cmd);
// djb2 in 64 bits: h = h * 33 + byte, starting from 5381.
uint64_t hash(const char* str);
// True when the device manager's listing for `device` contains both texts.
bool checkDeviceAvailable(std::string device, std::string vendor, std::string model);
// Opens `device` (read/write, no controlling terminal, non-blocking) after checking
// that it still matches; -1 when it does not match or cannot be opened.
int open_device(std::string device, std::string vendor, std::string model);
// The device's USB serial number (ID_SERIAL_SHORT), or "" when it has none.
std::string getDeviceShortId(std::string device);

class UsbDevice : public qorvex::Bus {
public:
    // Finds the first /dev/ttyACM port whose properties name `vendor` and `model` and
    // whose id is not in `idsInUse`, opens it raw and asks for low latency.
    // Throws const char*: "[USB] No devices found!", "[USB] Failed to create USB
    // object", "[USB] Device not found! Try re-plugging the device!".
    UsbDevice(std::string vendor, std::string model, std::vector<unsigned long> idsInUse);
    // Opens `devicePath` directly with the same raw settings, without asking the device
    // manager or setserial; for a known port such as a simulator's pty. Throws
    // "[USB] Device not found! Try re-plugging the device!" when it cannot be opened.
    explicit UsbDevice(const std::string& devicePath, uint64_t id = 0);
    // Puts back the settings found at opening (with HUPCL cleared) and closes.
    ~UsbDevice() override;

    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                  int responseLength, bool faultVerbose) override;
    // Reads up to `responseLength` bytes (at most the buffer size) within `timeoutMs`;
    // true when at least one byte came. Both flags are ignored on USB.
    bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    uint64_t getId() override;
    std::string getDeviceName() override;
    // Waits 1 ms, then drops output not yet sent.
    void flushReceiveBuffer() override;
    // True after a write found the port gone (EIO, ENXIO, ENODEV): a descriptor on a
    // port that went away never works again.
    bool deviceGone() const override { return gone_; }

    static std::vector<std::string> getConnectedACMDevices(std::string vendor, std::string model);
    static uint64_t getConnectedDeviceId(std::string device);

private:
    // Saves the current settings in tiPrev_ and applies the raw ones.
    void configure(int fd);
    // Prints the open-failure message(s) for `openErrno` and throws.
    [[noreturn]] static void failOpen(const std::string& path, int openErrno);

    int fd_ = -1;
    std::string deviceName_;
    uint64_t id_ = 0;
    // Held for the whole of receive(): the update loop's receiver thread and a
    // waiting transmit() never read the port at the same time.
    std::mutex mutex_;
    // The port's settings as found at opening, kept per object so that each port gets
    // its own back even when several are open at once. Written by the constructor,
    // read by the destructor only.
    termios tiPrev_{};
    bool haveTiPrev_ = false;
    bool gone_ = false;
};
