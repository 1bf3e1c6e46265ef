// The extension module qorvex._qorvex: qorvex.Kestrix and its operations, and the
// translation of the library's thrown texts into qorvex.Error.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qorvex/driver/value_bounds.hpp>

#include "bindings.hpp"

namespace qorvex_py {

namespace {

using qorvex::Kestrix;

// Holds qorvex.Error's type object once defineModule has created it; until then it is null. The
// exception translator raises it for the library's thrown texts, and openErrorType falls back to
// it for any open failure kind that no class lists.
PyObject* errorType = nullptr;

// The subclasses of qorvex.Error that opening raises, one per kind of failure the
// library's openAdapter tells apart (several kinds may share one).
struct OpenErrorClass {
    // The bare class name: defineModule adds the type to the module under it and names the type
    // itself "qorvex." followed by it.
    const char* name;
    const char* doc;
    PyObject* alsoBase;  // a built-in exception it also is, or null
    // The library's OpenError values that raise this class; openErrorType takes the first class
    // whose list holds the kind, so a kind should appear in one list only.
    std::vector<qorvex::OpenError> kinds;
    // Filled by defineModule with the new exception type; openErrorType hands it straight to
    // PyErr_SetString.
    PyObject* type = nullptr;
};

// A function-local static, built on first use, so defineModule (which writes each type into it)
// and openErrorType (which reads them back) share one table. Returning a reference matters: a copy
// would lose the types written in. Seven classes are listed, and three kinds share
// AdapterNotFoundError.
std::vector<OpenErrorClass>& openErrorClasses() {
    static std::vector<OpenErrorClass> classes = {
        {"AdapterNotFoundError",
         "No adapter there: none connected, none with that serial number, or no such port.",
         nullptr,
         {qorvex::OpenError::NoAdapter, qorvex::OpenError::NoSuchSerial,
          qorvex::OpenError::NotFound}},
        {"PermissionDeniedError",
         "The system refused this user the adapter's port (also a PermissionError).",
         PyExc_PermissionError,
         {qorvex::OpenError::PermissionDenied}},
        {"BusyError",
         "The adapter is in use by another program (or by another Kestrix).",
         nullptr,
         {qorvex::OpenError::InUse}},
        {"NotADeviceError",
         "The port is not a character device (a regular file, a fifo): nothing was written.",
         nullptr,
         {qorvex::OpenError::NotADevice}},
        {"NoAnswerError",
         "Nothing answered on the port as a Kestrix adapter does.",
         nullptr,
         {qorvex::OpenError::NoAnswer}},
        {"FirmwareTooOldError",
         "The adapter's firmware is older than the library needs (2.2.0).",
         nullptr,
         {qorvex::OpenError::FirmwareTooOld}},
        {"LinkLostError",
         "The adapter went away while it was being set up.",
         nullptr,
         {qorvex::OpenError::LinkLost}},
    };
    return classes;
}

// A linear search through the table, in its order. For example, OpenError::NoSuchSerial is found
// in the first entry and gives AdapterNotFoundError. A kind that no entry lists gives the plain
// qorvex.Error.
PyObject* openErrorType(qorvex::OpenError kind) {
    for (const OpenErrorClass& c : openErrorClasses())
        if (std::find(c.kinds.begin(), c.kinds.end(), kind) != c.kinds.end()) return c.type;
    return errorType;
}

// An exact, case-sensitive match, so "USB" raises ValueError. It runs before anything is opened,
// so a wrong bus never touches a port.
Link toLink(const std::string& bus) {
    if (bus == "usb") return Link::Usb;
    if (bus == "uart") return Link::Uart;
    if (bus == "spi") return Link::Spi;
    throw py::value_error("bus must be 'usb', 'uart' or 'spi', not '" + bus + "'");
}

// This is the inverse of toLink. Usb breaks out to the return after the switch, so every
// enumerator has a result and the function ends in a return on every path.
const char* linkName(Link link) {
    switch (link) {
        case Link::Uart: return "uart";
        case Link::Spi: return "spi";
        case Link::Usb: break;
    }
    return "usb";
}

// None becomes the empty string, which the callers read as "not given". A given but empty text is
// therefore refused, so that "" cannot pass for None. os.fspath accepts str and os.PathLike; a
// bytes path comes back as bytes and fails the str check with TypeError, and an object that is not
// a path makes fspath itself raise TypeError.
std::string optionalText(py::handle value, const char* what) {
    if (value.is_none()) return "";
    py::object text = py::module_::import("os").attr("fspath")(value);
    if (!py::isinstance<py::str>(text)) throw py::type_error(std::string(what) + " must be a str");
    std::string s = text.cast<std::string>();
    if (s.empty()) throw py::value_error(std::string(what) + " must not be empty");
    // The operating system would see the text only up to the NUL: another port.
    if (s.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + " must not contain a NUL byte");
    return s;
}

// Every argument is checked before the Session is made, so a bad combination raises ValueError
// without any port being touched. Example: Kestrix(serial="KX0001", bus="uart") fails at the
// serial check, and Kestrix("/dev/pts/3", serial="KX0001") fails at the next one. The result is a
// shared_ptr because the class is bound with that holder, and Drive records and LoopScope keep the
// same Session.
std::shared_ptr<Session> openAdapter(py::handle port, const std::string& bus, py::handle serial,
                                     py::handle rate, bool verbose) {
    const Link link = toLink(bus);
    const std::string portText = optionalText(port, "port");
    const std::string serialText = optionalText(serial, "serial");
    if (!serialText.empty() && link != Link::Usb)
        throw py::value_error("serial picks a USB adapter; it does not go with bus='" + bus + "'");
    if (!serialText.empty() && !portText.empty())
        throw py::value_error("give either port or serial, not both");
    return std::make_shared<Session>(link, portText, serialText, toRate(rate), verbose);
}

// toInteger reports whether the value is an int; false gives TypeError. Both bounds are inclusive.
// Example: new_id 5 with bounds 10..2000 raises "new_id out of range 10..2000: 5". The cast to
// uint32_t happens only after the range check.
uint32_t toUnsigned(py::handle value, long long highest, const char* what, long long lowest = 0) {
    long long number = 0;
    if (!toInteger(value, number)) throw py::type_error(std::string(what) + " must be an int");
    if (number < lowest || number > highest)
        throw py::value_error(std::string(what) + " out of range " + std::to_string(lowest) +
                              ".." + std::to_string(highest) + ": " +
                              py::repr(value).cast<std::string>());
    return static_cast<uint32_t>(number);
}

// Accepts 0 up to VELOCITY_PROFILE, both included, and casts only after that check, so no
// out-of-range number becomes a TornelMode_E.
qorvex::TornelMode_E toMode(py::handle value) {
    return static_cast<qorvex::TornelMode_E>(toUnsigned(value, qorvex::VELOCITY_PROFILE, "mode"));
}

// A command of the library that addresses one drive and reports true or false.
template <bool (Kestrix::*Op)(uint16_t)>
bool command(Session& s, py::handle drive) {
    // The drive is converted before run, so a bad argument raises at once instead of after waiting
    // for the adapter. The member named by Op is then called on the Kestrix that run hands over,
    // and its bool is returned.
    const uint16_t id = toCanId(drive);
    return s.run([&](Kestrix& k) { return (k.*Op)(id); });
}

// A member pointer of the shape the command template takes; set_zero passes it as the template
// argument.
constexpr bool (Kestrix::*kSetZero)(uint16_t) = &Kestrix::controlTornelSetEncoderZero;

// The Drive keeps the shared Session, so the record stays usable after the Kestrix object's last
// Python reference goes. Its CAN id is read from the record at the given list index when the Drive
// is made.
Drive driveAt(const std::shared_ptr<Session>& s, std::size_t index) {
    return Drive{s, index, s->record(index).getCanId()};
}

// with kestrix.loop(): begin() on entry, end() on exit.
struct LoopScope {
    // The Session that __enter__ starts and __exit__ stops the loop on.
    std::shared_ptr<Session> session;
    // The Kestrix Python object itself. __enter__ returns it, so `with k.loop() as x` binds x to
    // the adapter, and holding it keeps that object alive for the block.
    py::object kestrix;
};

// Given to py::class_ as Kestrix's __doc__. With function signatures switched off in defineModule,
// what it says about the constructor is what users read.
constexpr const char* kKestrixDoc = R"doc(
A Kestrix adapter, opened and set up: reset, CAN data rate set, firmware checked.

``Kestrix()`` takes the first USB adapter that no other Kestrix of this process
holds (found through udev, as the tolvane tool does); ``Kestrix(serial="KX0001")``
the USB adapter with that serial number; ``Kestrix("/dev/pts/3")`` opens that port
directly (a kestrix-sim port, say). ``bus="uart"`` or ``bus="spi"`` use those links,
on ``port`` or on /dev/ttyAMA0 and /dev/spidev0.0.

``rate`` is the CAN-FD data rate in Mbps: 1, 2, 5 or 8. With ``verbose`` the
adapter's log ("[KESTRIX] ..." lines) is written to the process's standard output;
the transport and the uploader print their own lines either way.

Operations that wait on the line release the GIL. One thread at a time uses an
adapter: calls from other threads wait their turn; the drive records (Drive) may be
used from any thread at any time. Use it as a context manager, or call close():
closing stops the update loop if it runs and closes the port. Failures the library
throws raise qorvex.Error with its text; operations that report an outcome return
True or False, as in C++. A failure to open raises a subclass of qorvex.Error that
says why (AdapterNotFoundError, PermissionDeniedError, BusyError, NotADeviceError,
NoAnswerError, FirmwareTooOldError, LinkLostError), with the library's message.
)doc";

}  // namespace

