# The module's pytest suite, one CTest test per tests/test_*.py (label "python"), run
# by the interpreter the module is built for, against kestrix-sim. Called once the
# top-level directory has set up CTest. The tests import the tests' build of the package
# (package_root, with its hooks); shipped_root holds the package as it is installed,
# which they check for what it must and must not contain.
function(qorvex_python_add_tests tests_dir package_root shipped_root)
  if(NOT BUILD_TESTING)
    return()
  endif()
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest"
    RESULT_VARIABLE _no_pytest OUTPUT_QUIET ERROR_QUIET)
  if(_no_pytest)
    message(STATUS "Python module qorvex: its tests are NOT registered, pytest is missing for "
                   "${Python3_EXECUTABLE} (scripts/deps installs python3-pytest)")
    return()
  endif()
  if(NOT TARGET kestrix-sim)
    message(STATUS "Python module qorvex: its tests are NOT registered, kestrix-sim is not built")
    return()
  endif()
  # A sanitized extension loads into the (uninstrumented) interpreter only with the
  # sanitizer's runtime loaded first, and with the C++ runtime loaded at the same time
  # (the runtime's wrapper of C++ throw must find it when the process starts). CPython's
  # own allocations live until exit, so leak checking is left to the C++ tests.
  set(_sanitizer_env "")
  if(QORVEX_SANITIZE MATCHES "address")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set(_runtime_name libasan.so)
    else()
      set(_runtime_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime_name}
      OUTPUT_VARIABLE _runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_runtime}" OR NOT EXISTS "${_runtime}")
      message(STATUS "Python module qorvex: its tests are NOT registered, the AddressSanitizer "
                     "runtime (${_runtime_name}) to load into Python was not found")
      return()
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
      OUTPUT_VARIABLE _cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_cxx_runtime "${_cxx_runtime}" REALPATH)
    set(_sanitizer_env "LD_PRELOAD=${_runtime}")
    if(EXISTS "${_cxx_runtime}")
      string(APPEND _sanitizer_env ":${_cxx_runtime}")
    endif()
  elseif(QORVEX_SANITIZE)
    message(STATUS "Python module qorvex: its tests are NOT registered under -fsanitize=${QORVEX_SANITIZE}")
    return()
  endif()
  get_filename_component(_image "${QORVEX_FIRMWARE_IMAGE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  file(GLOB _tests CONFIGURE_DEPENDS ${tests_dir}/test_*.py)
  foreach(_test IN LISTS _tests)
    get_filename_component(_name ${_test} NAME_WE)
    # -p no:cacheprovider and no bytecode: nothing is written into the source tree.
    add_test(NAME python_${_name}
      COMMAND ${Python3_EXECUTABLE} -B -m pytest -q -p no:cacheprovider --rootdir=${tests_dir} ${_test}
      WORKING_DIRECTORY ${package_root})
    set_tests_properties(python_${_name} PROPERTIES
      LABELS python
      TIMEOUT 600
      ENVIRONMENT "PYTHONPATH=${package_root};PYTHONDONTWRITEBYTECODE=1;KESTRIX_SIM=$<TARGET_FILE:kestrix-sim>;QORVEX_FIRMWARE_IMAGE=${_image};QORVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QORVEX_SHIPPED_PYTHONPATH=${shipped_root};${_sanitizer_env}")
    if(_sanitizer_env)
      set_tests_properties(python_${_name} PROPERTIES
        ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
    endif()
  endforeach()
endfunction()
