# Install rules of the library, the flasher and the simulator, the CMake package and
# pkg-config file consumers find the library with, and the Debian packages CPack builds.
# Included by the top-level CMakeLists.txt after every area has added its targets.
#
# Packages: one Debian package per install COMPONENT, named exactly as the component.
# To add one, name it as the COMPONENT of your install() rules and set its control
# fields in your own folder's cmake files, for example:
#   set(CPACK_DEBIAN_TORNELCTL_DESCRIPTION "One-line summary\nLonger text ...")
#   set(CPACK_DEBIAN_TORNELCTL_PACKAGE_SECTION electronics)
#   set(CPACK_DEBIAN_TORNELCTL_PACKAGE_DEPENDS "libqorvex3 (= @QORVEX_DEB_VERSION@)")
# CPACK_DEBIAN_<COMPONENT>_* and CPACK_COMPONENT_<COMPONENT>_* variables set in any
# folder reach CPack, with @VARIABLE@ replaced by its value here (this file is read
# after most folders, where ${QORVEX_DEB_VERSION} would still be empty). Every package
# gets the copyright file and the changelog in /usr/share/doc/<package>/, the system
# libraries it needs in Depends (dpkg-shlibdeps) and its debug symbols in a
# <package>-dbgsym package; executables find a shared libqorvex outside the system's
# library folders through their RPATH. Nothing here needs editing.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Consumers include <qorvex/driver/kestrix.hpp> etc., so the include root on the
# interface is <prefix>/include and the headers lie in <prefix>/include/qorvex/<area>/.
set(QORVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(QORVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qorvex)
set(QORVEX_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the adapter's udev rule is installed: relative to the prefix, or absolute (/etc/udev/rules.d)")
# Debian revision of the packages; packaging/debian/changelog's first entry names the same.
set(QORVEX_DEB_RELEASE 1)
set(QORVEX_DEB_VERSION "${PROJECT_VERSION}-${QORVEX_DEB_RELEASE}")
# The library's package carries its ABI in its name: libqorvex.so.3 -> libqorvex3.
set(QORVEX_LIB_PACKAGE libqorvex${PROJECT_VERSION_MAJOR})

target_include_directories(qorvex PUBLIC $<INSTALL_INTERFACE:${QORVEX_INSTALL_INCLUDEDIR}>)
# The major version follows the project's: a new major is a new ABI (libqorvex.so.3).
set_target_properties(qorvex PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

# The unversioned link name and a static archive are only for building against the
# library, so they go with the headers.
install(TARGETS qorvex EXPORT qorvexTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${QORVEX_LIB_PACKAGE}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${QORVEX_LIB_PACKAGE}
          NAMELINK_COMPONENT libqorvex-dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libqorvex-dev)

# Only the headers each area lists as public (QORVEX_PUBLIC_HEADERS, in its own
# CMakeLists.txt) are installed; the others are the library's internals.
get_target_property(_public_headers qorvex QORVEX_PUBLIC_HEADERS)
if(NOT _public_headers)
  message(FATAL_ERROR "No public headers listed: the areas set QORVEX_PUBLIC_HEADERS on qorvex")
endif()
foreach(_header IN LISTS _public_headers)
  get_filename_component(_area ${_header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${_header}
    DESTINATION ${QORVEX_INSTALL_INCLUDEDIR}/qorvex/${_area} COMPONENT libqorvex-dev)
endforeach()

# CMake package: find_package(qorvex CONFIG REQUIRED) -> qorvex::qorvex.
install(EXPORT qorvexTargets NAMESPACE qorvex:: DESTINATION ${QORVEX_INSTALL_CMAKEDIR}
  COMPONENT libqorvex-dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qorvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorvexConfig.cmake
  INSTALL_DESTINATION ${QORVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorvexConfig.cmake ${PROJECT_BINARY_DIR}/qorvexConfigVersion.cmake
  DESTINATION ${QORVEX_INSTALL_CMAKEDIR} COMPONENT libqorvex-dev)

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
install(FILES ${PROJECT_BINARY_DIR}/qorvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT libqorvex-dev)

# Programs, each in the package of its name. The simulator's own library follows
# BUILD_SHARED_LIBS unless its owner pins it; a shared one travels with the program.
foreach(_prog tolvane kestrix-sim)
  if(TARGET ${_prog})
    install(TARGETS ${_prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${_prog})
  endif()
endforeach()
if(TARGET kestrix_sim)
  get_target_property(_sim_type kestrix_sim TYPE)
  if(_sim_type STREQUAL "SHARED_LIBRARY")
    install(TARGETS kestrix_sim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
      COMPONENT kestrix-sim)
  endif()
endif()

# Manual pages, each in its program's package, compressed without a timestamp so that
# rebuilding gives the same package.
find_program(QORVEX_GZIP gzip)
set(_manpages)
foreach(_entry tolvane:tolvane kestrix-sim:kestrix-sim kestrix-sim-run:kestrix-sim)
  string(REPLACE ":" ";" _entry ${_entry})
  list(GET _entry 0 _name)
  list(GET _entry 1 _component)
  if(TARGET ${_component} AND EXISTS ${PROJECT_SOURCE_DIR}/docs/man/${_name}.1)
    set(_page ${PROJECT_SOURCE_DIR}/docs/man/${_name}.1)
    if(QORVEX_GZIP)
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${_name}.1.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${QORVEX_GZIP} -9nc ${_page} > ${PROJECT_BINARY_DIR}/man/${_name}.1.gz
        DEPENDS ${_page} VERBATIM)
      set(_page ${PROJECT_BINARY_DIR}/man/${_name}.1.gz)
      list(APPEND _manpages ${_page})
    endif()
    install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${_component})
  endif()
endforeach()
if(_manpages)
  add_custom_target(qorvex_manpages ALL DEPENDS ${_manpages})
endif()

# The flasher: device permissions, shell completion and its documentation.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/70-kestrix.rules
  DESTINATION ${QORVEX_UDEV_RULES_DIR} COMPONENT tolvane)
install(FILES ${PROJECT_SOURCE_DIR}/completion/tolvane
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tolvane)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/performance.md
  ${PROJECT_SOURCE_DIR}/docs/reliability.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvane COMPONENT tolvane)

# Each front-end's guide in its own package's documentation folder, where its manual
# page or help sends the reader (scripts/ci-package checks every such path).
if(TARGET tornelctl)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/tornelctl.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tornelctl COMPONENT tornelctl)
endif()
if(TARGET _qorvex)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/python.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-qorvex COMPONENT python3-qorvex)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/images/python-record-plot.png
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-qorvex/images COMPONENT python3-qorvex)
endif()

