#pragma once
// The USB transport: the adapter appears as a CDC-ACM serial port (/dev/ttyACM0-9),
// found through the device manager's properties and driven as a raw terminal.
// Frames travel bare, without a CRC trailer.

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include <qorvex/transport/serialDevice.hpp>

// Runs `cmd` through the shell and returns everything it wrote to standard output;
// "" when it had to be killed: stuck past kChildProgramBound, or a stop request came
// (child_program.hpp, stop_request.hpp). Throws std::runtime_error("popen() failed!")
// when it cannot be started.
std::string exec(const char* cmd);
// djb2 in 64 bits: h = h * 33 + byte, starting from 5381.
uint64_t hash(const char* str);
// True when the device manager's listing for `device` contains both texts.
bool checkDeviceAvailable(std::string device, std::string vendor, std::string model);
// Opens `device` (read/write, no controlling terminal, non-blocking, close-on-exec)
// after checking that it still matches, and locks it for this process (flock); -1 when
// it does not match (errno ENODEV) or cannot be opened, errno EBUSY when another
// program holds it.
int open_device(std::string device, std::string vendor, std::string model);
// The device's USB serial number (ID_SERIAL_SHORT), or "" when it has none.
std::string getDeviceShortId(std::string device);

class UsbDevice : public qorvex::SerialDevice {
public:
    // What the Kestrix adapter's port says about itself in the device manager's
    // listing: the vendor and model texts every search for an adapter looks for.
    static constexpr const char* kAdapterVendor = "Qorvelon";
    static constexpr const char* kAdapterModel = "ZQ_USB-TO-CAN";

    // The texts the constructors throw. The first three are printed before they are
    // thrown (kInUseText as a line naming the held port, kNotDeviceText as one naming
    // the path), so a catcher need not repeat them.
    static constexpr const char* kNoDevicesText = "[USB] No devices found!";
    static constexpr const char* kNotFoundText =
        "[USB] Device not found! Try re-plugging the device!";
    static constexpr const char* kInUseText = "[USB] Adapter in use by another program";
    static constexpr const char* kAllInUseText = "[USB] Failed to create USB object";
    static constexpr const char* kStoppedText = "[USB] Adapter search stopped";
    static constexpr const char* kNotDeviceText = "[USB] Not a serial port";
    // What a user who may not open the adapter's port does about it: the package's udev
    // rule gives the port to this group. Told after "[USB] Permission denied on PATH: ",
    // and by qorvex::openAdapter.
    static constexpr const char* kPermissionFixText =
        "add your user to the 'plugdev' group and install the udev rule shipped with this "
        "package (see README)";

    // Finds the first /dev/ttyACM port whose properties name `vendor` and `model`,
    // whose id is not in `idsInUse` and which no other program holds, opens it raw, asks
    // for low latency, and then holds it: locked (flock) and in exclusive mode
    // (TIOCEXCL), so that another program cannot take it over mid-flash.
    // Throws const char*: "[USB] No devices found!", "[USB] Failed to create USB
    // object" (every match used by adapter objects of this process), "[USB] Adapter in
    // use by another program" (after one line naming the held port), "[USB] Device not
    // found! Try re-plugging the device!", and "[USB] Adapter search stopped" at a stop
    // request (stop_request.hpp), with the port left as found. udevadm and setserial
    // each have kChildProgramBound; one that does not end in time counts as failed.
    UsbDevice(std::string vendor, std::string model, std::vector<uint64_t> idsInUse);
    // Opens `devicePath` directly with the same raw settings and the same hold, without
    // asking the device manager or setserial; for a known port such as a simulator's
    // pty. Throws "[USB] Device not found! Try re-plugging the device!" when it cannot
    // be opened, "[USB] Adapter in use by another program" when another holds it, and
    // "[USB] Not a serial port" (after a line naming the path) when it is not a character
    // device: a regular file is never written into.
    explicit UsbDevice(const std::string& devicePath, uint64_t id = 0);
    // Puts back the settings found at opening (with HUPCL cleared); SerialDevice then
    // ends the exclusive mode and closes, which releases the lock. A child of fork()
    // puts nothing back: the settings are those of the port its parent still uses.
    ~UsbDevice() override;

    // Reads up to `responseLength` bytes (at most the buffer size) within `timeoutMs`;
    // true when at least one byte came. Both flags are ignored on USB.
    bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    uint64_t getId() override;

    static std::vector<std::string> getConnectedACMDevices(std::string vendor, std::string model);
    static uint64_t getConnectedDeviceId(std::string device);

protected:
    // Frames travel bare.
    int frameRequest(char* frame, int length) override;
    void reportWriteFailure(int err) override;
    bool awaitAnswer(int responseLength, int timeoutMs, bool faultVerbose) override;

private:
    // Saves the current settings in tiPrev_ and applies the raw ones.
    void configure(int fd);
    // Puts the saved settings back, with HUPCL cleared.
    void restoreSettings();
    // Prints the open-failure message(s) for `openErrno` and throws.
    [[noreturn]] static void failOpen(const std::string& path, int openErrno);

    uint64_t id_ = 0;
    // The port's settings as found at opening, kept per object so that each port gets
    // its own back even when several are open at once. Written by the constructor,
    // read by the destructor only.
    termios tiPrev_{};
    bool haveTiPrev_ = false;
};
