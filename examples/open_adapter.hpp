#pragma once
// Shared by the examples: opening an adapter, adding a drive and reading a data-rate
// name.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <qorvex/driver/adapter_open.hpp>
#include <qorvex/driver/kestrix.hpp>

namespace example {

// "1M", "2M", "5M" or "8M" -> the rate, by the library's names; anything else -> false.
inline bool parseRate(const char* text, qorvex::KestrixBaudrate_E& rate) {
    const std::optional<qorvex::KestrixBaudrate_E> named = qorvex::baudrateFromName(text);
    if (named) rate = *named;
    return named.has_value();
}

// Opens the adapter on `port`. "auto" takes the first free USB adapter that the device
// manager names, as the tolvane tool does; any other text is the path of its serial port
// (for example the pseudo-terminal that kestrix-sim prints). When it cannot be opened,
// throws std::runtime_error with the library's account of why (permission denied,
// in use, no adapter answered, ...); result.error says the same as a value.
inline std::unique_ptr<qorvex::Kestrix> openAdapter(const std::string& port,
                                                    qorvex::KestrixBaudrate_E rate) {
    qorvex::AdapterTarget target;
    target.port = port == "auto" ? "" : port;
    target.rate = rate;
    target.verbose = true;  // the adapter log: "[KESTRIX] ..." lines on stdout
    qorvex::OpenResult result = qorvex::openAdapter(target);
    if (!result) throw std::runtime_error(result.message);
    return std::move(result.kestrix);
}

// Puts drive `id` on the adapter's drive list with the library's retry for a busy
// adapter; only the last failed try is reported.
inline bool addDrive(qorvex::Kestrix& kestrix, uint16_t id) {
    return qorvex::addTornelRetrying(kestrix, id);
}

}  // namespace example
