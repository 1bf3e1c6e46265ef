// qorvex.Drive and qorvex.State: one listed drive's record, read and written with the
// GIL held and without the adapter's lock (the record locks itself against the loop).

#include <cstring>
#include <string>
#include <vector>

#include "bindings.hpp"

namespace qorvex_py {

namespace {

using qorvex::Tornel;

// Packs a controller's gains in the order (kp, ki, kd, i_windup), the same order the gain setters
// below read back as g[0] to g[3].
py::tuple gains(const qorvex::ControllerParams& p) {
    return py::make_tuple(p.kp, p.ki, p.kd, p.iWindup);
}

// A sequence of exactly `n` numbers.
std::vector<float> numbers(py::handle value, std::size_t n, const char* what) {
    // A str is itself a Python sequence, so it is refused here explicitly and the TypeError names
    // the expected form.
    if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value))
        throw py::type_error(std::string(what) + " takes a sequence of " + std::to_string(n) +
                             " numbers");
    const auto seq = py::reinterpret_borrow<py::sequence>(value);
    // A wrong count is a ValueError that gives both numbers: (1, 2, 3) for position_gains reads
    // "position_gains takes 4 numbers, not 3".
    if (seq.size() != n)
        throw py::value_error(std::string(what) + " takes " + std::to_string(n) + " numbers, not " +
                              std::to_string(seq.size()));
    std::vector<float> out;
    for (py::handle item : seq) {
        // PyFloat_AsDouble takes any object with __float__ (ints included), but it also returns
        // -1.0 on failure. Because -1.0 is a valid gain, only a pending Python error marks
        // failure, and error_already_set re-raises that error unchanged.
        const double number = PyFloat_AsDouble(item.ptr());
        if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(static_cast<float>(number));
    }
    return out;
}

// Maps each mirrored register's name to its converted value and passes the dict as keyword
// arguments. The names in kMirroredRegisters must therefore match the keyword parameters of
// qorvex.Diagnostics, which is looked up in the module on every read.
py::object diagnostics(const Tornel::RegisterMirror& m) {
    py::dict d;
    for (const qorvex::RegisterInfo* reg : qorvex::kMirroredRegisters)
        d[reg->name] = valueToPython(reg->id, qorvex::mirrorBytes(m, *reg));
    return py::module_::import("qorvex").attr("Diagnostics")(**d);
}

// A float property of the record: getter and setter members of qorvex::Tornel.
template <float (Tornel::*Get)() const, void (Tornel::*Set)(float)>
void floatProperty(py::class_<Drive>& cls, const char* name, const char* doc) {
    // The setter takes a const Drive, so the record is reached through record() and not through
    // the Python object. Each property is one getter and one setter call on the record, with no
    // other locking here.
    cls.def_property(
        name, [](const Drive& d) { return (d.record().*Get)(); },
        [](const Drive& d, float value) { (d.record().*Set)(value); }, doc);
}

// A field of the state read on its own: deprecated, since two such reads may come from
// two answers of the drive (drive.position, then drive.velocity a cycle later). The one
// way is drive.state, all fields of one answer.
template <typename T, T Tornel::State::*Field>
void deprecatedStateProperty(py::class_<Drive>& cls, const char* name) {
    // The message is built once per property and captured by value, so every read of that property
    // reuses the same text.
    const std::string warning = std::string("Drive.") + name +
                                " is deprecated: read Drive.state." + name +
                                " (all fields of one state come from one answer of the drive)";
    const std::string doc = std::string("Deprecated (DeprecationWarning): Drive.state.") + name +
                            " is the same field, read together with the others.";
    cls.def_property_readonly(
        name,
        [warning](const Drive& d) {
            // The warning comes on every read, before the state is copied. A whole State is copied
            // each time, even though only one field is returned.
            warnDeprecated(warning.c_str());
            return d.record().getState().*Field;
        },
        doc.c_str());
}

}  // namespace

