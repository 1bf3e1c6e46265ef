// The entry point of the shipped extension qorvex._qorvex. The tests build the same
// objects with another entry point (python/tests/hooks.cpp) that adds their hooks.

#include "bindings.hpp"

PYBIND11_MODULE(_qorvex, m) { qorvex_py::defineModule(m); }
