#include <qorvex/driver/kestrix.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/spiDevice.hpp>
#include <qorvex/transport/uartDevice.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "transport/clock.hpp"

namespace qorvex {

const std::string statusOK = "  \x1b[1;32m[OK]\x1b[0m";
const std::string statusFAIL = "  \x1b[1;31m[FAILED]\x1b[0m";

mystreambuf nostreambuf;
std::ostream nocout(&nostreambuf);

std::vector<Kestrix*> Kestrix::instances;

namespace {

constexpr uint32_t kMaxBusFrame = 128;
constexpr int32_t kMaxCanData = 64;
constexpr int32_t kGenericHeader = 5;
constexpr int32_t kGenericAnswerMax = 2 + kMaxCanData;
constexpr int kGenericSendBuffer = 96;

constexpr const char* kUsbVendor = "Qorvelon";
constexpr const char* kUsbModel = "ZQ_USB-TO-CAN";
constexpr const char* kDefaultSpiPath = "/dev/spidev0.0";
constexpr const char* kDefaultUartPath = "/dev/ttyAMA0";

constexpr version_ut makeVersion(char tag, uint8_t revision, uint8_t minor, uint8_t major) {
    // Built from the bytes so that the value does not depend on union punning.
    version_ut v{};
    v.i = static_cast<uint32_t>(static_cast<uint8_t>(tag)) |
          (static_cast<uint32_t>(revision) << 8) | (static_cast<uint32_t>(minor) << 16) |
          (static_cast<uint32_t>(major) << 24);
    return v;
}

const version_ut kLibraryVersion = makeVersion('r', 4, 5, 3);

std::vector<unsigned long> idsInUse() {
    std::vector<unsigned long> ids;
    ids.reserve(Kestrix::instances.size());
    for (Kestrix* k : Kestrix::instances) ids.push_back(k->getDeviceId());
    return ids;
}

std::shared_ptr<Bus> newSpi(const std::string& path) { return std::make_shared<SpiDevice>(path); }

std::shared_ptr<Bus> newUart(const std::string& path) {
    return std::make_shared<UartDevice>(path);
}

// The transport for a kind of bus, built before the adapter object exists.
std::shared_ptr<Bus> buildBus(BusType_E busType, const std::string& device) {
    switch (busType) {
        case USB:
            return std::make_shared<UsbDevice>(kUsbVendor, kUsbModel, idsInUse());
        case SPI:
            return newSpi(device.empty() ? kDefaultSpiPath : device);
        case UART:
            return newUart(device.empty() ? kDefaultUartPath : device);
    }
    throw "Error wrong bus type specified!";
}

}  // namespace

std::string getVersionString(const version_ut& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.revision);
    if (version.tag != 'r' && version.tag != 'R') {
        text += '.';
        text += version.tag;
    }
    return text;
}

int64_t getTimestamp() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

Kestrix::Kestrix(KestrixBaudrate_E rate, bool verbose, std::shared_ptr<Bus> transport)
    : tornels(),
      reg(),
      kestrixCompatibleVersion(makeVersion('r', 0, 2, 2)),
      tornelCompatibleVersion(makeVersion('r', 0, 4, 2)),
      transmitted(),
      received(),
      printVerbose(verbose),
      mode(CONFIG),
      bus(std::move(transport)),
      shouldStopReceiver(false),
      shouldStopTransmitter(false),
      baud(rate),
      msgsSent(0),
      actualCommunicationFrequency(0.0f),
      transmitDelayUs(kMinTransmitDelayUs) {
    if (!bus) throw "Kestrix needs a transport object!";

    log() << "Kestrix library version: v" << getVersion() << std::endl;

    reset();
    // The adapter restarts after the reset before it takes the next command.
    pauseUs(5000);

    if (!configKestrixBaudrate(rate, true)) {
        log() << "Failed to set up Kestrix baudrate @" << static_cast<int>(rate) << "Mbps!"
              << statusFAIL << std::endl;
        throw "Failed to set up Kestrix baudrate!";
    }

    switch (bus->getType()) {
        case USB:
            log() << "Kestrix at " << bus->getDeviceName() << ", ID: 0x" << std::hex
                  << getDeviceId() << std::dec << " ready (USB)" << std::endl;
            break;
        case SPI:
            log() << "Kestrix ready (SPI)" << std::endl;
            break;
        case UART:
            log() << "Kestrix ready (UART)" << std::endl;
            break;
    }

    reg = std::make_shared<Register>(this);
    instances.push_back(this);
}

