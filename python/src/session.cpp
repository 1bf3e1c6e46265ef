#include "session.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <qorvex/driver/adapter_open.hpp>
#include <qorvex/driver/value_bounds.hpp>
#include <qorvex/transport/spiDevice.hpp>
#include <qorvex/transport/uartDevice.hpp>
#include <qorvex/transport/usbDevice.hpp>

namespace qorvex_py {

namespace {

// Kestrix::instances is a plain vector: adapters are built and destroyed one at a time
// in the process, whichever Python thread does it.
std::mutex& instancesMutex() {
    static std::mutex mutex;
    return mutex;
}

// The library's transport, waiting for each answer at least the slot's least time.
template <typename Base>
class StretchedBus final : public Base {
public:
    template <typename... Args>
    explicit StretchedBus(std::shared_ptr<LinkSettings> slot, Args&&... args)
        : Base(std::forward<Args>(args)...), slot_(std::move(slot)) {}

    bool transmit(char* frame, int length, bool waitForResponse, int timeoutMs, int responseLength,
                  bool faultVerbose) override {
        return Base::transmit(frame, length, waitForResponse, stretched(timeoutMs), responseLength,
                              faultVerbose);
    }

    bool receive(int responseLength, int timeoutMs, bool checkCrc, bool faultVerbose) override {
        return Base::receive(responseLength, stretched(timeoutMs), checkCrc, faultVerbose);
    }

private:
    int stretched(int timeoutMs) const {
        return std::max(timeoutMs, slot_->minTimeoutMs.load(std::memory_order_relaxed));
    }

    std::shared_ptr<LinkSettings> slot_;
};

// The library's transports, each wrapped as above; the library's openAdapter decides
// which one to build.
class StretchedTransports final : public qorvex::TransportMaker {
public:
    explicit StretchedTransports(std::shared_ptr<LinkSettings> slot) : slot_(std::move(slot)) {}

    std::shared_ptr<qorvex::Bus> usbDiscovered(
        const std::vector<uint64_t>& idsInUse) const override {
        return std::make_shared<StretchedBus<UsbDevice>>(slot_, UsbDevice::kAdapterVendor,
                                                        UsbDevice::kAdapterModel, idsInUse);
    }
    std::shared_ptr<qorvex::Bus> usbPort(const std::string& path) const override {
        return std::make_shared<StretchedBus<UsbDevice>>(slot_, path);
    }
    std::shared_ptr<qorvex::Bus> uart(const std::string& path) const override {
        return std::make_shared<StretchedBus<UartDevice>>(slot_, path);
    }
    std::shared_ptr<qorvex::Bus> spi(const std::string& path) const override {
        return std::make_shared<StretchedBus<SpiDevice>>(slot_, path);
    }

private:
    std::shared_ptr<LinkSettings> slot_;
};

qorvex::BusType_E busOf(Link link) {
    switch (link) {
        case Link::Uart: return qorvex::UART;
        case Link::Spi: return qorvex::SPI;
        case Link::Usb: break;
    }
    return qorvex::USB;
}

}  // namespace

std::atomic<int>& minimumAnswerWaitMs() {
    static std::atomic<int> ms{0};
    return ms;
}

Session::Session(Link link, const std::string& port, const std::string& serial,
                 qorvex::KestrixBaudrate_E rate, bool verbose)
    : link_(link), slot_(std::make_shared<LinkSettings>()) {
    slot_->minTimeoutMs.store(minimumAnswerWaitMs().load());
    // A slow device manager or a silent adapter can hold the opening for many seconds:
    // Ctrl-C ends it (the library's "Adapter search stopped", or a failed set-up) and
    // raises KeyboardInterrupt instead.
    const InterruptScope interrupt;
    raisePendingSignals();
    try {
        open(link, port, serial, rate, verbose);
    } catch (...) {
        raisePendingSignals();
        throw;
    }
    if (PyErr_CheckSignals() != 0) {
        // Opened in spite of the Ctrl-C: give the port back before raising.
        const py::error_already_set interrupted;
        destroyAdapter();
        throw interrupted;
    }
}

void Session::open(Link link, const std::string& port, const std::string& serial,
                   qorvex::KestrixBaudrate_E rate, bool verbose) {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(instancesMutex());
    qorvex::AdapterTarget target;
    target.bus = busOf(link);
    target.port = port;
    target.serial = serial;
    target.rate = rate;
    target.verbose = verbose;
    qorvex::OpenResult opened = qorvex::openAdapter(target, StretchedTransports(slot_));
    if (!opened) throw OpenFailure(opened.error, opened.message);
    kestrix_ = std::move(opened.kestrix);
    // Drive objects index the list while other threads may add to it: it must never
    // move, and the library lists at most kMaxTornels drives.
    kestrix_->tornels.reserve(qorvex::Kestrix::kMaxTornels);
}

void Session::destroyAdapter() {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(instancesMutex());
    kestrix_.reset();
}

Session::~Session() {
    // Reached from Python's garbage collector with the GIL held; the loop threads never
    // need the GIL, so stopping them here cannot deadlock.
    if (kestrix_) {
        std::lock_guard<std::mutex> lock(instancesMutex());
        kestrix_.reset();
    }
}

void Session::checkCallable() const {
    if (closed_) throw Error(kClosedText);
    if (owner_.load() == std::this_thread::get_id())
        throw Error(
            "the adapter is busy with the operation this call comes from (a flash's progress "
            "callable may read drive records, not use the adapter)");
}

void Session::close() {
    if (closed_) return;
    checkCallable();
    closed_ = true;  // drive records are off limits from now on
    py::gil_scoped_release nogil;
    std::unique_ptr<qorvex::Kestrix> kestrix;
    {
        std::lock_guard<std::mutex> lock(opMutex_);
        kestrix = std::move(kestrix_);
    }
    // Stops the loop if it runs (joining its threads) and closes the port.
    std::lock_guard<std::mutex> lock(instancesMutex());
    kestrix.reset();
}

std::size_t Session::indexOf(uint16_t canId) {
    qorvex::Kestrix& k = shared();
    const std::size_t count = driveCount();
    for (std::size_t i = 0; i < count; ++i)
        if (k.tornels[i].getCanId() == canId) return i;
    // The library's own lookup text.
    throw "getTornelFromList(id): Id not found on the list!";
}

void Session::publishDrives(const qorvex::Kestrix& kestrix) {
    driveCount_.store(kestrix.tornels.size(), std::memory_order_release);
}

void warnDeprecated(const char* text) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) != 0) throw py::error_already_set();
}

