#pragma once
// The parts of the extension module, each adding its classes and functions.

#include <pybind11/stl.h>

#include "registers.hpp"
#include "session.hpp"

namespace qorvex_py {

// Everything the module holds; its entry point (module_init.cpp) calls it.
void defineModule(py::module_& m);

void bindDrive(py::module_& m);
void bindKestrix(py::module_& m);
void bindFlash(py::module_& m);

}  // namespace qorvex_py
