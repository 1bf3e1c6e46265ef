#include <qorvex/driver/kestrix.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>

#include <qorvex/transport/crc.hpp>
#include <qorvex/transport/default_paths.hpp>
#include <qorvex/transport/log_stream.hpp>
#include <qorvex/transport/spiDevice.hpp>
#include <qorvex/transport/uartDevice.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "driver/adapter_frames.hpp"
#include "transport/clock.hpp"

namespace qorvex {

const std::string statusOK = "  \x1b[1;32m[OK]\x1b[0m";
const std::string statusFAIL = "  \x1b[1;31m[FAILED]\x1b[0m";

mystreambuf nostreambuf;
std::ostream nocout(&nostreambuf);

std::vector<Kestrix*> Kestrix::instances;

namespace {

constexpr int kGenericSendBuffer = 96;

// The rate command: request and answer lengths, and the adapter's time for it.
constexpr uint32_t kRateRequestLength = 2;
constexpr uint32_t kRateAnswerLength = 6;
constexpr uint32_t kRateAnswerWithinMs = 50;

// The receive buffer as bytes, for the answer decoders.
const uint8_t* rxBytes(Bus& bus) { return reinterpret_cast<const uint8_t*>(bus.getRxBuffer(0)); }

const version_ut kLibraryVersion = makeVersion('r', 4, 5, 3);

std::vector<uint64_t> idsInUse() {
    std::vector<uint64_t> ids;
    ids.reserve(Kestrix::instances.size());
    for (Kestrix* k : Kestrix::instances) ids.push_back(k->getDeviceId());
    return ids;
}

std::shared_ptr<Bus> newSpi(const std::string& path) { return std::make_shared<SpiDevice>(path); }

std::shared_ptr<Bus> newUart(const std::string& path) { return std::make_shared<UartDevice>(path); }

// The transport for a kind of bus, built before the adapter object exists.
std::shared_ptr<Bus> buildBus(BusType_E busType, const std::string& device) {
    switch (busType) {
        case USB:
            return std::make_shared<UsbDevice>(UsbDevice::kAdapterVendor, UsbDevice::kAdapterModel,
                                               idsInUse());
        case SPI: return newSpi(device.empty() ? kDefaultSpiPath : device);
        case UART: return newUart(device.empty() ? kDefaultUartPath : device);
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
    : Kestrix(rate, verbose, std::move(transport), nullptr) {}

Kestrix::Kestrix(KestrixBaudrate_E rate, bool verbose, std::shared_ptr<Bus> transport,
                 KestrixSetup* setup)
    : tornels(),
      reg(),
      kestrixCompatibleVersion(kOldestAdapterFirmware),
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

    if (!setRate(rate, true, setup)) {
        log() << "Failed to set up Kestrix baudrate @" << static_cast<int>(rate) << "Mbps!"
              << statusFAIL << std::endl;
        throw kBaudrateSetupFailedText;
    }

    switch (bus->getType()) {
        case USB:
            log() << "Kestrix at " << bus->getDeviceName() << ", ID: 0x" << std::hex
                  << getDeviceId() << std::dec << " ready (USB)" << std::endl;
            break;
        case SPI: log() << "Kestrix ready (SPI)" << std::endl; break;
        case UART: log() << "Kestrix ready (UART)" << std::endl; break;
    }

    reg = std::make_shared<Register>(this);
    instances.push_back(this);
}

Kestrix::Kestrix(KestrixBaudrate_E rate, bool verbose, BusType_E busType, std::string device)
    : Kestrix(rate, verbose, buildBus(busType, device)) {}

Kestrix::~Kestrix() {
    if (owner_.inherited()) {
        // A child of fork(): the adapter and the loop are the parent's.
        abandonInheritedLoop();
    } else if (inUpdateMode()) {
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
    logStream() << "[KESTRIX] ";
    return logStream();
}

bool Kestrix::sendBusFrame(BusFrameId_t id, uint32_t timeoutMs, const uint8_t* payload,
                           uint32_t length, uint32_t responseLength) {
    // UART and SPI write their CRC trailer behind the frame in this buffer.
    uint8_t frame[kMaxBusFrame + Crc::kTrailerSize] = {};
    // A request outside 1..128 bytes would overrun the request buffer.
    if (!encodeBusRequest(id, payload, length, frame)) return false;

    // The adapter answers a command within the command's own timeout.
    if (!bus->exchange(reinterpret_cast<char*>(frame), static_cast<int>(length),
                       static_cast<int>(timeoutMs), static_cast<int>(responseLength), true,
                       static_cast<int>(timeoutMs))) {
        return false;
    }
    if (busAnswerPasses(id, rxBytes(*bus))) return true;
    // Whole, but not this command's answer, or one it cannot read: the next exchange
    // puts the line back in step first.
    bus->markOutOfStep();
    return false;
}

bool Kestrix::sendGenericFDCanFrame(uint16_t targetId, int32_t length, const uint8_t* txBuffer,
                                    uint8_t* rxBuffer, int32_t timeoutMs) {
    uint8_t frame[kGenericSendBuffer] = {};
    const int32_t frameLength = encodeGenericRequest(targetId, txBuffer, length, timeoutMs, frame);
    if (frameLength < 0) return false;

    // The adapter answers within its wait for the drive (plus its link's time).
    if (!bus->exchange(reinterpret_cast<char*>(frame), frameLength, timeoutMs, kGenericAnswerMax,
                       false, genericAdapterWait(timeoutMs))) {
        return false;
    }
    const std::optional<GenericAnswer> answer =
        decodeGenericAnswer(rxBytes(*bus), bus->getBytesReceived());
    if (!answer) {
        bus->markOutOfStep();  // as above
        return false;
    }
    if (answer->size > 0 && rxBuffer != nullptr) {
        std::memcpy(rxBuffer, answer->data, static_cast<size_t>(answer->size));
    }
    return true;
}

bool Kestrix::configKestrixBaudrate(KestrixBaudrate_E rate, bool printVersionInfo) {
    return setRate(rate, printVersionInfo, nullptr);
}

bool Kestrix::setRate(KestrixBaudrate_E rate, bool printVersionInfo, KestrixSetup* setup) {
    baud = rate;
    const uint8_t payload = rate;
    // This same request is the line's step probe (Bus::exchange): its answer begins with
    // a byte no drive answer begins with, and it leaves the adapter at the rate this
    // object holds, whatever the missed exchange was.
    uint8_t probe[kRateRequestLength + Crc::kTrailerSize] = {};
    encodeBusRequest(BUS_FRAME_CONFIG_BAUDRATE, &payload, kRateRequestLength, probe);
    bus->setStepProbeRequest(probe, kRateRequestLength, kRateAnswerWithinMs);
    if (!sendBusFrame(BUS_FRAME_CONFIG_BAUDRATE, kRateAnswerWithinMs, &payload, kRateRequestLength,
                      kRateAnswerLength)) {
        return false;
    }
    if (bus->getBytesReceived() == static_cast<int32_t>(kRateAnswerLength)) {
        bus->setStepProbeAnswer(rxBytes(*bus), static_cast<int>(kRateAnswerLength));
    }

    const version_ut firmware = decodeVersionAnswer(rxBytes(*bus), bus->getBytesReceived());
    if (setup) {
        setup->rateAnswered = true;
        setup->firmware = firmware;
    }
    if (!printVersionInfo) return true;

    if (firmware.i < kestrixCompatibleVersion.i) {
        if (setup) setup->firmwareTooOld = true;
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
    return std::make_shared<UsbDevice>(std::move(vendor), std::move(model), std::move(ids));
}

bool Kestrix::inUpdateMode() { return mode.load() == UPDATE; }

std::vector<uint16_t> Kestrix::ping() { return ping(getCurrentBaudrate()); }

std::vector<uint16_t> Kestrix::ping(KestrixBaudrate_E rate) {
    std::vector<uint16_t> found;

    // The loop threads own the transport; the rate change would reach the adapter
    // between their frames. Refused before the rate is even recorded.
    if (inUpdateMode()) {
        log() << "Pinging drives failed" << statusFAIL << std::endl;
        return found;
    }
    if (!configKestrixBaudrate(rate, false)) return found;
    log() << "Starting pinging drives at baudrate: " << static_cast<int>(rate) << "M" << std::endl;
    if (!sendBusFrame(BUS_FRAME_PING_START, 2000, nullptr, 2, 33)) return found;

    found = decodePingAnswer(rxBytes(*bus), bus->getBytesReceived());

    if (found.empty()) {
        log() << "No drives found." << std::endl;
        return found;
    }
    log() << "Found drives." << std::endl;
    for (std::size_t n = 0; n < found.size(); ++n) {
        const uint16_t id = found[n];
        log() << n + 1 << ": ID = " << id << " (0x" << std::hex << id << std::dec << ")"
              << std::endl;
        if (id > kHighestDriveId) {
            log() << "Error! This ID is invalid! Probably two or more drives share same ID."
                  << "Communication will most likely be broken until IDs are unique!" << statusFAIL
                  << std::endl;
            return {};
        }
    }
    return found;
}

}  // namespace qorvex