void requireConfigMode(qorvex::Kestrix& kestrix, const char* what) {
    if (kestrix.inUpdateMode())
        throw Error(std::string(what) + " is refused while the update loop runs: call end() first");
}

bool toInteger(py::handle value, long long& out) {
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) out = overflow < 0 ? -1 : 0x7FFFFFFFFFFFFFFFLL;
    return true;
}

uint16_t toCanId(py::handle value) {
    if (py::isinstance<Drive>(value)) return value.cast<const Drive&>().canId;
    long long id = 0;
    if (!toInteger(value, id))
        throw py::type_error("a drive is given as its CAN id (int) or as a qorvex.Drive, not " +
                             py::repr(value).cast<std::string>());
    if (id < 0 || id > 0xFFFF)
        throw py::value_error("CAN id out of range 0..65535: " +
                              py::repr(value).cast<std::string>());
    return static_cast<uint16_t>(id);
}

qorvex::KestrixBaudrate_E toRate(py::handle value) {
    long long mbps = 0;
    if (toInteger(value, mbps))
        if (const auto rate = qorvex::baudrateFromMbps(mbps)) return *rate;
    throw py::value_error("rate must be 1, 2, 5 or 8 (Mbps), not " +
                          py::repr(value).cast<std::string>());
}

double toDouble(py::handle value, const std::string& what) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::value_error("value " + py::repr(value).cast<std::string>() + " for " + what +
                              ": " + qorvex::kFloatRangeText);
    }
    return number;
}

std::vector<uint8_t> bufferBytes(py::handle value, const char* what) {
    if (!PyObject_CheckBuffer(value.ptr()) || py::isinstance<py::str>(value))
        throw py::type_error(std::string(what) +
                             " must be bytes, bytearray or memoryview, not " +
                             std::string(Py_TYPE(value.ptr())->tp_name));
    Py_buffer view;
    // Strides and format allowed: whatever the layout, PyBuffer_ToContiguous below copies
    // the elements in their logical order.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    std::vector<uint8_t> bytes(static_cast<std::size_t>(view.len));
    const int copied = bytes.empty() ? 0 : PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
    PyBuffer_Release(&view);
    if (copied != 0) throw py::error_already_set();
    return bytes;
}

}  // namespace qorvex_py