void bindDrive(py::module_& m) {
    using State = Tornel::State;
    py::class_<State>(m, "State", R"doc(
A drive's last reported state: a copy taken at one moment, so its fields belong
together. Values are as the drive sends them, in its own units; temperature in
whole degrees Celsius; ``status_word`` bit 15 means "target reached".
)doc")
        .def_readonly("position", &State::position)
        .def_readonly("velocity", &State::velocity)
        .def_readonly("torque", &State::torque)
        .def_readonly("output_encoder_position", &State::outputEncoderPosition)
        .def_readonly("output_encoder_velocity", &State::outputEncoderVelocity)
        .def_readonly("temperature", &State::temperature)
        .def_readonly("status_word", &State::statusWord)
        .def("__eq__",
             [](const State& a, const State& b) {
                 // Compares the five floats from position onward as raw bytes, so they must sit
                 // next to each other in State. As bit patterns, identical NaNs compare equal
                 // while 0.0 and -0.0 differ.
                 return std::memcmp(&a.position, &b.position, 5 * sizeof(float)) == 0 &&
                        a.temperature == b.temperature && a.statusWord == b.statusWord;
             })
        .def("__repr__", [](const State& s) {
            // Floats print with repr. The status word prints as four hex digits, so 32768 (bit 15,
            // target reached) shows as 0x8000.
            return py::str(
                       "State(position={!r}, velocity={!r}, torque={!r}, "
                       "output_encoder_position={!r}, output_encoder_velocity={!r}, "
                       "temperature={}, status_word=0x{:04x})")
                .format(s.position, s.velocity, s.torque, s.outputEncoderPosition,
                        s.outputEncoderVelocity, s.temperature, s.statusWord);
        });

    py::class_<Drive> cls(m, "Drive", R"doc(
One drive of the adapter's drive list (``Kestrix.drives``, ``Kestrix.drive(id)``).

Its state and flags are what the drive last reported (through the update loop, or
``Kestrix.update_state``); its targets, limits and gains are what the update loop
sends it in its next cycles. All of them may be read and set from any Python thread
while the loop runs; nothing here waits on the line.
)doc");
    cls.def_property_readonly(
           "can_id", [](const Drive& d) { return d.canId; }, "The drive's CAN id.")
        .def_property_readonly(
            "state", [](const Drive& d) { return d.record().getState(); },
            "The last reported state (a qorvex.State): every field from the same answer of the "
            "drive, copied at once. The one way to read position, velocity, torque, the output "
            "encoder, temperature and status word.")
        .def_property_readonly(
            "mode",
            [](const Drive& d) {
                // The raw mode number is wrapped in qorvex.Mode, looked up in the module on every
                // read.
                const int mode = d.record().getControlMode();
                return py::module_::import("qorvex").attr("Mode")(mode);
            },
            "The control mode the update loop packs for (set with Kestrix.set_mode).")
        .def_property_readonly(
            "position_target_reached",
            [](const Drive& d) { return d.record().isPositionTargetReached(); },
            "Bit 15 of the last response in a position mode.")
        .def_property_readonly(
            "velocity_target_reached",
            [](const Drive& d) { return d.record().isVelocityTargetReached(); },
            "Bit 15 of the last response in a velocity mode.")
        .def_property(
            "position_gains",
            [](const Drive& d) { return gains(d.record().getPositionControllerParams()); },
            [](const Drive& d, py::handle v) {
                // numbers() checks the whole sequence before anything is set, so a bad element
                // leaves the old gains in place. All four values then go to the record in one
                // call.
                const auto g = numbers(v, 4, "position_gains");
                d.record().setPositionControllerParams(g[0], g[1], g[2], g[3]);
            },
            "Position controller (kp, ki, kd, i_windup); setting it sends them with the next cycle.")
        .def_property(
            "velocity_gains",
            [](const Drive& d) { return gains(d.record().getVelocityControllerParams()); },
            [](const Drive& d, py::handle v) {
                // Same rule as position_gains: the values are checked first, and the four reach
                // the record together.
                const auto g = numbers(v, 4, "velocity_gains");
                d.record().setVelocityControllerParams(g[0], g[1], g[2], g[3]);
            },
            "Velocity controller (kp, ki, kd, i_windup); setting it sends them with the next cycle.")
        .def_property(
            "impedance_gains",
            [](const Drive& d) {
                const Tornel::ImpedanceParams p = d.record().getImpedanceControllerParams();
                return py::make_tuple(p.kp, p.kd);
            },
            [](const Drive& d, py::handle v) {
                // Two numbers only, kp then kd, matching the getter's tuple.
                const auto g = numbers(v, 2, "impedance_gains");
                d.record().setImpedanceControllerParams(g[0], g[1]);
            },
            "Impedance controller (kp, kd); setting it sends them with the next cycle.")
        .def_property_readonly(
            "diagnostics",
            [](const Drive& d) { return diagnostics(d.record().getRegisterMirror()); },
            "The registers read by the last Kestrix.run_diagnostics (a qorvex.Diagnostics; zeros before).")
        .def_property_readonly(
            "command_frame",
            [](const Drive& d) {
                // A stack buffer sized by the frame type; copyCommandFrame fills all of it, and
                // the Python bytes takes exactly sizeof bytes.
                uint8_t bytes[qorvex::StdTornelCommandFrame_t::kSize];
                d.record().copyCommandFrame(bytes);
                return py::bytes(reinterpret_cast<const char*>(bytes), sizeof bytes);
            },
            "The 36-byte command record the update loop last packed for this drive.")
        .def("__repr__",
             [](const Drive& d) { return "<qorvex.Drive " + std::to_string(d.canId) + ">"; })
        .def("__eq__",
             [](const Drive& a, py::handle b) {
                 // Any non-Drive compares unequal here instead of returning NotImplemented. Two
                 // Drive objects are equal when they share a session and list index, whatever
                 // their CAN ids.
                 if (!py::isinstance<Drive>(b)) return false;
                 const Drive& other = b.cast<const Drive&>();
                 return a.session == other.session && a.index == other.index;
             })
        .def("__hash__", [](const Drive& d) {
            // Hashes the same pair that __eq__ compares (session pointer, index), so equal drives
            // always hash alike.
            return py::hash(
                py::make_tuple(reinterpret_cast<std::uintptr_t>(d.session.get()), d.index));
        });

    // Template arguments pair each name with its field and that field's own type. Temperature
    // stays uint8_t and status_word stays uint16_t, so Python sees ints for both.
    deprecatedStateProperty<float, &State::position>(cls, "position");
    deprecatedStateProperty<float, &State::velocity>(cls, "velocity");
    deprecatedStateProperty<float, &State::torque>(cls, "torque");
    deprecatedStateProperty<float, &State::outputEncoderPosition>(cls, "output_encoder_position");
    deprecatedStateProperty<float, &State::outputEncoderVelocity>(cls, "output_encoder_velocity");
    deprecatedStateProperty<uint8_t, &State::temperature>(cls, "temperature");
    deprecatedStateProperty<uint16_t, &State::statusWord>(cls, "status_word");

    // Each pair of getter and setter is one member-function pair of Tornel, fixed at compile time.
    // A mismatched signature fails to build rather than failing at run time.
    floatProperty<&Tornel::getPositionTarget, &Tornel::setPositionTarget>(
        cls, "position_target", "Position target, sent by the update loop.");
    floatProperty<&Tornel::getVelocityTarget, &Tornel::setVelocityTarget>(
        cls, "velocity_target", "Velocity target, sent by the update loop.");
    floatProperty<&Tornel::getTorqueSet, &Tornel::setTorqueSet>(
        cls, "torque_set", "Torque command (feed-forward torque), sent by the update loop.");
    floatProperty<&Tornel::getMaxTorque, &Tornel::setMaxTorque>(
        cls, "max_torque", "Torque limit; sent once it has been set.");
    floatProperty<&Tornel::getProfileVelocity, &Tornel::setProfileVelocity>(
        cls, "profile_velocity", "Profile velocity; sent once it has been set.");
    floatProperty<&Tornel::getProfileAcceleration, &Tornel::setProfileAcceleration>(
        cls, "profile_acceleration", "Profile acceleration; sent once it has been set.");
}

}  // namespace qorvex_py
