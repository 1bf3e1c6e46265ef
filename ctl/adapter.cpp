/*
 * Finds, checks and opens Kestrix adapters for the command-line tool, and turns library errors
 * into Failure values that carry a status and a readable message. openAdapter chooses by link. A
 * named port, UART or SPI device is checked with probePort before it is built. Otherwise the
 * device manager's adapters are listed and probed one by one, and the UsbDevice is built with a
 * list of device ids to skip, so its own discovery can land only on the chosen port.
 * openAllAdapters requires every listed port to be free, then builds one object per port. Every
 * construction goes through built, which prefixes each error with where it happened.
 */
#include "ctl/adapter.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <qorvex/transport/usbDevice.hpp>

namespace tornelctl {
namespace {

// Puts ", " between items; an empty list gives an empty string, so {"a", "b"} becomes "a, b".
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Builds the adapter object, turning what its construction throws into a Failure.
template <typename Build>
std::unique_ptr<qorvex::Kestrix> built(const std::string& where, Build&& build) {
    // The library throws bare C strings, which libraryFailure maps with opening set, so
    // unrecognised text gets kNoAdapter. A Failure passes through unchanged so its own status
    // survives, and any other std::exception becomes kNoAdapter.
    try {
        return build();
    } catch (const char* text) {
        Failure failure = libraryFailure(text ? text : "unknown error", true);
        throw Failure(failure.status(), where + ": " + failure.what());
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& error) {
        throw Failure(kNoAdapter, where + ": " + error.what());
    }
}

std::vector<std::string> connectedAdapters() {
    try {
        // An error from the device manager becomes kNoAdapter rather than escaping as a plain
        // exception.
        return UsbDevice::getConnectedACMDevices(UsbDevice::kAdapterVendor,
                                                 UsbDevice::kAdapterModel);
    } catch (const std::exception& error) {
        throw Failure(kNoAdapter,
                      std::string("cannot ask the device manager for adapters: ") + error.what());
    }
}

Failure noAdapterFound() {
    return Failure(
        kNoAdapter,
        "no Kestrix adapter found: no port /dev/ttyACM0 to /dev/ttyACM9 is named as one by "
        "the device manager (is it plugged in? --port, --uart or --spi name one directly)");
}

void requireFree(const std::string& path) {
    std::string why;
    switch (probePort(path, &why)) {
        case PortState::Free: return;
        case PortState::InUse:
            throw Failure(kNoAdapter, "the adapter at " + path + " is in use by another program");
        case PortState::Missing:
        case PortState::NoAccess:
        case PortState::Unusable: throw Failure(kNoAdapter, "cannot open " + path + ": " + why);
    }
}

}  // namespace

std::string Adapter::name() const { return serial.empty() ? port : port + " (" + serial + ")"; }

// Opens non-blocking so a terminal port does not wait on its modem lines. EACCES or EPERM gives
// NoAccess with a setup hint, EBUSY gives InUse, ENOENT, ENXIO or ENODEV give Missing, and any
// other errno gives Unusable. why may be null.
PortState probePort(const std::string& path, std::string* why) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (why) *why = std::strerror(error);
        if (error == EACCES || error == EPERM) {
            if (why)
                *why +=
                    " (add yourself to the 'plugdev' group and install the adapter's udev rule; see README)";
            return PortState::NoAccess;
        }
        if (error == EBUSY) return PortState::InUse;
        return error == ENOENT || error == ENXIO || error == ENODEV ? PortState::Missing
                                                                    : PortState::Unusable;
    }
    PortState state = PortState::Free;
    // A successful non-blocking exclusive lock means nobody else holds one, so it is released at
    // once; the probe must not keep the port locked.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only a lock held elsewhere says "in use"; a file system without locks does not.
        if (errno == EWOULDBLOCK) state = PortState::InUse;
        if (why) *why = "locked by another program";
    } else {
        flock(fd, LOCK_UN);
    }
    // The last close of a port drops its modem lines when HUPCL is set, which an
    // adapter could take for a disconnect; the library leaves it cleared as well.
    termios settings{};
    if (tcgetattr(fd, &settings) == 0 && (settings.c_cflag & HUPCL)) {
        settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(fd, TCSANOW, &settings);
    }
    close(fd);
    return state;
}

// Matches the library's exact messages. opening only decides the status for the fatal
// communication error and for unrecognised text: kNoAdapter while opening, kFailed afterwards.
// Text mentioning in use, busy or locked is always kNoAdapter.
Failure libraryFailure(const std::string& text, bool opening) {
    const int status = opening ? kNoAdapter : kFailed;
    if (text == "[USB] No devices found!") return noAdapterFound();
    if (text == "[USB] Failed to create USB object")
        return Failure(kNoAdapter, "every Kestrix adapter is in use by another adapter object");
    if (text == "[USB] Device not found! Try re-plugging the device!")
        return Failure(kNoAdapter, "the adapter's port cannot be opened (re-plug the adapter?)");
    if (text == "Failed to set up Kestrix baudrate!")
        return Failure(kNoAdapter,
                       "no Kestrix adapter answered there, or its firmware is older than 2.2.0");
    if (text == "Fatal communication error!")
        return Failure(status, "lost the adapter: six exchanges in a row failed (unplugged?)");
    if (text.find("in use") != std::string::npos || text.find("busy") != std::string::npos ||
        text.find("locked") != std::string::npos)
        return Failure(kNoAdapter, text);
    return Failure(status, text);
}

