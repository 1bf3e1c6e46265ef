# Debian package python3-qorvex (CPack component python3-qorvex): the module for the
# system's python3. Included from python/CMakeLists.txt; CPack reads its variables in
# the top-level scope, hence PARENT_SCOPE.

# The extension carries the interpreter's ABI tag (cpython-3XY): it loads in that minor
# version only.
math(EXPR _py_next_minor "${Python3_VERSION_MINOR} + 1")
set(_py_depends "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${_py_next_minor})")
get_target_property(_py_qorvex_type qorvex TYPE)
if(_py_qorvex_type STREQUAL "SHARED_LIBRARY")
  # Built against these headers: any later 3.x library keeps the ABI (libqorvex.so.3).
  string(APPEND _py_depends ", libqorvex${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})")
endif()

set(CPACK_DEBIAN_PYTHON3-QORVEX_PACKAGE_NAME python3-qorvex PARENT_SCOPE)
set(CPACK_DEBIAN_PYTHON3-QORVEX_PACKAGE_SECTION python PARENT_SCOPE)
set(CPACK_DEBIAN_PYTHON3-QORVEX_PACKAGE_DEPENDS "${_py_depends}" PARENT_SCOPE)
# Finding a USB adapter asks udev; setserial puts its port in low-latency mode.
set(CPACK_DEBIAN_PYTHON3-QORVEX_PACKAGE_RECOMMENDS "udev, setserial" PARENT_SCOPE)
# The example plots with matplotlib; the simulator lets scripts run without an adapter.
set(CPACK_DEBIAN_PYTHON3-QORVEX_PACKAGE_SUGGESTS "python3-matplotlib, kestrix-sim" PARENT_SCOPE)
set(CPACK_COMPONENT_PYTHON3-QORVEX_DISPLAY_NAME "qorvex for Python 3" PARENT_SCOPE)
set(CPACK_COMPONENT_PYTHON3-QORVEX_DESCRIPTION
  "Python 3 module for Kestrix adapters and Tornel motor drives
The module qorvex drives a Kestrix CAN-FD adapter and the Tornel drives behind
it from Python: discovery, the drive list, register access, configuration and
control commands, diagnostics, the update loop and firmware upload. It is
built on the C++ library qorvex." PARENT_SCOPE)