# The library's guide and the example programs go with the headers.
install(FILES ${PROJECT_SOURCE_DIR}/docs/library-guide.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libqorvex-dev COMPONENT libqorvex-dev)
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libqorvex-dev/examples COMPONENT libqorvex-dev
    FILES_MATCHING PATTERN "*.cpp" PATTERN "*.hpp" PATTERN "*.txt" PATTERN "*.md")
endif()

# The simulator: its guide, and sim-run with the stand-in udevadm and setserial it puts
# first on PATH. sim-run finds them beside itself (scripts/fake-bin), so the two keep
# the repository's layout in a private folder; the command is kestrix-sim-run, since a
# bare "sim-run" says nothing among the system's programs.
if(TARGET kestrix-sim)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/simulator.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrix-sim COMPONENT kestrix-sim)
  set(_sim_scripts ${CMAKE_INSTALL_LIBEXECDIR}/kestrix-sim/scripts)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/sim-run DESTINATION ${_sim_scripts}
    COMPONENT kestrix-sim)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/fake-bin/udevadm
    ${PROJECT_SOURCE_DIR}/scripts/fake-bin/setserial
    DESTINATION ${_sim_scripts}/fake-bin COMPONENT kestrix-sim)
  file(RELATIVE_PATH _to_sim_run ${CMAKE_INSTALL_FULL_BINDIR}
    ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kestrix-sim/scripts/sim-run)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/links)
  file(CREATE_LINK ${_to_sim_run} ${PROJECT_BINARY_DIR}/links/kestrix-sim-run SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/links/kestrix-sim-run DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT kestrix-sim)
endif()

