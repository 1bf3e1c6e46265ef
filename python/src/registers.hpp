#pragma once
// Drive registers from Python: named by the library's enumerator names ("temperature"),
// by id, or by qorvex.Reg; values converted by each register's type.

#include <cstdint>
#include <utility>
#include <vector>

#include <qorvex/driver/register.hpp>

#include "session.hpp"

namespace qorvex_py {

// A register's value bytes as Python takes them: int for the integer registers, float
// for the float ones, bytes for the byte fields and for ids without a value.
py::object valueToPython(qorvex::TornelReg_E reg, const uint8_t* bytes);

// A str (register name) or an int (any 16-bit id, qorvex.Reg included).
qorvex::TornelReg_E toRegister(py::handle value);

// One frame reading `regs` from drive `canId`: None when the drive did not answer, else
// the value (one register) or a tuple of values (several).
py::object readRegisters(Session& session, uint16_t canId,
                         const std::vector<qorvex::TornelReg_E>& regs);

// One frame writing the (register, value) pairs, in order: true when the drive answered.
bool writeRegisters(Session& session, uint16_t canId,
                    const std::vector<std::pair<qorvex::TornelReg_E, py::object>>& fields);

}  // namespace qorvex_py