// Binds LoopScope and then Kestrix. Nearly every operation converts its Python arguments first and
// then calls Session::run, which hands the lambda the Kestrix and returns the lambda's result. A
// few cheap properties use shared() instead.
void bindKestrix(py::module_& m) {
    py::class_<LoopScope>(m, "LoopScope",
                          "Context manager of Kestrix.loop(): begin() on entry, end() on exit.")
        .def(
            "__enter__",
            [](LoopScope& scope) {
                // A false result from begin (not acknowledged) becomes qorvex.Error, so the with
                // block never runs without the loop.
                const bool started = scope.session->run([](Kestrix& k) { return k.begin(); });
                if (!started)
                    throw Error(
                        "the update loop did not start: the adapter did not acknowledge begin");
                // Returns the stored object, not a new wrapper, so the `as` target is the very
                // Kestrix.
                return scope.kestrix;
            },
            "__enter__() -> Kestrix\n\nStarts the update loop (begin()).")
        .def(
            "__exit__",
            [](LoopScope& scope, py::handle type, py::handle, py::handle) {
                // Once the adapter is closed, nothing is sent; close itself stops the loop if it
                // runs.
                if (scope.session->closed()) return;
                // The short-circuit treats a loop already taken out of update mode (for example by
                // end() inside the block) as ended, so end is not sent a second time.
                const bool ended =
                    scope.session->run([](Kestrix& k) { return !k.inUpdateMode() || k.end(); });
                // An exception already on its way out is the more useful one to see.
                if (!ended && type.is_none())
                    throw Error(
                        "the adapter did not acknowledge the end of the update loop (the loop threads are stopped)");
            },
            "__exit__(*exc_info) -> None\n\nStops the update loop (end()).");

    // The holder is shared_ptr<Session>, so a Python Kestrix, its Drive records and a LoopScope
    // can all hold the same Session.
    py::class_<Session, std::shared_ptr<Session>> cls(m, "Kestrix", kKestrixDoc);
    // py::init with a factory: openAdapter builds the Session. port is the only positional
    // argument, and everything after kw_only must be passed by name. The default rate of 1 goes
    // through toRate like any given rate.
    cls.def(py::init(&openAdapter), py::arg("port") = py::none(), py::kw_only(),
            py::arg("bus") = "usb", py::arg("serial") = py::none(), py::arg("rate") = 1,
            py::arg("verbose") = false,
            "__init__(port: str | os.PathLike[str] | None = None, *, bus: str = 'usb', "
            "serial: str | None = None, rate: int = 1, verbose: bool = False) -> None\n\n"
            "Opens and sets up the adapter (see the class's documentation).")
        .def("close", &Session::close,
             "close() -> None\n\nStops the update loop if it runs and closes the port. Idempotent.")
        .def_property_readonly("closed", &Session::closed, "True once close() has run.")
        .def(
            "__enter__", [](py::object self) { return self; }, "__enter__() -> Kestrix")
        .def(
            "__exit__", [](Session& s, py::handle, py::handle, py::handle) { s.close(); },
            "__exit__(*exc_info) -> None\n\nCloses the adapter.")
        .def("__repr__",
             [](Session& s) {
                 // A closed adapter is reported without touching it.
                 if (s.closed()) return std::string("<qorvex.Kestrix (closed)>");
                 // Uses shared() rather than run, so building the repr goes through no run call.
                 Kestrix& k = s.shared();
                 // Gives, for example, "<qorvex.Kestrix usb /dev/pts/3, 2 drive(s)>".
                 return "<qorvex.Kestrix " + std::string(linkName(s.link())) + " " +
                        k.bus->getDeviceName() + ", " + std::to_string(s.driveCount()) +
                        " drive(s)>";
             })

        // --- the adapter --------------------------------------------------------------
        .def_property_readonly(
            "bus", [](Session& s) { return linkName(s.link()); },
            "The link: 'usb', 'uart' or 'spi'.")
        .def_property_readonly(
            "port",
            [](Session& s) { return s.run([](Kestrix& k) { return k.bus->getDeviceName(); }); },
            "The device path of the link.")
        .def_property_readonly(
            "device_id",
            [](Session& s) { return s.run([](Kestrix& k) { return k.getDeviceId(); }); },
            "Hash of a USB adapter's serial number (0 on UART, SPI and a port opened by path).")
        .def_property_readonly(
            "version", [](Session& s) { return s.run([](Kestrix& k) { return k.getVersion(); }); },
            "Version of the qorvex library, e.g. '3.5.4'.")
        .def_property_readonly(
            "rate",
            [](Session& s) {
                // getCurrentBaudrate is cast to int for Python.
                return s.run([](Kestrix& k) { return static_cast<int>(k.getCurrentBaudrate()); });
            },
            "The CAN data rate (Mbps) last asked of the adapter, whether or not it took it.")
        .def_property(
            "verbose", [](Session& s) { return s.run([](Kestrix& k) { return k.printVerbose; }); },
            [](Session& s, bool on) {
                // The setter goes through run, so it takes the adapter in turn like any other
                // operation.
                s.run([&](Kestrix& k) {
                    // The loop's threads write to the log as well.
                    requireConfigMode(k, "switching the log");
                    k.setVebose(on);
                });
            },
            "Whether the adapter log goes to standard output.")
        .def(
            "set_rate",
            [](Session& s, py::handle rate, bool checkFirmware) {
                // The rate is converted and range-checked before run, so a bad value raises
                // without waiting for the adapter.
                const auto r = toRate(rate);
                return s.run([&](Kestrix& k) {
                    // requireConfigMode is called with the operation's name before the library
                    // call.
                    requireConfigMode(k, "setting the rate");
                    return k.configKestrixBaudrate(r, checkFirmware);
                });
            },
            py::arg("rate"), py::arg("check_firmware") = false,
            "set_rate(rate: int, check_firmware: bool = False) -> bool\n\n"
            "Sets the adapter's CAN data rate (1, 2, 5 or 8 Mbps); with check_firmware also logs "
            "the adapter firmware and fails when it is older than 2.2.0. True when done.")
        .def(
            "reset",
            [](Session& s) {
                return s.run([](Kestrix& k) {
                    requireConfigMode(k, "resetting the adapter");
                    return k.reset();
                });
            },
            "reset() -> bool\n\n"
            "Resets the adapter; True when it acknowledged.")

        // --- drives -------------------------------------------------------------------
        .def(
            "ping",
            [](Session& s, py::handle rate) {
                // With rate None, ping() runs at the current rate. Otherwise the value is
                // converted and ping(r) switches to it first. BAUD_1M is only there to give r a
                // value; r is read only when atRate is true.
                const bool atRate = !rate.is_none();
                const auto r = atRate ? toRate(rate) : qorvex::BAUD_1M;
                return s.run([&](Kestrix& k) {
                    requireConfigMode(k, "discovery");
                    return atRate ? k.ping(r) : k.ping();
                });
            },
            py::arg("rate") = py::none(),
            "ping(rate: int | None = None) -> list[int]\n\n"
            "CAN ids of the drives that answer (at most 16), at the current rate or at `rate` "
            "(the adapter is switched to it first). Empty when none answered.")
        .def(
            "add",
            [](Session& s, py::handle drive) {
                // The id is converted before run, so only a valid id reaches addTornelRetrying.
                const uint16_t id = toCanId(drive);
                return s.run([&](Kestrix& k) {
                    bool added = false;
                    try {
                        // addTornelRetrying tries again when an acknowledgement from a busy
                        // adapter is missed; its result says whether the drive was listed.
                        added = qorvex::addTornelRetrying(k, id);
                    } catch (...) {
                        // A drive may be listed before reading its state failed.
                        s.publishDrives(k);
                        // Rethrows the same exception, so the translator maps it like any other
                        // library failure.
                        throw;
                    }
                    // publishDrives runs on success and on failure alike, so the Session's copy of
                    // the list (driveCount, record, indexOf) follows the Kestrix's list even when
                    // add stopped partway.
                    s.publishDrives(k);
                    return added;
                });
            },
            py::arg("drive"),
            "add(drive: int | Drive) -> bool\n\n"
            "Adds a drive to the drive list (reads its firmware version and state), trying again "
            "when a busy adapter's acknowledgement is missed. True when listed; False when it "
            "does not answer, the list is full (16) or the loop runs.")
        .def(
            "check_firmware",
            [](Session& s, py::handle drive) -> py::object {
                // Converted before run, so a bad id raises without waiting.
                const uint16_t id = toCanId(drive);
                // Left empty when the drive does not answer; this becomes the None result.
                std::optional<qorvex::version_ut> version;
                qorvex::version_ut compatible{};
                s.run([&](Kestrix& k) {
                    requireConfigMode(k, "check_firmware");
                    version = qorvex::readDriveFirmware(k, id);
                    // The version the library accepts is read inside run because it is a field of
                    // the Kestrix.
                    compatible = k.tornelCompatibleVersion;
                    // A result only so that run has one to return; it is not used.
                    return true;
                });
                // A drive that did not answer gives None, and no check is made.
                if (!version) return py::none();
                // The comparison runs after run has returned, outside any call to the adapter.
                const qorvex::DriveFirmwareCheck check =
                    qorvex::checkDriveFirmware(*version, compatible);
                // Builds (version text, accepted, remark); an empty remark becomes None, so a
                // plain, known version gives (text, True, None).
                return py::make_tuple(qorvex::getVersionString(*version), check.accepted,
                                      check.remark.empty() ? py::object(py::none())
                                                           : py::object(py::str(check.remark)));
            },
            py::arg("drive"),
            "check_firmware(drive: int | Drive) -> tuple[str, bool, str | None] | None\n\n"
            "The drive's firmware version, whether the library accepts it (not older than it "
            "needs) and why it is worth a remark (older, or newer than the library knows), as "
            "tornelctl list shows them; None when the drive does not answer.")
        .def_property_readonly(
            "drives",
            [](const std::shared_ptr<Session>& s) {
                // Built fresh on each read, so later adds show up in the next list read.
                std::vector<Drive> drives;
                s->shared();
                // One Drive per index from 0 up to driveCount, in the order the drives were added.
                for (std::size_t i = 0; i < s->driveCount(); ++i) drives.push_back(driveAt(s, i));
                return drives;
            },
            "The drive list, in the order added.")
        .def(
            "drive",
            [](const std::shared_ptr<Session>& s, py::handle drive) {
                // indexOf finds the list position of the converted CAN id; per the docstring, an
                // unlisted id raises qorvex.Error.
                return driveAt(s, s->indexOf(toCanId(drive)));
            },
            py::arg("drive"),
            "drive(drive: int | Drive) -> Drive\n\n"
            "The listed drive with this CAN id (qorvex.Error when unlisted).")
        .def(
            "update_state",
            [](Session& s, py::handle drive) {
                // The id is converted before run, as in the other drive operations.
                const uint16_t id = toCanId(drive);
                s.run([&](Kestrix& k) {
                    requireConfigMode(k, "update_state");
                    // Looks up the listed drive by id and reads its state from its registers.
                    k.updateTornelState(k.getTornelFromList(id));
                });
            },
            py::arg("drive"),
            "update_state(drive: int | Drive) -> None\n\n"
            "Reads a listed drive's state by its registers (outside the loop).")
        .def(
            "check_drive_rate",
            [](Session& s, py::handle drive) {
                // The id is converted before run, so a bad argument raises without waiting.
                const uint16_t id = toCanId(drive);
                return s.run([&](Kestrix& k) {
                    requireConfigMode(k, "check_drive_rate");
                    // Asks the drive for one register read at the adapter's current rate; the bool
                    // says whether it answered.
                    return k.checkTornelForBaudrate(id);
                });
            },
            py::arg("drive"),
            "check_drive_rate(drive: int | Drive) -> bool\n\n"
            "True when the drive answers a register read at the adapter's current rate.")

        // --- registers ----------------------------------------------------------------
        .def(
            "read",
            [](Session& s, py::handle drive, py::args registers) {
                // The drive is converted first, then the empty check. Each register is converted
                // in turn, so an unknown name or id raises before the adapter is used.
                const uint16_t id = toCanId(drive);
                if (registers.size() == 0)
                    throw py::type_error("read() needs at least one register");
                std::vector<qorvex::TornelReg_E> regs;
                for (py::handle r : registers) regs.push_back(toRegister(r));
                // readRegisters gives one value, a tuple for several registers, or None when the
                // drive did not answer.
                return readRegisters(s, id, regs);
            },
            py::arg("drive"),
            "read(drive: int | Drive, register: str | int, *registers: str | int) -> Value | tuple[Value, ...] | None\n\n"
            "read(drive, register, *registers): reads registers (names such as 'temperature', "
            "ids, or qorvex.Reg) in one frame. Returns the value, a tuple of values for several "
            "registers, or None when the drive did not answer.")
        .def(
            "write",
            [](Session& s, py::handle drive, py::handle fields, py::handle value) {
                // The drive is converted before the registers, as in read.
                const uint16_t id = toCanId(drive);
                std::vector<std::pair<qorvex::TornelReg_E, py::object>> pairs;
                // Anything with items() that is not a str counts as a mapping, and its pairs are
                // written in the mapping's own order.
                if (py::hasattr(fields, "items") && !py::isinstance<py::str>(fields)) {
                    // A mapping carries its values, so a separate value is refused.
                    if (!value.is_none())
                        throw py::type_error("write(drive, mapping) takes no value");
                    for (py::handle item : fields.attr("items")()) {
                        // Each item of items() is taken as a (key, value) tuple.
                        auto kv = py::reinterpret_borrow<py::tuple>(item);
                        pairs.emplace_back(toRegister(kv[0]),
                                           py::reinterpret_borrow<py::object>(kv[1]));
                    }
                } else {
                    // The single-register form: the register is converted first, so an unknown
                    // name raises before the value is looked at.
                    const qorvex::TornelReg_E reg = toRegister(fields);
                    // Only registers of size 0 may go without a value. Example: write(d, reg) on a
                    // register whose getSize is 4 raises TypeError, while a size-0 register is
                    // written with None.
                    if (value.is_none() && qorvex::Register::getSize(reg) != 0)
                        throw py::type_error("write(drive, register, value) needs a value");
                    pairs.emplace_back(reg, py::reinterpret_borrow<py::object>(value));
                }
                // Only an empty mapping gets here without pairs.
                if (pairs.empty()) throw py::value_error("write() needs at least one register");
                return writeRegisters(s, id, pairs);
            },
            py::arg("drive"), py::arg("register"), py::arg("value") = py::none(),
            "write(drive: int | Drive, register: str | int | Mapping[str | int, object], value: object = None) -> bool\n\n"
            "write(drive, register, value) or write(drive, {register: value, ...}): writes "
            "registers in one frame, in order. True when the drive answered.")
        .def(
            "send_frame",
            [](Session& s, py::handle drive, py::handle data, int timeoutMs) {
                // The drive is converted first, then the data.
                const uint16_t id = toCanId(drive);
                // bufferBytes copies the data object's bytes.
                std::vector<uint8_t> tx = bufferBytes(data, "data");
                // Checked before the int32_t cast, so length is never more than 64.
                if (tx.size() > 64) throw py::value_error("a CAN-FD frame carries at most 64 bytes");
                const auto length = static_cast<int32_t>(tx.size());
                if (timeoutMs < 1) throw py::value_error("timeout_ms must be at least 1");
                // Zeroed, at most a full frame's 64 bytes; only the first `received` of them are
                // returned.
                uint8_t rx[64] = {};
                int32_t received = 0;
                const bool answered = s.run([&](Kestrix& k) {
                    requireConfigMode(k, "send_frame");
                    const bool ok = k.sendGenericFDCanFrame(id, length, tx.data(), rx, timeoutMs);
                    // Counted inside run, straight after the send. Example: 10 bytes received
                    // gives 8. Counts below 2 give 0, and the upper clamp keeps the copy within
                    // rx.
                    received = std::clamp(k.bus->getBytesReceived() - 2, 0, 64);
                    return ok;
                });
                // None, not empty bytes, means the drive did not answer within timeout_ms.
                if (!answered) return py::object(py::none());
                return py::object(py::bytes(reinterpret_cast<const char*>(rx),
                                            static_cast<std::size_t>(received)));
            },
            py::arg("drive"), py::arg("data"), py::arg("timeout_ms") = 10,
            "send_frame(drive: int | Drive, data: bytes, timeout_ms: int = 10) -> bytes | None\n\n"
            "Sends one CAN-FD frame (at most 64 bytes) to a drive; its answer's data, or None "
            "when it did not answer within timeout_ms.")

        // --- configuration, control, diagnostics ----------------------------------------
        .def(
            "config_can",
            [](Session& s, py::handle drive, py::handle newId, py::handle rate,
               py::handle watchdogMs, bool termination, bool force) {
                // All four conversions run before run, so a value out of range raises ValueError
                // with nothing sent.
                const uint16_t id = toCanId(drive);
                const auto to = static_cast<uint16_t>(toUnsigned(
                    newId, qorvex::kHighestDriveId, "new_id", qorvex::kLowestAssignedDriveId));
                const auto r = toRate(rate);
                // The watchdog ranges over 0..kMaxWatchdogMs.
                const uint32_t watchdog = toUnsigned(watchdogMs, qorvex::kMaxWatchdogMs, "watchdog_ms");
                // Written inside run and read after it, so the error is raised outside the adapter
                // call.
                bool taken = false;
                const bool done = s.run([&](Kestrix& k) {
                    requireConfigMode(k, "config_can");
                    // Two drives at one id answer over each other: refuse before writing.
                    taken = to != id && !force && qorvex::readDriveFirmware(k, to).has_value();
                    // When taken is true, the short-circuit means configTornelCan is never called.
                    // Example: drive 20 to new_id 30 where a drive answers: nothing is written,
                    // and ValueError follows.
                    return !taken && k.configTornelCan(id, to, r, watchdog, termination);
                });
                if (taken)
                    throw py::value_error("new_id " + std::to_string(to) +
                                          ": a drive already answers at that id; giving drive " +
                                          std::to_string(id) +
                                          " that id would leave two drives with it (nothing was "
                                          "changed; force=True to do it anyway)");
                return done;
            },
            py::arg("drive"), py::arg("new_id"), py::arg("rate"), py::arg("watchdog_ms"),
            py::arg("termination"), py::kw_only(), py::arg("force") = false,
            "config_can(drive: int | Drive, new_id: int, rate: int, watchdog_ms: int, termination: bool, *, force: bool = False) -> bool\n\n"
            "Gives a drive a new CAN id (10..2000), data rate (Mbps), CAN time-out in ms (0..65535, "
            "0 = off) and termination; they take effect at once. True when the drive answered; "
            "ValueError, with nothing sent, for a value out of those ranges; ValueError, with "
            "nothing changed, when another drive answers at new_id (unless force=True).")
        .def(
            "set_current_limit",
            [](Session& s, py::handle drive, py::handle value) {
                const uint16_t id = toCanId(drive);
                const double number = toDouble(value, "the current limit");
                // currentLimitFault gives null for an accepted limit, otherwise the reason, which
                // goes into the ValueError.
                if (const char* fault = qorvex::currentLimitFault(number))
                    throw py::value_error("value " + py::repr(value).cast<std::string>() +
                                          " for the current limit: " + fault);
                // Narrowed to float only after the check.
                const auto amps = static_cast<float>(number);
                return s.run([&](Kestrix& k) { return k.configTornelSetCurrentLimit(id, amps); });
            },
            py::arg("drive"), py::arg("amps"),
            "set_current_limit(drive: int | Drive, amps: float) -> bool\n\n"
            "Writes the drive's current limit (a finite float, 0 or more; ValueError otherwise).")
        .def(
            "set_torque_bandwidth",
            [](Session& s, py::handle drive, py::handle hz) {
                const uint16_t id = toCanId(drive);
                // The range 0..0xFFFF fits uint16_t exactly, so the cast loses nothing.
                const auto bandwidth = static_cast<uint16_t>(toUnsigned(hz, 0xFFFF, "hz"));
                return s.run(
                    [&](Kestrix& k) { return k.configTornelTorqueBandwidth(id, bandwidth); });
            },
            py::arg("drive"), py::arg("hz"),
            "set_torque_bandwidth(drive: int | Drive, hz: int) -> bool\n\n"
            "Writes and applies the drive's torque bandwidth.")
        .def(
            "set_mode",
            [](Session& s, py::handle drive, py::handle mode) {
                // Both arguments are converted before run.
                const uint16_t id = toCanId(drive);
                const auto md = toMode(mode);
                // controlTornelMode writes the converted mode to the drive with this id.
                return s.run([&](Kestrix& k) { return k.controlTornelMode(id, md); });
            },
            py::arg("drive"), py::arg("mode"),
            "set_mode(drive: int | Drive, mode: int) -> bool\n\n"
            "Writes the control mode (qorvex.Mode) of a listed drive; the update loop then packs "
            "that mode's frames. qorvex.Error when the drive is not listed.")
        .def(
            "enable",
            [](Session& s, py::handle drive, py::handle on) {
                // The id is converted first.
                const uint16_t id = toCanId(drive);
                // With `on` omitted (None), the call enables.
                bool enable = true;
                if (!on.is_none()) {
                    // One way to switch off: disable(drive).
                    warnDeprecated(
                        "enable(drive, on) is deprecated: call enable(drive) or disable(drive)");
                    // Any truth value, as the bool argument it was took.
                    const int truth = PyObject_IsTrue(on.ptr());
                    // PyObject_IsTrue returns -1 when __bool__ raised, and that Python error is
                    // passed on.
                    if (truth < 0) throw py::error_already_set();
                    // Example: enable(d, 0) disables, just as disable(d) does.
                    enable = truth != 0;
                }
                return s.run([&](Kestrix& k) { return k.controlTornelEnable(id, enable); });
            },
            py::arg("drive"), py::arg("on") = py::none(),
            "enable(drive: int | Drive, on: bool = True) -> bool\n\n"
            "Enables the power stage; disable(drive) disables it. The argument `on` is "
            "deprecated (DeprecationWarning): enable(drive, False) still disables.")
        .def(
            "disable",
            [](Session& s, py::handle drive) {
                const uint16_t id = toCanId(drive);
                // The same library call that enable makes, with false.
                return s.run([&](Kestrix& k) { return k.controlTornelEnable(id, false); });
            },
            py::arg("drive"),
            "disable(drive: int | Drive) -> bool\n\n"
            "Disables the power stage.")
        .def("clear_errors", &command<&Kestrix::setupTornelClearErrors>, py::arg("drive"),
             "clear_errors(drive: int | Drive) -> bool\n\n"
             "Clears the drive's errors (silent).")
        .def("clear_warnings", &command<&Kestrix::setupTornelClearWarnings>, py::arg("drive"),
             "clear_warnings(drive: int | Drive) -> bool\n\n"
             "Clears the drive's warnings (silent).")
        .def("save", &command<&Kestrix::configTornelSave>, py::arg("drive"),
             "save(drive: int | Drive) -> bool\n\n"
             "Stores the drive's settings in its flash.")
        .def("blink", &command<&Kestrix::configTornelBlink>, py::arg("drive"),
             "blink(drive: int | Drive) -> bool\n\n"
             "Blinks the drive's LEDs.")
        .def("set_zero", &command<kSetZero>, py::arg("drive"),
             "set_zero(drive: int | Drive) -> bool\n\n"
             "Makes the present position the drive's zero.")
        .def("calibrate", &command<&Kestrix::setupTornelCalibration>, py::arg("drive"),
             "calibrate(drive: int | Drive) -> bool\n\n"
             "Starts the motor calibration.")
        .def("calibrate_output_encoder", &command<&Kestrix::setupTornelCalibrationOutput>,
             py::arg("drive"),
             "calibrate_output_encoder(drive: int | Drive) -> bool\n\n"
             "Starts the output encoder calibration.")
        .def("test_main_encoder", &command<&Kestrix::setupTornelTestMainEncoder>, py::arg("drive"),
             "test_main_encoder(drive: int | Drive) -> bool\n\n"
             "Starts the main encoder test.")
        .def("test_output_encoder", &command<&Kestrix::setupTornelTestOutputEncoder>,
             py::arg("drive"),
             "test_output_encoder(drive: int | Drive) -> bool\n\n"
             "Starts the output encoder test.")
        .def("reset_drive", &command<&Kestrix::setupTornelPerformReset>, py::arg("drive"),
             "reset_drive(drive: int | Drive) -> bool\n\n"
             "Resets the drive.")
        .def(
            "run_diagnostics", &command<&Kestrix::setupTornelDiagnosticExtended>, py::arg("drive"),
            "run_diagnostics(drive: int | Drive) -> bool\n\n"
            "Reads the drive's 56 diagnostic registers into Drive.diagnostics; True when all were read. "
            "qorvex.Error when the drive is not listed.")

        // --- the update loop ------------------------------------------------------------
        .def(
            "begin", [](Session& s) { return s.run([](Kestrix& k) { return k.begin(); }); },
            "begin() -> bool\n\n"
            "Starts the update loop; True when the adapter acknowledged. Fix the drive list, "
            "modes and enables first: register operations are refused while it runs.")
        .def(
            "end", [](Session& s) { return s.run([](Kestrix& k) { return k.end(); }); },
            "end() -> bool\n\n"
            "Stops the update loop (its threads always stop) and takes the adapter out of "
            "update mode; False when the adapter did not acknowledge (call end() again).")
        .def(
            "loop",
            [](py::object self) {
                // Casting self gives the Session that self holds, so LoopScope keeps both the C++
                // session and the Python object alive.
                return LoopScope{self.cast<std::shared_ptr<Session>>(), self};
            },
            "loop() -> LoopScope\n\n"
            "Context manager: `with kestrix.loop(): ...` runs the update loop for the block "
            "(qorvex.Error when it does not start, or does not end cleanly).")
        .def_property_readonly(
            "in_update_mode",
            [](Session& s) {
                // Warns on every read, then answers as before.
                warnDeprecated(
                    "Kestrix.in_update_mode is deprecated: use Kestrix.loop_running (and end() "
                    "once it turns False)");
                // Reads inUpdateMode through shared(), not run.
                return s.shared().inUpdateMode();
            },
            "Deprecated (DeprecationWarning): use loop_running. True from begin() until a "
            "successful end(), also when the loop stopped by itself.")
        .def_property_readonly(
            "loop_running", [](Session& s) { return s.shared().loopRunning(); },
            "True while the update loop runs: from begin() until end(), or until the loop "
            "stopped by itself (the adapter stopped answering), after which end() is still due.")
        .def_property_readonly(
            "frequency", [](Session& s) { return s.shared().getActualCommunicationFrequency(); },
            "The loop's rate in cycles per second, measured over each 250 cycles (the last "
            "such measurement): 0 until a loop of this adapter has run 250 cycles.")
        .def_property_readonly(
            "cycles", [](Session& s) { return s.shared().loopCycles(); },
            "Update frames sent since begin().")
        .def_property(
            "transmit_delay_us", [](Session& s) { return s.shared().transmitDelayUs.load(); },
            [](Session& s, py::handle us) {
                // toUnsigned accepts 0 up to 0xFFFFFFFF before the value is handed to
                // setTransmitDelayUs.
                s.shared().setTransmitDelayUs(toUnsigned(us, 0xFFFFFFFFLL, "transmit_delay_us"));
            },
            "The loop's pause per cycle in microseconds (at least 20).");
}

}  // namespace qorvex_py

