#pragma once
// Opening an adapter as a program's user means it: by port path, by USB serial number, or
// the first free USB adapter, on USB, UART or SPI, with a result that says what went
// wrong in a form a program can act on. It sits beside the Kestrix constructors (which
// keep their own behaviour and texts) and uses them.
//
// The cause of a failure is found where it arises: the errno of opening the port, its
// lock, the file's kind, the adapter's answer to the rate command and its firmware
// version, the transport's lost link, the stop request. Nothing is read back from a
// thrown text.

#include <memory>
#include <string>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/bus.hpp>
#include <qorvex/transport/default_paths.hpp>

namespace qorvex {

enum class OpenError {
    None,              // opened: OpenResult::kestrix is ready
    NoAdapter,         // USB: no port /dev/ttyACM0..9 is named as an adapter
    NoSuchSerial,      // USB: adapters are connected, none with that serial number
    NotFound,          // the port does not exist (or is gone)
    PermissionDenied,  // the system refused this user the port
    InUse,             // another program holds the port, or every adapter is held
    NotADevice,        // the path is a regular file, a fifo, ...: nothing was written
    NoAnswer,          // nothing answered the rate command as an adapter does
    FirmwareTooOld,    // the adapter answered with firmware older than 2.2.0
    LinkLost,          // the device went away while it was being set up
    Stopped,           // the stop request (stop_request.hpp) came while opening
    Failed,            // anything else; the message has the system's or library's text
};

// "permission-denied", "in-use", ...: a stable name for logs and bindings.
const char* openErrorName(OpenError error);

// Which adapter to open.
struct AdapterTarget {
    BusType_E bus = USB;
    // A device path. Empty: on USB the first free adapter that discovery finds (or the
    // one with `serial`), on UART kDefaultUartPath, on SPI kDefaultSpiPath.
    std::string port;
    // USB only, without `port`: the adapter whose serial number (ID_SERIAL_SHORT) this is.
    std::string serial;
    KestrixBaudrate_E rate = BAUD_1M;
    bool verbose = false;  // the adapter object's log ("[KESTRIX] ..." lines)
};

struct OpenResult {
    std::unique_ptr<Kestrix> kestrix;  // set exactly when error is None
    OpenError error = OpenError::None;
    // What went wrong, in plain language, naming the port; empty on success.
    std::string message;
    // The port opened, or the one that failed; empty when none was chosen.
    std::string port;
    // The USB serial number of the adapter opened through discovery; empty otherwise.
    std::string serial;
    // With NoSuchSerial: the adapters connected, "KX0001 at /dev/ttyACM0" each.
    std::vector<std::string> connected;

    explicit operator bool() const { return error == OpenError::None; }
};

// Builds the transport openAdapter has settled on. The library's own transports by
// default; a caller that wraps them (a binding that watches every exchange, a test that
// waits longer on a loaded machine) derives from this. Each may throw what the
// transport's constructor throws.
class TransportMaker {
public:
    virtual ~TransportMaker() = default;
    // USB discovery: the first adapter whose id is not in `idsInUse` (UsbDevice's
    // discovery constructor, with setserial and exclusive mode).
    virtual std::shared_ptr<Bus> usbDiscovered(const std::vector<uint64_t>& idsInUse) const;
    // A USB port by path (UsbDevice's path constructor).
    virtual std::shared_ptr<Bus> usbPort(const std::string& path) const;
    virtual std::shared_ptr<Bus> uart(const std::string& path) const;
    virtual std::shared_ptr<Bus> spi(const std::string& path) const;
};

// Opens the adapter `target` names and sets it up as the Kestrix constructor does
// (reset, rate, firmware check). Never throws for a failure to open: the result says
// which one. Before anything is written, the port is checked to be a character device
// that this user may open and that no other program holds, so a refused port gets
// nothing. Like the constructors, call it on the thread that builds and destroys the
// process's adapter objects (Kestrix::instances is read).
OpenResult openAdapter(const AdapterTarget& target);
OpenResult openAdapter(const AdapterTarget& target, const TransportMaker& maker);

// Every connected USB adapter, each opened as openAdapter opens the first free one, in
// port order. All or none: when any of them is not free (or none is connected), none is
// opened and `error` and `message` say why.
struct AdapterSet {
    std::vector<OpenResult> adapters;
    OpenError error = OpenError::None;
    std::string message;

    explicit operator bool() const { return error == OpenError::None; }
};
AdapterSet openEveryAdapter(KestrixBaudrate_E rate, bool verbose);
AdapterSet openEveryAdapter(KestrixBaudrate_E rate, bool verbose, const TransportMaker& maker);

}  // namespace qorvex
