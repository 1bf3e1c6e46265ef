#include "ctl/adapter.hpp"

#include <utility>

#include <qorvex/driver/adapter_open.hpp>

namespace tornelctl {
namespace {

qorvex::AdapterTarget targetOf(const Globals& global, qorvex::KestrixBaudrate_E rate) {
    qorvex::AdapterTarget target;
    target.rate = rate;
    target.verbose = global.verbose;
    switch (global.link) {
        case Link::UsbDiscovery: break;
        case Link::Port: target.port = global.device; break;
        case Link::Serial: target.serial = global.device; break;
        case Link::Uart:
            target.bus = qorvex::UART;
            target.port = global.device;
            break;
        case Link::Spi:
            target.bus = qorvex::SPI;
            target.port = global.device;
            break;
    }
    return target;
}

// Every way of failing to open is status 3: nothing was sent to a drive.
Failure openFailure(qorvex::OpenError error, const std::string& message) {
    if (error == qorvex::OpenError::NoAdapter)
        return Failure(kNoAdapter, message + "; --port, --uart or --spi name one directly");
    return Failure(kNoAdapter, message);
}

Adapter adapterOf(qorvex::OpenResult& opened) {
    Adapter adapter;
    adapter.kestrix = std::move(opened.kestrix);
    adapter.port = opened.port;
    adapter.serial = opened.serial;
    return adapter;
}

}  // namespace

std::string Adapter::name() const { return serial.empty() ? port : port + " (" + serial + ")"; }

Adapter openAdapter(const Globals& global, qorvex::KestrixBaudrate_E rate) {
    qorvex::OpenResult opened = qorvex::openAdapter(targetOf(global, rate));
    if (!opened) throw openFailure(opened.error, opened.message);
    return adapterOf(opened);
}

std::vector<Adapter> openAllAdapters(const Globals& global, qorvex::KestrixBaudrate_E rate) {
    qorvex::AdapterSet set = qorvex::openEveryAdapter(rate, global.verbose);
    if (!set) throw openFailure(set.error, set.message);
    std::vector<Adapter> adapters;
    for (qorvex::OpenResult& opened : set.adapters) adapters.push_back(adapterOf(opened));
    return adapters;
}

}  // namespace tornelctl