namespace qorvex_py {

// Order matters here. qorvex.Error is created before the open error classes, which derive from it,
// and before the translator, which uses errorType. The classes are bound next, and __module__ is
// rewritten last because those attributes exist only once they are bound.
void defineModule(py::module_& m) {
    m.doc() = "The qorvex library's binding; use the package qorvex.";
    // Each docstring starts with its signature in Python's own types; pybind11's would
    // name C++ types.
    py::options options;
    // py::options acts while the object lives, so it also covers bindDrive, bindKestrix and
    // bindFlash, which are called before defineModule returns.
    options.disable_function_signatures();
    m.attr("__version__") = QORVEX_PY_VERSION;

    // Static, so the exception object outlives this function. Its base is RuntimeError, so `except
    // RuntimeError` also catches qorvex.Error.
    static py::exception<Error> error(m, "Error", PyExc_RuntimeError);
    // Makes the type's repr and tracebacks name qorvex.Error.
    error.attr("__module__") = "qorvex";
    error.doc() = "A failure the qorvex library reports by throwing; the message is its text.";
    // A raw pointer that the translator and openErrorType can use without the py::exception
    // object.
    errorType = error.ptr();
    for (OpenErrorClass& c : openErrorClasses()) {
        const std::string qualified = std::string("qorvex.") + c.name;
        // Either a tuple (Error, built-in) or Error alone. PermissionDeniedError gets the tuple,
        // so `except PermissionError` catches it too.
        py::object bases = c.alsoBase ? py::object(py::make_tuple(error, py::handle(c.alsoBase)))
                                      : py::object(error);
        // The dotted name sets the type's __module__ to "qorvex" and its __name__ to the class
        // name.
        c.type = PyErr_NewExceptionWithDoc(qualified.c_str(), c.doc, bases.ptr(), nullptr);
        // A null result means the type could not be made, and the Python error set at that point
        // is raised.
        if (!c.type) throw py::error_already_set();
        // The new type is put on the module under its bare name; c.type stays in the static table
        // for openErrorType.
        m.add_object(c.name, py::handle(c.type));
    }
    // The library throws its failures as const char* texts (and a std::runtime_error when
    // no process can be started); both become qorvex.Error with the same message. The
    // module's own argument errors (ValueError, TypeError) pass through unchanged.
    py::register_exception_translator([](std::exception_ptr p) {
        // With a null pointer there is nothing to rethrow, and the translator does nothing.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const OpenFailure& failure) {
            // Catch clauses are tried in order, and an OpenFailure gets the subclass for its kind.
            PyErr_SetString(openErrorType(failure.kind()), failure.what());
        } catch (const char* text) {
            PyErr_SetString(errorType, text);
        } catch (const py::builtin_exception&) {
            // pybind11's value_error and type_error derive from builtin_exception, which derives
            // from std::runtime_error. This clause must come before the runtime_error clause, or a
            // ValueError would reach Python as qorvex.Error. Rethrowing leaves it to pybind11's
            // own translation.
            throw;
        } catch (const std::runtime_error& e) {
            // Any other std::runtime_error becomes qorvex.Error with its what() text. Exception
            // types that no clause catches leave this translator and go to the translators
            // registered before it.
            PyErr_SetString(errorType, e.what());
        }
    });

