#pragma once
// Shared by the examples: opening an adapter, adding a drive and reading a data-rate
// name.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <qorvex/driver/adapter_open.hpp>
#include <qorvex/driver/kestrix.hpp>

namespace example {

// "1M", "2M", "5M" or "8M" -> the rate; anything else -> false.
inline bool parseRate(const char* text, qorvex::KestrixBaudrate_E& rate) {
    static const struct {
        const char* name;
        qorvex::KestrixBaudrate_E rate;
    } rates[] = {{"1M", qorvex::BAUD_1M},
                 {"2M", qorvex::BAUD_2M},
                 {"5M", qorvex::BAUD_5M},
                 {"8M", qorvex::BAUD_8M}};
    for (const auto& r : rates) {
        if (std::strcmp(text, r.name) == 0) {
            rate = r.rate;
            return true;
        }
    }
    return false;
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

// Puts drive `id` on the adapter's drive list, with one more try when the first fails:
// the adapter has only 2 ms to acknowledge a drive, which a busy host can miss now and
// then. A first failed drive-add exchange is not reported, a second one is (by the
// library's own line).
inline bool addDrive(qorvex::Kestrix& kestrix, uint16_t id) {
    return kestrix.addTornel(id, false) || kestrix.addTornel(id);
}

}  // namespace example
