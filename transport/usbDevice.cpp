#include <qorvex/transport/usbDevice.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "transport/deadline.hpp"
#include "transport/serial_line.hpp"

namespace {

constexpr const char* kNoDevices = "[USB] No devices found!";
constexpr const char* kAllInUse = "[USB] Failed to create USB object";
constexpr const char* kNotFound = "[USB] Device not found! Try re-plugging the device!";

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line, '\n')) lines.push_back(line);
    return lines;
}

}  // namespace

std::string exec(const char* cmd) {
    FILE* pipe = popen(cmd, "r");
    if (!pipe) throw std::runtime_error("popen() failed!");
    std::string result;
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result += buffer;
    pclose(pipe);
    return result;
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
    if (!checkDeviceAvailable(device, vendor, model)) return -1;
    return open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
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
    for (char digit = '0'; digit <= '9'; ++digit) {
        const std::string path = std::string("/dev/ttyACM") + digit;
        if (checkDeviceAvailable(path, vendor, model)) found.push_back(path);
    }
    return found;
}

uint64_t UsbDevice::getConnectedDeviceId(std::string device) {
    return hash(getDeviceShortId(device).c_str());
}

UsbDevice::UsbDevice(std::string vendor, std::string model, std::vector<unsigned long> idsInUse)
    : qorvex::Bus(qorvex::USB) {
    const std::vector<std::string> devices = getConnectedACMDevices(vendor, model);
    if (devices.empty()) {
        std::cout << kNoDevices << std::endl;
        throw kNoDevices;
    }

    std::string chosen;
    if (idsInUse.empty()) {
        chosen = devices.front();
    } else {
        for (const std::string& device : devices) {
            const uint64_t id = getConnectedDeviceId(device);
            if (std::find(idsInUse.begin(), idsInUse.end(), id) == idsInUse.end()) {
                chosen = device;
                break;
            }
        }
        if (chosen.empty()) throw kAllInUse;
    }
    deviceName_ = chosen;

    const int fd = open_device(deviceName_, vendor, model);
    const int openErrno = errno;  // the id query below runs a shell and overwrites it
    id_ = getConnectedDeviceId(deviceName_);
    if (fd < 0) failOpen(deviceName_, openErrno);

    configure(fd);
    fd_ = fd;

    const std::string cmd = "setserial " + getDeviceName() + " low_latency";
    if (std::system(cmd.c_str()) != 0)
        std::cout << "Could not execute command '" << cmd << "'. Communication in low-speed mode."
                  << std::endl;
}

UsbDevice::UsbDevice(const std::string& devicePath, uint64_t id)
    : qorvex::Bus(qorvex::USB), deviceName_(devicePath), id_(id) {
    const int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) failOpen(devicePath, errno);
    configure(fd);
    fd_ = fd;
}

void UsbDevice::failOpen(const std::string& path, int openErrno) {
    std::cout << kNotFound << std::endl;
    if (openErrno == EACCES)
        std::cout << "[USB] Permission denied on " << path
                  << ": add your user to the 'plugdev' group and install the udev rule shipped"
                     " with this package (see README)."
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

UsbDevice::~UsbDevice() {
    if (fd_ < 0) return;
    if (haveTiPrev_) {
        // Closing must not drop the modem lines, or the adapter would see a hang-up.
        tiPrev_.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(fd_, TCSANOW, &tiPrev_);
    }
    close(fd_);
}

bool UsbDevice::transmit(char* frame, int length, bool waitForResponse, int timeoutMs,
                         int responseLength, bool faultVerbose) {
    // Whatever is still waiting belongs to an earlier exchange (an answer that came
    // after its timeout, bytes trailing an answer); it must not pass for this one's.
    // That holds for the update loop's sends too: the receiver has read the one
    // outstanding answer before the transmitter sends the next frame.
    tcflush(fd_, TCIFLUSH);
    errno = 0;
    if (write(fd_, frame, static_cast<size_t>(std::max(length, 0))) == -1) {
        const int err = errno;
        if (err == EIO || err == ENXIO || err == ENODEV) gone_ = true;
        std::cout << "[USB] Writing to USB Device failed. Device Unavailable! Error " << err
                  << " from tcgetattr: " << std::strerror(err) << std::endl;
        return manageMsgErrors(false);
    }
    if (!waitForResponse) return manageMsgErrors(true);
    if (!receive(responseLength, timeoutMs, false, faultVerbose)) {
        if (faultVerbose) std::cout << "[USB] Did not receive response from USB Device." << std::endl;
        return manageMsgErrors(false);
    }
    return manageMsgErrors(true);
}

bool UsbDevice::receive(int responseLength, int timeoutMs, bool, bool) {
    std::memset(rxBuffer, 0, kRxClearSize);
    std::lock_guard<std::mutex> lock(mutex_);
    bytesReceived = 0;
    const int64_t budget = qorvex::budgetFromMs(timeoutMs);
    if (budget > 0) {
        const qorvex::Deadline deadline(budget);
        const int wanted = std::min(responseLength, kRxBufferSize);
        bytesReceived = qorvex::readWithin(fd_, rxBuffer, wanted, deadline);
    }
    return bytesReceived > 0;
}

uint64_t UsbDevice::getId() { return id_; }

std::string UsbDevice::getDeviceName() { return deviceName_; }

void UsbDevice::flushReceiveBuffer() {
    usleep(1000);
    tcflush(fd_, TCOFLUSH);
}
