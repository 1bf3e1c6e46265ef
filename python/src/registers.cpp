/*
 * Converts register names, ids and values between Python objects and the library's byte form, and
 * reads or writes several registers in one frame. toRegister turns a str or int into a register
 * id. fromPython packs a Python value into a fixed-size byte array according to the register's
 * kind (bytes, float or unsigned integer); valueToPython unpacks a drive's bytes the same way in
 * reverse. readRegisters and writeRegisters work inside Session::run, refuse while the update loop
 * runs, queue one field per register with prepareFrame and then exchange the frame once with
 * prepare.
 */
#include "registers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <qorvex/driver/frame_ids.hpp>
#include <qorvex/driver/value_bounds.hpp>

namespace qorvex_py {

namespace {

using qorvex::Register;
using qorvex::TornelReg_E;

// Room for the largest register value (24 bytes); a frame carries at most 62.
using ValueBytes = std::array<uint8_t, Register::kFrameSize>;

using Kind = qorvex::RegisterKind;

// The register's kind in the catalogue; an id outside it is taken as its (no) bytes.
Kind kindOf(TornelReg_E reg) {
    // An id missing from the catalogue falls back to Bytes, so its value passes through raw,
    // getSize bytes long.
    const qorvex::RegisterInfo* info = qorvex::findRegisterInfo(reg);
    return info == nullptr ? Kind::Bytes : info->kind;
}

std::string registerText(TornelReg_E reg) {
    // For an id the library has no name for, e.g. 4660 gives "register 4660".
    if (const char* name = Register::getName(reg)) return name;
    return "register " + std::to_string(static_cast<unsigned>(reg));
}

// As tornelctl words it, with the library's reason: "value 1e+39 for currentLimit: out
// of a float's range".
std::string badValueText(TornelReg_E reg, py::handle value, const std::string& why) {
    return "value " + py::repr(value).cast<std::string>() + " for " + registerText(reg) + ": " +
           why;
}

}  // namespace

py::object valueToPython(TornelReg_E reg, const uint8_t* bytes) {
    const uint16_t size = Register::getSize(reg);
    const Kind kind = kindOf(reg);
    // A size of 0 yields b"" whatever the kind.
    if (kind == Kind::Bytes || size == 0)
        return py::bytes(reinterpret_cast<const char*>(bytes), size);
    if (kind == Kind::Float) {
        float value = 0.0f;
        std::memcpy(&value, bytes, sizeof value);
        return py::float_(value);
    }
    // Unsigned integers of 1, 2 or 4 bytes, little-endian like the host.
    uint32_t value = 0;
    // Bytes past the fourth are not read; e.g. a 2-byte register holding 0x34, 0x12 gives 0x1234 =
    // 4660.
    for (uint16_t i = 0; i < size && i < 4; ++i)
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return py::int_(value);
}

namespace {

ValueBytes fromPython(TornelReg_E reg, py::handle value) {
    ValueBytes bytes{};
    const uint16_t size = Register::getSize(reg);
    const Kind kind = kindOf(reg);
    if (kind == Kind::Bytes || size == 0) {
        // A register without a value accepts None and leaves its field empty.
        if (size == 0 && value.is_none()) return bytes;
        // Checked here so the message names the register and its size, not bufferBytes' generic
        // text.
        if (!PyObject_CheckBuffer(value.ptr()) || py::isinstance<py::str>(value))
            throw py::type_error(registerText(reg) + " takes " + std::to_string(size) +
                                 " bytes (bytes, bytearray or memoryview)");
        const std::vector<uint8_t> given = bufferBytes(value, registerText(reg).c_str());
        if (given.size() != size)
            throw py::value_error(registerText(reg) + " takes exactly " + std::to_string(size) +
                                  " bytes, not " + std::to_string(given.size()));
        std::copy(given.begin(), given.end(), bytes.begin());
        return bytes;
    }
    if (kind == Kind::Float) {
        if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
            throw py::type_error(registerText(reg) + " takes a number");
        const double number = toDouble(value, registerText(reg));
        // The double is range-checked before the narrowing cast below, so e.g. 1e39 is refused
        // with the library's reason.
        if (const char* fault = qorvex::floatValueFault(number))
            throw py::value_error(badValueText(reg, value, fault));
        const float single = static_cast<float>(number);
        std::memcpy(bytes.data(), &single, sizeof single);
        return bytes;
    }
    long long number = 0;
    // bool is an int subclass that toInteger rejects, so True and False are taken as 1 and 0 here.
    if (py::isinstance<py::bool_>(value))
        number = value.cast<bool>() ? 1 : 0;
    else if (!toInteger(value, number))
        throw py::type_error(registerText(reg) + " takes an int");
    // toInteger saturates, so an int beyond 64 bits becomes the largest long long and still fails
    // this check.
    if (number < 0 || static_cast<unsigned long long>(number) > qorvex::unsignedMaximum(size))
        throw py::value_error(badValueText(reg, value, qorvex::unsignedRangeText(size)));
    // Little-endian: 4660 in a 2-byte register gives 0x34 then 0x12.
    for (uint16_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    return bytes;
}

}  // namespace

TornelReg_E toRegister(py::handle value) {
    if (py::isinstance<py::str>(value)) {
        const std::string name = value.cast<std::string>();
        const qorvex::RegisterInfo* found = qorvex::findRegisterInfo(name.c_str());
        // A name with a NUL byte in it is no register's either.
        if (found == nullptr || name.size() != std::strlen(found->name))
            throw py::value_error("unknown register name '" + name + "'");
        return found->id;
    }
    long long id = 0;
    if (!toInteger(value, id))
        throw py::type_error("a register is given by name (str) or id (int), not " +
                             py::repr(value).cast<std::string>());
    // A negative or over-large int, saturated ones included, is ValueError; anything not an int
    // was TypeError above.
    if (id < 0 || id > 0xFFFF)
        throw py::value_error("register id out of range 0..65535: " + std::to_string(id));
    return static_cast<TornelReg_E>(id);
}

py::object readRegisters(Session& session, uint16_t canId, const std::vector<TornelReg_E>& regs) {
    // One fixed-size slot per register, filled by interpret in request order.
    std::vector<ValueBytes> values(regs.size());
    const bool answered = session.run([&](qorvex::Kestrix& k) {
        requireConfigMode(k, "register access");
        // What Register::read does, for a list only known at run time: pack every
        // field, send once, take the values out in the same order.
        for (TornelReg_E reg : regs) k.reg->prepareFrame(qorvex::FRAME_READ_REGISTER, reg, nullptr);
        // Sends all queued fields in one exchange; a false result here or from interpret becomes
        // None.
        if (!k.reg->prepare(canId, qorvex::FRAME_READ_REGISTER)) return false;
        for (std::size_t i = 0; i < regs.size(); ++i)
            if (!k.reg->interpret(canId, regs[i], values[i])) return false;
        return true;
    });
    if (!answered) return py::none();
    // A single register returns its bare value, not a 1-tuple.
    if (regs.size() == 1) return valueToPython(regs[0], values[0].data());
    py::tuple result(regs.size());
    for (std::size_t i = 0; i < regs.size(); ++i)
        result[i] = valueToPython(regs[i], values[i].data());
    return std::move(result);
}

bool writeRegisters(Session& session, uint16_t canId,
                    const std::vector<std::pair<TornelReg_E, py::object>>& fields) {
    std::vector<ValueBytes> values;
    values.reserve(fields.size());
    // Converted with the GIL held, before run releases it, since fromPython handles Python
    // objects; a bad value raises before the adapter is used.
    for (const auto& field : fields) values.push_back(fromPython(field.first, field.second));
    return session.run([&](qorvex::Kestrix& k) {
        requireConfigMode(k, "register access");
        for (std::size_t i = 0; i < fields.size(); ++i)
            k.reg->prepareFrame(qorvex::FRAME_WRITE_REGISTER, fields[i].first, values[i].data());
        // The pairs are packed in the order given, and prepare's result is the call's.
        return k.reg->prepare(canId, qorvex::FRAME_WRITE_REGISTER);
    });
}

}  // namespace qorvex_py