Kestrix::Kestrix(KestrixBaudrate_E rate, bool verbose, BusType_E busType, std::string device)
    : Kestrix(rate, verbose, buildBus(busType, device)) {}

Kestrix::~Kestrix() {
    if (inUpdateMode()) {
        // A destructor cannot pass an error on: the transport's fatal error while
        // stopping the loop is reported and destruction goes on.
        try {
            end();
        } catch (const char* error) {
            log() << error << statusFAIL << std::endl;
        }
    }
    instances.erase(std::remove(instances.begin(), instances.end(), this), instances.end());
}

std::ostream& Kestrix::log() {
    if (!printVerbose) return nocout;
    std::cout << "[KESTRIX] ";
    return std::cout;
}

bool Kestrix::sendBusFrame(BusFrameId_t id, uint32_t timeoutMs, const uint8_t* payload,
                           uint32_t length, uint32_t responseLength) {
    // A request outside 1..128 bytes would overrun the request buffer.
    if (length < 1 || length > kMaxBusFrame) return false;
    // UART and SPI write their CRC trailer behind the frame in this buffer.
    char frame[kMaxBusFrame + Crc::kTrailerSize] = {};
    frame[0] = static_cast<char>(id);
    if (payload != nullptr) std::memcpy(frame + 1, payload, length - 1);

    // The adapter answers a command within the command's own timeout.
    if (!bus->exchange(frame, static_cast<int>(length), static_cast<int>(timeoutMs),
                       static_cast<int>(responseLength), true, static_cast<int>(timeoutMs))) {
        return false;
    }
    const auto first = static_cast<uint8_t>(*bus->getRxBuffer(0));
    const auto status = static_cast<uint8_t>(*bus->getRxBuffer(1));
    if (first == id && status == 1) return true;
    // The discovery answer has no status byte; an answer that begins with 1 passes.
    return first == 1;
}

bool Kestrix::sendGenericFDCanFrame(uint16_t targetId, int32_t length, const uint8_t* txBuffer,
                                    uint8_t* rxBuffer, int32_t timeoutMs) {
    if (length < 0 || length > kMaxCanData || (length > 0 && txBuffer == nullptr)) return false;

    char frame[kGenericSendBuffer] = {};
    frame[0] = static_cast<char>(BUS_FRAME_GENERIC_FRAME);
    frame[1] = static_cast<char>(length);
    // The adapter waits for the drive a little less than the host waits for the
    // adapter; the byte keeps only the low 8 bits (500 ms gives 241).
    const uint8_t adapterWait =
        timeoutMs >= 3 ? static_cast<uint8_t>((timeoutMs - 3) & 0xFF) : static_cast<uint8_t>(3);
    frame[2] = static_cast<char>(adapterWait);
    frame[3] = static_cast<char>(targetId & 0xFF);
    frame[4] = static_cast<char>(targetId >> 8);
    if (length > 0) std::memcpy(frame + kGenericHeader, txBuffer, static_cast<size_t>(length));

    // The adapter answers within its wait for the drive (plus its link's time).
    if (!bus->exchange(frame, kGenericHeader + length, timeoutMs, kGenericAnswerMax, false,
                       adapterWait)) {
        return false;
    }
    const int32_t receivedBytes = bus->getBytesReceived();
    if (receivedBytes < 2 || receivedBytes > kGenericAnswerMax) return false;
    if (static_cast<uint8_t>(*bus->getRxBuffer(0)) != BUS_FRAME_GENERIC_FRAME) return false;
    if (static_cast<uint8_t>(*bus->getRxBuffer(1)) != 1) return false;

    const int32_t dataBytes = std::min(receivedBytes - 2, kMaxCanData);
    if (dataBytes > 0 && rxBuffer != nullptr) {
        std::memcpy(rxBuffer, bus->getRxBuffer(2), static_cast<size_t>(dataBytes));
    }
    return true;
}

