/*
 * Opens one Kestrix adapter over USB, UART or SPI, or every USB adapter at once. It returns an
 * OpenResult that holds either the adapter object or an error kind and a message for the user.
 * openAdapter sends a USB target without a port to discovery and every other target to openByPath.
 * Both paths probe a port before a TransportMaker builds a transport on it, and setUp then
 * constructs the Kestrix, working out from the link, the stop flag and KestrixSetup why it failed
 * when it throws. Stop requests are checked between steps and give the Stopped kind.
 */
#include <qorvex/driver/adapter_open.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <qorvex/transport/spiDevice.hpp>
#include <qorvex/transport/stop_request.hpp>
#include <qorvex/transport/uartDevice.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "driver/adapter_frames.hpp"
#include "transport/port_open.hpp"

namespace qorvex {

// The ids passed in are ones the discovery transport must pass over when it picks an adapter.
std::shared_ptr<Bus> TransportMaker::usbDiscovered(
    const std::vector<uint64_t>& idsInUse) const {
    return std::make_shared<UsbDevice>(UsbDevice::kAdapterVendor, UsbDevice::kAdapterModel,
                                       idsInUse);
}

std::shared_ptr<Bus> TransportMaker::usbPort(const std::string& path) const {
    return std::make_shared<UsbDevice>(path);
}

std::shared_ptr<Bus> TransportMaker::uart(const std::string& path) const {
    return std::make_shared<UartDevice>(path);
}

std::shared_ptr<Bus> TransportMaker::spi(const std::string& path) const {
    return std::make_shared<SpiDevice>(path);
}

// Gives each error kind a fixed short name. Failed, and any value the switch does not list, gives
// "failed".
const char* openErrorName(OpenError error) {
    switch (error) {
        case OpenError::None: return "none";
        case OpenError::NoAdapter: return "no-adapter";
        case OpenError::NoSuchSerial: return "no-such-serial";
        case OpenError::NotFound: return "not-found";
        case OpenError::PermissionDenied: return "permission-denied";
        case OpenError::InUse: return "in-use";
        case OpenError::NotADevice: return "not-a-device";
        case OpenError::NoAnswer: return "no-answer";
        case OpenError::FirmwareTooOld: return "firmware-too-old";
        case OpenError::LinkLost: return "link-lost";
        case OpenError::Stopped: return "stopped";
        case OpenError::Failed: break;
    }
    return "failed";
}

namespace {

// Builds an OpenResult that carries an error kind, a port and a message, and no adapter object.
OpenResult failure(OpenError error, const std::string& port, std::string message) {
    OpenResult result;
    result.error = error;
    result.port = port;
    result.message = std::move(message);
    return result;
}

// Joins items with ", ": {"a", "b"} gives "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::string noAdapterMessage() {
    // The message names the first and the last USB port, built from kUsbPortPrefix and
    // kUsbPortCount.
    return "no Kestrix adapter found: no port " + std::string(kUsbPortPrefix) + "0 to " +
           kUsbPortPrefix + std::to_string(kUsbPortCount - 1) +
           " is named as one by the device manager (is it plugged in?)";
}

OpenResult stopped(const std::string& port) {
    return failure(OpenError::Stopped, port, "stopped while opening the adapter");
}

// What a port that probePort did not find free means for the user.
OpenResult portFailure(BusType_E bus, const std::string& path, const PortProbe& probe) {
    // Free and Unusable fall through to the generic Failed result, which carries the errno text
    // from the probe.
    switch (probe.state) {
        case PortState::Free: break;
        case PortState::Missing:
            return failure(OpenError::NotFound, path,
                           "cannot open " + path + ": " + std::strerror(probe.error));
        case PortState::NoAccess:
            // The package's udev rule is what gives a USB adapter's port to its users;
            // the board's UART and SPI nodes belong to the system's own groups.
            return failure(OpenError::PermissionDenied, path,
                           "permission denied on " + path + ": " +
                               (bus == USB ? UsbDevice::kPermissionFixText
                                           : "your user needs read and write access to it "
                                             "(the group that owns it)"));
        case PortState::InUse:
            return failure(OpenError::InUse, path,
                           "the adapter at " + path + " is in use by another program");
        case PortState::NotADevice:
            return failure(OpenError::NotADevice, path,
                           path +
                               " is not a serial port or SPI device (not a character "
                               "device): nothing was written to it");
        case PortState::Unusable: break;
    }
    return failure(OpenError::Failed, path,
                   "cannot open " + path + ": " + std::strerror(probe.error));
}

// The transport's constructor threw although the port was free a moment before (it went,
// or another program took it, meanwhile), or threw for a reason of its own. The port is
// asked again for the cause; the thrown text is only passed on, never interpreted.
OpenResult transportFailure(BusType_E bus, const std::string& path, const std::string& text) {
    // The stop is checked first, so a port closed by a stop is not reported as a port problem.
    if (stopRequested()) return stopped(path);
    const PortProbe again = probePort(path);
    // A port that is no longer free is reported by its new state. Only a port that is still free
    // falls back to the thrown text.
    if (again.state != PortState::Free) return portFailure(bus, path, again);
    return failure(OpenError::Failed, path, path + ": " + text);
}

// Runs the transport constructor and turns a thrown C string or std::exception into a result.
// Success returns a default OpenResult and leaves the transport in `out`.
template <typename Make>
OpenResult withTransport(BusType_E bus, const std::string& path, Make&& make,
                         std::shared_ptr<Bus>& out) {
    try {
        out = make();
        return {};
    } catch (const char* text) {
        return transportFailure(bus, path, text ? text : "unknown error");
    } catch (const std::exception& error) {
        return transportFailure(bus, path, error.what());
    }
}

// Builds the adapter object on `bus`; on failure, says why from what the set-up saw.
OpenResult setUp(std::shared_ptr<Bus> bus, const AdapterTarget& target, OpenResult result) {
    // The port recorded is the one the transport reports, not the one asked for.
    const std::string path = bus->getDeviceName();
    result.port = path;
    // The Kestrix constructor fills in setup as it goes, so after a throw the code can read how
    // far it got.
    KestrixSetup setup;
    std::string thrown;
    try {
        result.kestrix = std::make_unique<Kestrix>(target.rate, target.verbose, bus, &setup);
        return result;
    } catch (const char* text) {
        thrown = text ? text : "unknown error";
    } catch (const std::exception& error) {
        thrown = error.what();
    }
    // The causes are checked in a fixed order: first a lost link, then a stop, then old firmware,
    // then a missing rate answer, and last the thrown text.
    if (bus->deviceGone())
        return failure(OpenError::LinkLost, path,
                       path + ": the adapter went away while it was being set up (unplugged?)");
    if (stopRequested()) return stopped(path);
    if (setup.firmwareTooOld)
        return failure(OpenError::FirmwareTooOld, path,
                       path + ": the adapter's firmware is " + getVersionString(setup.firmware) +
                           ", older than " + getVersionString(kOldestAdapterFirmware) +
                           ", the oldest this library works with: update the adapter");
    if (!setup.rateAnswered)
        return failure(OpenError::NoAnswer, path, path + ": no Kestrix adapter answered there");
    return failure(OpenError::Failed, path, path + ": " + thrown);
}

std::vector<uint64_t> idsOfThisProcess() {
    std::vector<uint64_t> ids;
    // These are the device ids of every Kestrix object that exists in this process, including ones
    // opened by earlier calls of openAdapter.
    for (Kestrix* k : Kestrix::instances) ids.push_back(k->getDeviceId());
    return ids;
}

// The USB ports the device manager names as adapters; a failure to ask it is a result.
OpenResult connectedPorts(std::vector<std::string>& ports) {
    try {
        // The device manager is asked only for ports with the adapter's vendor and model ids.
        ports =
            UsbDevice::getConnectedACMDevices(UsbDevice::kAdapterVendor, UsbDevice::kAdapterModel);
    } catch (const std::exception& error) {
        return failure(OpenError::Failed, "",
                       std::string("cannot ask the device manager for adapters: ") + error.what());
    }
    // A stop that arrives during the query ends here, before an empty list can be reported as no
    // adapter.
    if (stopRequested()) return stopped("");
    if (ports.empty()) return failure(OpenError::NoAdapter, "", noAdapterMessage());
    return {};
}

OpenResult openDiscovered(const AdapterTarget& target, const TransportMaker& maker) {
    std::vector<std::string> ports;
    OpenResult listed = connectedPorts(ports);
    if (!listed) return listed;

    // The discovery constructor takes the first adapter whose id it is not told to skip:
    // those of this process's adapter objects, of other serial numbers, and of ports
    // found not free. Ports after the chosen one are left alone, so that adapters
    // without a serial number (which share an id) can still be told apart by order.
    const std::vector<uint64_t> ours = idsOfThisProcess();
    std::vector<uint64_t> skip = ours;
    std::vector<std::string> connected;
    std::vector<std::pair<std::string, PortProbe>> refused;
    bool wantedSeen = false;
    std::string chosen, chosenSerial;
    // Every port is added to `connected`, even after one has been chosen, so that a missing serial
    // number can list all of them.
    for (const std::string& port : ports) {
        if (stopRequested()) return stopped("");
        const std::string serial = getDeviceShortId(port);
        // The id is a hash of the short serial. It is compared with the device ids of this
        // process's adapters and is what the skip list holds.
        const uint64_t id = hash(serial.c_str());
        connected.push_back(serial + " at " + port);
        if (!chosen.empty()) continue;
        if (!target.serial.empty() && serial != target.serial) {
            skip.push_back(id);
            continue;
        }
        wantedSeen = true;
        // A port this process already holds is already in skip. It is passed over without a probe
        // and is not counted as refused.
        if (std::find(ours.begin(), ours.end(), id) != ours.end()) continue;
        const PortProbe probe = probePort(port);
        if (probe.state == PortState::Free) {
            chosen = port;
            chosenSerial = serial;
        } else {
            refused.emplace_back(port, probe);
            skip.push_back(id);
        }
    }

    // With no port chosen, the checks go in order: serial number not seen, all matching ports held
    // by this process, a refused permission, several ports in use, and last the first refused
    // port.
    if (chosen.empty()) {
        if (!wantedSeen) {
            OpenResult result = failure(OpenError::NoSuchSerial, "",
                                        "no Kestrix adapter has serial number '" + target.serial +
                                            "' (connected: " + joined(connected) + ")");
            result.connected = connected;
            return result;
        }
        if (refused.empty())
            return failure(OpenError::InUse, "",
                           "every Kestrix adapter is in use by another adapter object of this "
                           "program");
        // The user can do something about a refused permission; say that first.
        for (const auto& [port, probe] : refused)
            if (probe.state == PortState::NoAccess) return portFailure(USB, port, probe);
        std::vector<std::string> inUse;
        for (const auto& [port, probe] : refused)
            if (probe.state == PortState::InUse) inUse.push_back(port);
        // With two or more ports in use, all of them are named. Otherwise the first in-use port is
        // reported, or else the first refused port.
        if (inUse.size() > 1)
            return failure(OpenError::InUse, "",
                           "every Kestrix adapter is in use by another program: " + joined(inUse));
        const auto held = std::find_if(refused.begin(), refused.end(), [](const auto& r) {
            return r.second.state == PortState::InUse;
        });
        const auto& first = held != refused.end() ? *held : refused.front();
        return portFailure(USB, first.first, first.second);
    }

    std::shared_ptr<Bus> bus;
    OpenResult made = withTransport(
        USB, chosen, [&] { return maker.usbDiscovered(skip); }, bus);
    if (!made) return made;
    OpenResult result;
    // The transport names the port it took; the chosen one unless the ports changed.
    if (bus->getDeviceName() == chosen) result.serial = chosenSerial;
    return setUp(std::move(bus), target, std::move(result));
}

OpenResult openByPath(const AdapterTarget& target, const TransportMaker& maker) {
    const BusType_E kind = target.bus;
    // With no port given, UART uses kDefaultUartPath and SPI uses kDefaultSpiPath.
    const std::string path = !target.port.empty() ? target.port
                             : kind == UART       ? kDefaultUartPath
                                                  : kDefaultSpiPath;
    // Nothing is written to a port before it is known to be a free character device.
    const PortProbe probe = probePort(path);
    if (probe.state != PortState::Free) return portFailure(kind, path, probe);
    std::shared_ptr<Bus> bus;
    OpenResult made = withTransport(
        kind, path,
        [&] {
            return kind == USB    ? maker.usbPort(path)
                   : kind == UART ? maker.uart(path)
                                  : maker.spi(path);
        },
        bus);
    if (!made) return made;
    return setUp(std::move(bus), target, OpenResult());
}

const TransportMaker& libraryTransports() {
    // A single TransportMaker, built on first use, serves every call that does not pass its own.
    static const TransportMaker maker;
    return maker;
}

}  // namespace

