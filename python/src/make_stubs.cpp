// Build step: writes the package's type stubs from their template, with the members of
// qorvex.Reg and the fields of qorvex.Diagnostics taken from the register catalogue.
//
//   qorvex_py_stubs TEMPLATE OUTPUT

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <qorvex/driver/register_catalogue.hpp>

namespace {

const char* pythonType(qorvex::RegisterKind kind) {
    switch (kind) {
        case qorvex::RegisterKind::Float: return "float";
        case qorvex::RegisterKind::Bytes: return "bytes";
        default: return "int";
    }
}

// Replaces the one `marker` of `text`; false when it is not there.
bool fill(std::string& text, const std::string& marker, const std::string& with) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    text.replace(at, marker.size(), with);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qorvex_py_stubs TEMPLATE OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "qorvex_py_stubs: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();

    std::string registers;
    for (const qorvex::RegisterInfo& reg : qorvex::kRegisterCatalogue) {
        char id[8];
        std::snprintf(id, sizeof id, "0x%03X", static_cast<unsigned>(reg.raw()));
        registers += std::string("    ") + reg.name + " = " + id + "\n";
    }
    std::string fields;
    for (const qorvex::RegisterInfo* reg : qorvex::kMirroredRegisters)
        fields += std::string("    ") + reg->name + ": " + pythonType(reg->kind) + "\n";

    if (!fill(text, "@QORVEX_PY_REGISTER_STUB@\n", registers) ||
        !fill(text, "@QORVEX_PY_DIAGNOSTICS_STUB@\n", fields)) {
        std::cerr << "qorvex_py_stubs: " << argv[1] << " lacks a marker\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "qorvex_py_stubs: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
