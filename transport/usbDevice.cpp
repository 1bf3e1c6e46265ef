#include <qorvex/transport/usbDevice.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "transport/child_program.hpp"
#include "transport/port_open.hpp"
#include "transport/serial_line.hpp"
#include <qorvex/transport/default_paths.hpp>
#include <qorvex/transport/log_stream.hpp>
#include <qorvex/transport/stop_request.hpp>

namespace {

constexpr const char* kNoDevices = UsbDevice::kNoDevicesText;
constexpr const char* kAllInUse = UsbDevice::kAllInUseText;
constexpr const char* kNotFound = UsbDevice::kNotFoundText;
constexpr const char* kInUse = UsbDevice::kInUseText;
constexpr const char* kStopped = UsbDevice::kStoppedText;
constexpr const char* kNotDevice = UsbDevice::kNotDeviceText;

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line, '\n')) lines.push_back(line);
    return lines;
}

void printInUse(const std::string& path) {
    qorvex::logStream() << "[USB] The adapter at " << path << " is in use by another program." << std::endl;
}

}  // namespace

std::string exec(const char* cmd) {
    const qorvex::ChildOutcome outcome = qorvex::runChildProgram(cmd, true);
    // A query that had to be killed (stuck past its bound, or stopped) tells nothing;
    // what it printed before may be cut anywhere.
    return outcome.finished ? outcome.output : std::string();
}

uint64_t hash(const char* str) {
    uint64_t h = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(str); *p; ++p)
        h = h * 33 + *p;
    return h;
}

bool checkDeviceAvailable(std::string device, std::string vendor, std::string model) {
    const std::string cmd = "udevadm info " + device + " 2>/dev/null";
    const std::string out = exec(cmd.c_str());
    if (out.size() < 5) return false;
    bool vendorFound = false;
    bool modelFound = false;
    for (const std::string& line : splitLines(out)) {
        if (line.find(vendor) != std::string::npos) vendorFound = true;
        if (line.find(model) != std::string::npos) modelFound = true;
    }
    return vendorFound && modelFound;
}

int open_device(std::string device, std::string vendor, std::string model) {
    if (!checkDeviceAvailable(device, vendor, model)) {
        errno = ENODEV;
        return -1;
    }
    return qorvex::openPortAlone(device);
}

std::string getDeviceShortId(std::string device) {
    const std::string cmd = "udevadm info " + device;
    for (const std::string& line : splitLines(exec(cmd.c_str()))) {
        if (line.find("ID_SERIAL_SHORT") == std::string::npos) continue;
        const size_t eq = line.rfind('=');
        return eq == std::string::npos ? line : line.substr(eq + 1);
    }
    return "";
}

std::vector<std::string> UsbDevice::getConnectedACMDevices(std::string vendor, std::string model) {
    std::vector<std::string> found;
    for (int n = 0; n < qorvex::kUsbPortCount; ++n) {
        if (qorvex::stopRequested()) break;  // the caller looks at the request itself
        const std::string path = qorvex::kUsbPortPrefix + std::to_string(n);
        if (checkDeviceAvailable(path, vendor, model)) found.push_back(path);
    }
    return found;
}

uint64_t UsbDevice::getConnectedDeviceId(std::string device) {
    return hash(getDeviceShortId(device).c_str());
}