OpenResult openAdapter(const AdapterTarget& target) {
    return openAdapter(target, libraryTransports());
}

OpenResult openAdapter(const AdapterTarget& target, const TransportMaker& maker) {
    switch (target.bus) {
        case USB:
            // A USB target that names a port is opened by its path, skipping discovery and the
            // serial number match.
            if (!target.port.empty()) return openByPath(target, maker);
            return openDiscovered(target, maker);
        case UART:
        case SPI: return openByPath(target, maker);
    }
    // This is reached only for a bus value outside USB, UART and SPI.
    return failure(OpenError::Failed, target.port, "Error wrong bus type specified!");
}

AdapterSet openEveryAdapter(KestrixBaudrate_E rate, bool verbose) {
    return openEveryAdapter(rate, verbose, libraryTransports());
}

AdapterSet openEveryAdapter(KestrixBaudrate_E rate, bool verbose, const TransportMaker& maker) {
    AdapterSet set;
    // Each failure returns the set after clearing it, so the caller gets either every adapter or
    // none.
    auto fail = [&set](OpenError error, std::string message) {
        set.adapters.clear();  // all or none: those opened are closed again
        set.error = error;
        set.message = std::move(message);
        return std::move(set);
    };
    std::vector<std::string> ports;
    OpenResult listed = connectedPorts(ports);
    if (!listed) return fail(listed.error, listed.message);

    std::vector<std::string> inUse;
    // Every port is probed before any is opened. A state other than free or in use ends the call
    // at once; ports in use are collected so the message can name them all.
    for (const std::string& port : ports) {
        const PortProbe probe = probePort(port);
        if (probe.state == PortState::Free) continue;
        if (probe.state != PortState::InUse) {
            OpenResult refused = portFailure(USB, port, probe);
            return fail(refused.error, refused.message);
        }
        inUse.push_back(port);
    }
    if (!inUse.empty())
        return fail(OpenError::InUse, "not every adapter is free: " + joined(inUse) +
                                          (inUse.size() == 1 ? " is" : " are") +
                                          " in use by another program");

    AdapterTarget target;
    target.rate = rate;
    target.verbose = verbose;
    // Runs one discovery per listed port. The failure message says which one failed, for example
    // "adapter 2 of 3: ...".
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Each discovery takes the first adapter no adapter object of ours holds yet.
        OpenResult opened = openAdapter(target, maker);
        if (!opened)
            return fail(opened.error, "adapter " + std::to_string(i + 1) + " of " +
                                          std::to_string(ports.size()) + ": " + opened.message);
        set.adapters.push_back(std::move(opened));
    }
    return set;
}

}  // namespace qorvex
