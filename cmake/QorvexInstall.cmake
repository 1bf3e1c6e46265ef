# Install rules for the tool, the simulator and the library, the CMake package and
# pkg-config file consumers find it with, and the Debian package built by CPack.
# Included by the top-level CMakeLists.txt after every area has added its targets.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Consumers include "driver/kestrix.hpp" etc., exactly as the sources do, so the
# installed include root is <prefix>/include/qorvex with one folder per area.
set(QORVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qorvex)
set(QORVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qorvex)
set(QORVEX_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the adapter's udev rule is installed: relative to the prefix, or absolute (/etc/udev/rules.d)")

target_include_directories(qorvex PUBLIC $<INSTALL_INTERFACE:${QORVEX_INSTALL_INCLUDEDIR}>)
# The major version follows the project's: a new major is a new ABI (libqorvex.so.3).
set_target_properties(qorvex PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

install(TARGETS qorvex EXPORT qorvexTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The unversioned link name is only for building against the library.
install(TARGETS qorvex LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)

foreach(area transport driver upload)
  file(GLOB _headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${area}/*.hpp)
  if(_headers)
    install(FILES ${_headers} DESTINATION ${QORVEX_INSTALL_INCLUDEDIR}/${area})
  endif()
endforeach()

# Programs. In a shared build installed outside the system's library directories they
# find the library relative to themselves, wherever the prefix ends up.
set(_qorvex_programs)
foreach(prog tolvane kestrix-sim)
  if(TARGET ${prog})
    list(APPEND _qorvex_programs ${prog})
  endif()
endforeach()
if(_qorvex_programs)
  # In the system's own library directory (the Debian package) no search path is needed.
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _system_libdir)
  if(BUILD_SHARED_LIBS AND _system_libdir EQUAL -1)
    file(RELATIVE_PATH _rel_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${_qorvex_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${_rel_libdir}")
  endif()
  install(TARGETS ${_qorvex_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The simulator's own library follows BUILD_SHARED_LIBS unless its owner pins it; a
# shared one has to travel with the program. It is not part of the public package.
if(TARGET kestrix_sim)
  get_target_property(_sim_type kestrix_sim TYPE)
  if(_sim_type STREQUAL "SHARED_LIBRARY")
    install(TARGETS kestrix_sim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
  endif()
endif()

# CMake package: find_package(qorvex CONFIG REQUIRED) -> qorvex::qorvex.
install(EXPORT qorvexTargets NAMESPACE qorvex:: DESTINATION ${QORVEX_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qorvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorvexConfig.cmake
  INSTALL_DESTINATION ${QORVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorvexConfig.cmake ${PROJECT_BINARY_DIR}/qorvexConfigVersion.cmake
  DESTINATION ${QORVEX_INSTALL_CMAKEDIR})

# pkg-config. Installed in /usr (the Debian package) the prefix is written out; any
# other prefix is derived from where the .pc file lies, so that the file stays right
# after cmake --install --prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QORVEX_PC_PREFIX "/usr")
else()
  file(RELATIVE_PATH _pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
  set(QORVEX_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
endif()
if(BUILD_SHARED_LIBS)
  set(QORVEX_PC_LIBS "-lqorvex")
  set(QORVEX_PC_LIBS_PRIVATE "-pthread")
else()
  # A static archive carries no dependencies of its own: the consumer links them.
  set(QORVEX_PC_LIBS "-lqorvex -pthread")
  set(QORVEX_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qorvex.pc.in ${PROJECT_BINARY_DIR}/qorvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qorvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Device permissions, manual page, shell completion, documentation and examples.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/70-kestrix.rules DESTINATION ${QORVEX_UDEV_RULES_DIR})
find_program(QORVEX_GZIP gzip)
set(_manpages)
foreach(prog tolvane kestrix-sim)
  if(TARGET ${prog} AND EXISTS ${PROJECT_SOURCE_DIR}/docs/man/${prog}.1)
    set(_page ${PROJECT_SOURCE_DIR}/docs/man/${prog}.1)
    if(QORVEX_GZIP)
      # Compressed without a timestamp so that rebuilding gives the same package.
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${prog}.1.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${QORVEX_GZIP} -9nc ${_page} > ${PROJECT_BINARY_DIR}/man/${prog}.1.gz
        DEPENDS ${_page} VERBATIM)
      list(APPEND _manpages ${PROJECT_BINARY_DIR}/man/${prog}.1.gz)
    else()
      list(APPEND _manpages ${_page})
    endif()
  endif()
endforeach()
if(_manpages)
  add_custom_target(qorvex_manpages ALL DEPENDS ${_manpages})
  install(FILES ${_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/completion/tolvane
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
set(QORVEX_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvane)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QORVEX_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${QORVEX_DOCDIR}
  FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${QORVEX_DOCDIR}/examples
    FILES_MATCHING PATTERN "*.cpp" PATTERN "*.hpp" PATTERN "*.txt" PATTERN "*.md")
endif()

# Debian package: cpack -G DEB in the build directory.
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane developers")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <tolvane@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Firmware flasher for Tornel motor drives and the qorvex driver library")
set(CPACK_PACKAGE_DESCRIPTION
  "Tolvane writes new firmware into Tornel motor drives on a CAN-FD bus through a
Kestrix USB adapter. The package also holds qorvex, the C++17 library beneath
it (headers, CMake package and pkg-config file), kestrix-sim, a simulated
adapter for testing without hardware, and a udev rule that lets members of
the plugdev group use the adapter without root.")
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The tool asks udev which port is the adapter and setserial for low latency; it
# works without either (with a clear message), so they are recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, setserial")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, cmake")
find_program(QORVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QORVEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Our own shared library lies in the package itself, not on the system.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
# Records libqorvex.so.3 in the package's shlibs file; the triggers file runs ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)

# The examples are written against the installed package; building them here as well
# keeps them in step with the library's headers.
option(QORVEX_BUILD_EXAMPLES "Build the programs in examples/ with the library" ON)
if(QORVEX_BUILD_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  add_subdirectory(${PROJECT_SOURCE_DIR}/examples ${PROJECT_BINARY_DIR}/examples)
endif()