# --- Debian packages: cpack -G DEB in the build directory ------------------------------
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane developers")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <maintainers@tolvane.dev>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QORVEX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SOURCE tolvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped programs and libraries, their debug symbols in <package>-dbgsym (.ddeb).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
find_program(QORVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QORVEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Our own library is not on the system while the packages are built: dpkg-shlibdeps
  # finds it in the build tree, and the packages name it in Depends themselves.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/sim)
endif()
# Without dpkg-shlibdeps, what every C++ program of this project needs.
set(_system_depends "libc6, libstdc++6, libgcc-s1")

set(CPACK_DEBIAN_TOLVANE_DESCRIPTION "firmware flasher for Tornel motor drives
Tolvane writes new firmware into Tornel motor drives on a CAN-FD bus through
a Kestrix USB adapter: every drive found on the bus, or one drive by its id.
The package holds the program, its manual page and shell completion, and a
udev rule that lets members of the plugdev group use the adapter without root.")
set(CPACK_DEBIAN_TOLVANE_PACKAGE_RECOMMENDS "bash-completion, udev, setserial")
set(CPACK_DEBIAN_TOLVANE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

string(TOUPPER ${QORVEX_LIB_PACKAGE} _lib)
set(CPACK_DEBIAN_${_lib}_DESCRIPTION "driver library for Kestrix adapters and Tornel drives
qorvex drives a Kestrix adapter and the Tornel motor drives on its CAN-FD bus
over USB, UART or SPI: drive discovery, register access, drive settings and
control modes, firmware upload, and an update loop that streams motion
commands and drive state in background threads.
.
This package holds the shared library.")
set(CPACK_DEBIAN_${_lib}_PACKAGE_SECTION libs)
# Records libqorvex.so.3 in the package's shlibs file for programs built against it;
# any later 3.x will do for them. (Packages without a shared library get none.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg's trigger refreshes the dynamic linker's cache. CPack adds postinst and postrm
# scripts that call ldconfig as well (lintian warns of them); they do no harm.
set(CPACK_DEBIAN_${_lib}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)

set(CPACK_DEBIAN_LIBQORVEX-DEV_DESCRIPTION "driver library for Kestrix adapters and Tornel drives (development)
qorvex drives a Kestrix adapter and the Tornel motor drives on its CAN-FD bus
over USB, UART or SPI.
.
This package holds what building against the library needs: the headers
under /usr/include/qorvex, the CMake package (find_package(qorvex)), the
pkg-config file, the library guide and example programs.")
set(CPACK_DEBIAN_LIBQORVEX-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBQORVEX-DEV_PACKAGE_DEPENDS "${QORVEX_LIB_PACKAGE} (= ${QORVEX_DEB_VERSION})")
set(CPACK_DEBIAN_LIBQORVEX-DEV_PACKAGE_SUGGESTS "pkg-config, cmake")

set(CPACK_DEBIAN_KESTRIX-SIM_DESCRIPTION "simulated Kestrix adapter with Tornel drives
kestrix-sim plays a Kestrix adapter and the Tornel drives behind it on a
pseudo-terminal, with faults that can be injected at chosen steps, so that
tolvane and programs using the qorvex library can be tried without hardware.
kestrix-sim-run runs a command against it as if an adapter were plugged in.")
set(CPACK_DEBIAN_KESTRIX-SIM_PACKAGE_SECTION devel)

# Before this split one "tolvane" package (3.5.4) held everything; its files now lie
# in these packages, which take them over from it.
foreach(_pkg ${_lib} LIBQORVEX-DEV KESTRIX-SIM)
  set(CPACK_DEBIAN_${_pkg}_PACKAGE_BREAKS "tolvane (<< 3.5.4-1)")
  set(CPACK_DEBIAN_${_pkg}_PACKAGE_REPLACES "tolvane (<< 3.5.4-1)")
endforeach()

# The programs come with the library of exactly this build.
foreach(_pkg TOLVANE KESTRIX-SIM)
  if(QORVEX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_${_pkg}_PACKAGE_DEPENDS "${QORVEX_LIB_PACKAGE} (= ${QORVEX_DEB_VERSION})")
  else()
    set(CPACK_DEBIAN_${_pkg}_PACKAGE_DEPENDS "${_system_depends}, ${QORVEX_LIB_PACKAGE} (= ${QORVEX_DEB_VERSION})")
  endif()
endforeach()
if(NOT QORVEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_${_lib}_PACKAGE_DEPENDS "${_system_depends}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

# Run once every folder has been read (the top-level CMakeLists.txt adds some after
# this file): names each component's package after it, gives it the copyright file
# and changelog, gathers the per-package settings of other folders, and writes the
# CPack configuration.
function(_qorvex_changelog_version out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog _first LIMIT_COUNT 1)
  string(REGEX MATCH "\\(([^)]*)\\)" _ "${_first}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

macro(_qorvex_finish_packages)
  get_cmake_property(_components COMPONENTS)
  if("Unspecified" IN_LIST _components)
    message(WARNING "Some install() rules name no COMPONENT: their files are in no Debian package.")
    list(REMOVE_ITEM _components "Unspecified")
  endif()
  set(CPACK_COMPONENTS_ALL ${_components})

  _qorvex_changelog_version(_changelog_version)
  if(NOT _changelog_version STREQUAL QORVEX_DEB_VERSION)
    message(WARNING "packaging/debian/changelog starts with ${_changelog_version}, the "
                    "packages are ${QORVEX_DEB_VERSION}: add an entry for this version.")
  endif()
  if(QORVEX_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
      COMMAND ${QORVEX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
              > ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
    add_custom_target(qorvex_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
  endif()

  # Every folder's CPACK_DEBIAN_<COMPONENT>_* and CPACK_COMPONENT_<COMPONENT>_*.
  set(_dirs ${PROJECT_SOURCE_DIR})
  set(_all_dirs)
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    list(APPEND _all_dirs ${_dir})
    get_directory_property(_sub DIRECTORY ${_dir} SUBDIRECTORIES)
    list(APPEND _dirs ${_sub})
  endwhile()
  list(REMOVE_AT _all_dirs 0)
  set(_component_pattern)
  foreach(_component IN LISTS _components)
    string(TOUPPER ${_component} _upper)
    string(REGEX REPLACE "([.+-])" "\\\\\\1" _upper "${_upper}")
    list(APPEND _component_pattern ${_upper})
  endforeach()
  list(JOIN _component_pattern "|" _component_pattern)
  foreach(_dir IN LISTS _all_dirs)
    get_directory_property(_vars DIRECTORY ${_dir} VARIABLES)
    foreach(_var IN LISTS _vars)
      if(_var MATCHES "^CPACK_(DEBIAN|COMPONENT)_(${_component_pattern})_")
        get_directory_property(_value DIRECTORY ${_dir} DEFINITION ${_var})
        string(CONFIGURE "${_value}" _value @ONLY)
        set(${_var} "${_value}")
      endif()
    endforeach()
  endforeach()

  foreach(_component IN LISTS _components)
    string(TOUPPER ${_component} _upper)
    set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME ${_component})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_component} COMPONENT ${_component})
    if(QORVEX_GZIP)
      install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_component} COMPONENT ${_component})
    endif()
  endforeach()

  # Programs installed outside the system's library directories find a shared
  # library relative to themselves, wherever the prefix ends up.
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _system_libdir)
  if(BUILD_SHARED_LIBS AND _system_libdir EQUAL -1)
    file(RELATIVE_PATH _rel_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    foreach(_dir IN LISTS _all_dirs)
      get_directory_property(_targets DIRECTORY ${_dir} BUILDSYSTEM_TARGETS)
      foreach(_target IN LISTS _targets)
        get_target_property(_type ${_target} TYPE)
        get_target_property(_rpath ${_target} INSTALL_RPATH)
        if(_type STREQUAL "EXECUTABLE" AND NOT _rpath)
          set_target_properties(${_target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_rel_libdir}")
        endif()
      endforeach()
    endforeach()
  endif()

  include(CPack)
endmacro()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _qorvex_finish_packages)

# The examples are written against the installed package; building them here as well
# keeps them in step with the library's headers.
option(QORVEX_BUILD_EXAMPLES "Build the programs in examples/ with the library" ON)
if(QORVEX_BUILD_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  add_subdirectory(${PROJECT_SOURCE_DIR}/examples ${PROJECT_BINARY_DIR}/examples)
endif()
