# The module's pytest suite, one CTest test per tests/test_*.py (label "python"), run
# by the interpreter the module is built for, against kestrix-sim. Called once the
# top-level directory has set up CTest.
function(qorvex_python_add_tests tests_dir package_root)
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
      ENVIRONMENT "PYTHONPATH=${package_root};PYTHONDONTWRITEBYTECODE=1;KESTRIX_SIM=$<TARGET_FILE:kestrix-sim>;QORVEX_FIRMWARE_IMAGE=${_image};QORVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