    m.def(
        "_register_table",
        [] {
            // Each entry is a (name, raw id) pair, taken in catalogue order.
            py::list table;
            for (const qorvex::RegisterInfo& reg : qorvex::kRegisterCatalogue)
                table.append(py::make_tuple(reg.name, reg.raw()));
            return table;
        },
        "_register_table() -> list[tuple[str, int]]\n\n(name, id) of every register, in id order.");
    m.def(
        "_diagnostic_fields",
        [] {
            // Uses the same kind-to-type mapping as pythonType in make_stubs.cpp; both must agree,
            // or the written stubs would differ from what the package builds at run time.
            py::list fields;
            for (const qorvex::RegisterInfo* reg : qorvex::kMirroredRegisters) {
                // Annotations as the package writes them (postponed, so text).
                const char* type = reg->kind == qorvex::RegisterKind::Float   ? "float"
                                   : reg->kind == qorvex::RegisterKind::Bytes ? "bytes"
                                                                              : "int";
                // The type is a name as text, not a Python type object.
                fields.append(py::make_tuple(reg->name, type));
            }
            return fields;
        },
        "_diagnostic_fields() -> list[tuple[str, str]]\n\n(name, type name) of every register "
        "the diagnostics read, in the order of qorvex.Diagnostics.");
    // The register is converted first, so an unknown name raises before getSize is asked.
    m.def(
        "register_size", [](py::handle reg) { return qorvex::Register::getSize(toRegister(reg)); },
        py::arg("register"),
        "register_size(register: str | int) -> int\n\nSize in bytes of a register's value (0 for ids without a value).");

    // The classes are bound here, while the py::options made above is still alive.
    bindDrive(m);
    bindKestrix(m);
    bindFlash(m);
    // Only these four names get the "qorvex" module, so their reprs name qorvex rather than the
    // extension module.
    for (const char* name : {"State", "Drive", "Kestrix", "LoopScope"})
        m.attr(name).attr("__module__") = "qorvex";
}

}  // namespace qorvex_py
