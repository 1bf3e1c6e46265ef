// The entry point of the tests' build of qorvex._qorvex: the shipped module's objects,
// plus qorvex._qorvex._testing, the hooks that the module's tests and the benchmark use.
// Never installed: the shipped module's entry point is python/src/module_init.cpp.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "bindings.hpp"

namespace {

namespace py = pybind11;
using qorvex_py::Session;

// The same one-register read as qorvex::Register::read from C++, timed around that call
// alone: the benchmark compares it with Kestrix.read. Returns (answered, nanoseconds).
std::pair<bool, int64_t> timedNativeRead(Session& session, py::handle drive, py::handle reg) {
    const uint16_t canId = qorvex_py::toCanId(drive);
    const qorvex::TornelReg_E id = qorvex_py::toRegister(reg);
    return session.run([&](qorvex::Kestrix& k) {
        qorvex_py::requireConfigMode(k, "register access");
        uint8_t value[24];
        const auto start = std::chrono::steady_clock::now();
        const bool answered = k.reg->read(canId, id, value);
        const auto stop = std::chrono::steady_clock::now();
        return std::make_pair(
            answered,
            static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()));
    });
}

}  // namespace

PYBIND11_MODULE(_qorvex, m) {
    qorvex_py::defineModule(m);

    py::options options;
    options.disable_function_signatures();
    py::module_ testing = m.def_submodule(
        "_testing", "Hooks of the tests' build of the module; the shipped module has none.");
    testing.def(
        "stretch_timeouts", [](int ms) { qorvex_py::minimumAnswerWaitMs().store(std::max(ms, 0)); },
        py::arg("ms"),
        "stretch_timeouts(ms: int) -> None\n\n"
        "On a loaded machine, as the library's own tests do: adapters opened afterwards wait "
        "at least `ms` for every answer (0: the library's times).");
    testing.def("native_read_ns", &timedNativeRead, py::arg("kestrix"), py::arg("drive"),
                py::arg("register"),
                "native_read_ns(kestrix: Kestrix, drive: int | Drive, register: str | int) -> "
                "tuple[bool, int]\n\n"
                "For the benchmark: one qorvex::Register::read from C++, timed around that call "
                "alone.");
}