UsbDevice::UsbDevice(std::string vendor, std::string model, std::vector<uint64_t> idsInUse)
    : qorvex::SerialDevice(qorvex::USB, std::string()) {
    const std::vector<std::string> devices = getConnectedACMDevices(vendor, model);
    if (qorvex::stopRequested()) throw kStopped;
    if (devices.empty()) {
        qorvex::logStream() << kNoDevices << std::endl;
        throw kNoDevices;
    }

    // The first port, in list order, that neither another adapter object of this
    // process nor another program holds.
    std::string heldElsewhere;
    int fd = -1;
    for (const std::string& device : devices) {
        if (qorvex::stopRequested()) throw kStopped;
        if (!idsInUse.empty() && std::find(idsInUse.begin(), idsInUse.end(),
                                           getConnectedDeviceId(device)) != idsInUse.end()) {
            continue;
        }
        deviceName_ = device;
        fd = open_device(deviceName_, vendor, model);
        const int openErrno = errno;  // the id query below runs a shell and overwrites it
        if (fd < 0 && openErrno == EBUSY) {
            if (heldElsewhere.empty()) heldElsewhere = device;
            continue;
        }
        id_ = getConnectedDeviceId(deviceName_);
        if (qorvex::stopRequested()) {
            if (fd >= 0) close(fd);
            throw kStopped;
        }
        if (fd < 0) failOpen(deviceName_, openErrno);
        break;
    }
    if (fd < 0) {
        if (qorvex::stopRequested()) throw kStopped;
        if (heldElsewhere.empty()) throw kAllInUse;
        printInUse(heldElsewhere);
        throw kInUse;
    }

    configure(fd);
    fd_ = fd;

    // Run like the shell call it stands for, but bounded in time and killed at a stop
    // request: the shell call ignored Ctrl-C while it waited, and the run went on.
    const std::string cmd = "setserial " + getDeviceName() + " low_latency";
    bool lowLatency = false;
    try {
        const qorvex::ChildOutcome outcome = qorvex::runChildProgram(cmd, false);
        lowLatency = outcome.finished && outcome.status == 0;
    } catch (const std::runtime_error&) {
        // Not started: the same as a setserial that failed.
    }
    if (qorvex::stopRequested()) {
        // A constructor that throws runs no destructor of its own: the settings are put
        // back here, and SerialDevice's destructor closes the port.
        restoreSettings();
        throw kStopped;
    }
    if (!lowLatency)
        qorvex::logStream() << "Could not execute command '" << cmd << "'. Communication in low-speed mode."
                  << std::endl;
    // Exclusive mode only now: it would refuse setserial's own open to an ordinary user.
    ioctl(fd_, TIOCEXCL);
}

UsbDevice::UsbDevice(const std::string& devicePath, uint64_t id)
    : qorvex::SerialDevice(qorvex::USB, devicePath), id_(id) {
    const int fd = qorvex::openPortAlone(devicePath);
    if (fd < 0) {
        const int openErrno = errno;
        if (openErrno == ENOTTY) {
            qorvex::logStream() << "[USB] " << devicePath << " is not a character device." << std::endl;
            throw kNotDevice;
        }
        if (openErrno != EBUSY) failOpen(devicePath, openErrno);
        printInUse(devicePath);
        throw kInUse;
    }
    configure(fd);
    ioctl(fd, TIOCEXCL);
    fd_ = fd;
}

void UsbDevice::failOpen(const std::string& path, int openErrno) {
    qorvex::logStream() << kNotFound << std::endl;
    if (openErrno == EACCES)
        qorvex::logStream() << "[USB] Permission denied on " << path << ": " << kPermissionFixText << "."
                  << std::endl;
    throw kNotFound;
}

void UsbDevice::configure(int fd) {
    haveTiPrev_ = tcgetattr(fd, &tiPrev_) == 0;
    termios tty{};
    tcgetattr(fd, &tty);
    qorvex::makeRawSettings(tty);
    tcsetattr(fd, TCSANOW, &tty);
}

UsbDevice::~UsbDevice() { restoreSettings(); }

void UsbDevice::restoreSettings() {
    if (fd_ < 0 || !haveTiPrev_ || owner_.inherited()) return;
    // Closing must not drop the modem lines, or the adapter would see a hang-up.
    tiPrev_.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    tcsetattr(fd_, TCSANOW, &tiPrev_);
}

int UsbDevice::frameRequest(char*, int length) { return length; }

void UsbDevice::reportWriteFailure(int err) {
    qorvex::logStream() << "[USB] Writing to USB Device failed. Device Unavailable! Error " << err
              << " from tcgetattr: " << std::strerror(err) << std::endl;
}

bool UsbDevice::awaitAnswer(int responseLength, int timeoutMs, bool faultVerbose) {
    if (receive(responseLength, timeoutMs, false, faultVerbose)) return true;
    // After a stop request the missing answer is expected, not news.
    if (faultVerbose && !qorvex::stopRequested())
        qorvex::logStream() << "[USB] Did not receive response from USB Device." << std::endl;
    return false;
}

bool UsbDevice::receive(int responseLength, int timeoutMs, bool, bool) {
    return readAnswer(responseLength, timeoutMs) > 0;
}

uint64_t UsbDevice::getId() { return id_; }