Adapter openAdapter(const Globals& global, qorvex::KestrixBaudrate_E rate) {
    Adapter adapter;
    const bool verbose = global.verbose;
    switch (global.link) {
        case Link::Port: {
            adapter.port = global.device;
            requireFree(global.device);
            adapter.kestrix = built(global.device, [&] {
                return std::make_unique<qorvex::Kestrix>(
                    rate, verbose, std::make_shared<UsbDevice>(global.device));
            });
            return adapter;
        }
        case Link::Uart:
        case Link::Spi: {
            const bool uart = global.link == Link::Uart;
            // With no device named, UART defaults to /dev/ttyAMA0 and SPI to /dev/spidev0.0;
            // requireFree and the error prefix use this path.
            adapter.port = !global.device.empty() ? global.device
                           : uart                 ? "/dev/ttyAMA0"
                                                  : "/dev/spidev0.0";
            requireFree(adapter.port);
            adapter.kestrix = built(adapter.port, [&] {
                return std::make_unique<qorvex::Kestrix>(
                    rate, verbose, uart ? qorvex::UART : qorvex::SPI, global.device);
            });
            return adapter;
        }
        case Link::Serial:
        // Both of these links fall through to USB discovery below.
        case Link::UsbDiscovery: break;
    }

    const std::vector<std::string> ports = connectedAdapters();
    if (ports.empty()) throw noAdapterFound();
    // The discovery takes the first adapter whose id it is not told to skip: skip those
    // of other serial numbers (--serial) and those other programs hold.
    std::vector<uint64_t> skip;
    // Adapters already held by Kestrix objects in this process are skipped first.
    for (qorvex::Kestrix* k : qorvex::Kestrix::instances) skip.push_back(k->getDeviceId());
    std::vector<std::string> inUse, serials;
    std::string chosen;
    for (const std::string& port : ports) {
        const std::string serial = getDeviceShortId(port);
        serials.push_back(serial + " at " + port);
        // For Link::Serial, global.device holds the wanted serial number; in plain discovery every
        // port is wanted.
        const bool wanted = global.link != Link::Serial || serial == global.device;
        bool free = wanted && probePort(port, nullptr) == PortState::Free;
        if (wanted && !free) inUse.push_back(port);
        // Only the first free wanted port is chosen. Every other port's id joins skip, later free
        // ones included, so the library's discovery can pick nothing else. Example: A in use, B
        // free, C free gives chosen B and skip holding the ids of A and C.
        if (free && chosen.empty()) {
            chosen = port;
            adapter.serial = serial;
        } else {
            skip.push_back(UsbDevice::getConnectedDeviceId(port));
        }
    }
    if (chosen.empty()) {
        // Nothing matched. A serial number with no busy match names the connected serials. A
        // single busy port is named alone; otherwise all busy ports are listed.
        if (global.link == Link::Serial && inUse.empty())
            throw Failure(kNoAdapter, "no Kestrix adapter has serial number '" + global.device +
                                          "' (connected: " + joined(serials) + ")");
        if (inUse.size() == 1)
            throw Failure(kNoAdapter,
                          "the adapter at " + inUse.front() + " is in use by another program");
        throw Failure(kNoAdapter,
                      "every Kestrix adapter is in use by another program: " + joined(inUse));
    }
    adapter.port = chosen;
    adapter.kestrix = built(chosen, [&] {
        auto bus =
            std::make_shared<UsbDevice>(UsbDevice::kAdapterVendor, UsbDevice::kAdapterModel, skip);
        return std::make_unique<qorvex::Kestrix>(rate, verbose, bus);
    });
    return adapter;
}

std::vector<Adapter> openAllAdapters(const Globals& global, qorvex::KestrixBaudrate_E rate) {
    const std::vector<std::string> ports = connectedAdapters();
    if (ports.empty()) throw noAdapterFound();
    std::vector<std::string> inUse;
    for (const std::string& port : ports)
        if (probePort(port, nullptr) != PortState::Free) inUse.push_back(port);
    if (!inUse.empty())
        throw Failure(kNoAdapter, "not every adapter is free: " + joined(inUse) +
                                      (inUse.size() == 1 ? " is" : " are") +
                                      " in use by another program");
    std::vector<Adapter> adapters;
    // Builds one object per listed port. Each is given qorvex::USB and an empty name, so the
    // library's discovery takes the next adapter that no object already holds.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        Adapter adapter;
        // Each discovery takes the first adapter no adapter object of ours holds yet.
        adapter.kestrix =
            built("adapter " + std::to_string(i + 1) + " of " + std::to_string(ports.size()), [&] {
                return std::make_unique<qorvex::Kestrix>(rate, global.verbose, qorvex::USB,
                                                         std::string());
            });
        // The port is read back from the bus because the library's discovery, not this loop,
        // decided which adapter this object got.
        adapter.port = adapter.kestrix->bus->getDeviceName();
        adapter.serial = getDeviceShortId(adapter.port);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

}  // namespace tornelctl