bool Kestrix::configKestrixBaudrate(KestrixBaudrate_E rate, bool printVersionInfo) {
    baud = rate;
    const uint8_t payload = rate;
    if (!sendBusFrame(BUS_FRAME_CONFIG_BAUDRATE, 50, &payload, 2, 6)) return false;

    // Bytes the answer did not reach count as 0: behind a short answer the buffer holds
    // the UART link's CRC trailer, which must not pass for a version.
    const int32_t received = bus->getBytesReceived();
    const auto versionByte = [&](int32_t at) {
        return at < received ? static_cast<uint8_t>(*bus->getRxBuffer(at)) : uint8_t{0};
    };
    const version_ut firmware = makeVersion(static_cast<char>(versionByte(2)), versionByte(3),
                                            versionByte(4), versionByte(5));
    if (!printVersionInfo) return true;

    if (firmware.i < kestrixCompatibleVersion.i) {
        log() << "Your Kestrix device firmware seems to be out-dated. Please see the manual for "
                 "intructions on how to update."
              << std::endl;
        return false;
    }
    log() << "Device firmware version: v" << getVersionString(firmware) << std::endl;
    return true;
}

bool Kestrix::reset() { return sendBusFrame(BUS_FRAME_RESET, 100, nullptr, 2, 2); }

std::string Kestrix::getVersion() { return getVersionString(kLibraryVersion); }

uint64_t Kestrix::getDeviceId() { return bus->getId(); }

KestrixBaudrate_E Kestrix::getCurrentBaudrate() { return baud; }

void Kestrix::setVebose(bool verbose) { printVerbose = verbose; }

std::shared_ptr<Bus> Kestrix::makeBus(BusType_E busType, const std::string& device) {
    return buildBus(busType, device);
}

std::shared_ptr<Bus> Kestrix::createSpi() { return newSpi(kDefaultSpiPath); }

std::shared_ptr<Bus> Kestrix::createUart() { return newUart(kDefaultUartPath); }

std::shared_ptr<Bus> Kestrix::createUsb(std::string vendor, std::string model,
                                        std::vector<uint64_t> ids) {
    return std::make_shared<UsbDevice>(std::move(vendor), std::move(model),
                                       std::vector<unsigned long>(ids.begin(), ids.end()));
}

bool Kestrix::inUpdateMode() { return mode.load() == UPDATE; }

std::vector<uint16_t> Kestrix::ping() { return ping(getCurrentBaudrate()); }

std::vector<uint16_t> Kestrix::ping(KestrixBaudrate_E rate) {
    constexpr int kSlots = 16;
    constexpr uint16_t kHighestValidId = 2000;
    std::vector<uint16_t> found;

    // The loop threads own the transport; the rate change would reach the adapter
    // between their frames. Refused before the rate is even recorded.
    if (inUpdateMode()) {
        log() << "Pinging drives failed" << statusFAIL << std::endl;
        return found;
    }
    if (!configKestrixBaudrate(rate, false)) return found;
    log() << "Starting pinging drives at baudrate: " << static_cast<int>(rate) << "M"
          << std::endl;
    if (!sendBusFrame(BUS_FRAME_PING_START, 2000, nullptr, 2, 33)) return found;

    // Slots the answer did not reach count as the end marker.
    const int32_t receivedBytes = std::min<int32_t>(bus->getBytesReceived(), 1 + 2 * kSlots);
    for (int k = 0; k < kSlots; ++k) {
        const int low = 1 + 2 * k;
        if (low + 2 > receivedBytes) break;
        const uint16_t id =
            static_cast<uint16_t>(static_cast<uint8_t>(*bus->getRxBuffer(low)) |
                                  (static_cast<uint8_t>(*bus->getRxBuffer(low + 1)) << 8));
        if (id == 0) break;
        found.push_back(id);
    }

    if (found.empty()) {
        log() << "No drives found." << std::endl;
        return found;
    }
    log() << "Found drives." << std::endl;
    for (std::size_t n = 0; n < found.size(); ++n) {
        const uint16_t id = found[n];
        log() << n + 1 << ": ID = " << id << " (0x" << std::hex << id << std::dec << ")"
              << std::endl;
        if (id > kHighestValidId) {
            log() << "Error! This ID is invalid! Probably two or more drives share same ID."
                  << "Communication will most likely be broken until IDs are unique!"
                  << statusFAIL << std::endl;
            return {};
        }
    }
    return found;
}

}  // namespace qorvex
