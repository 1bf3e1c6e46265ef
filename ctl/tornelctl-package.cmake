# Install rules and Debian package settings of tornelctl: the program, its manual page
# and its bash completion, all in the install component (and package) "tornelctl".
# Included from ctl/CMakeLists.txt; the CPack settings are set in the top-level scope,
# where CPack is included once every area has been added.
include(GNUInstallDirs)

install(TARGETS tornelctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tornelctl)
# In a shared build installed outside the system's library directories the program finds
# the library relative to itself, as the other programs do.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _ctl_system_libdir)
if(BUILD_SHARED_LIBS AND _ctl_system_libdir EQUAL -1)
  file(RELATIVE_PATH _ctl_rel_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(tornelctl PROPERTIES INSTALL_RPATH "$ORIGIN/${_ctl_rel_libdir}")
endif()

set(_ctl_page ${PROJECT_SOURCE_DIR}/docs/man/tornelctl.1)
find_program(QORVEX_GZIP gzip)
if(QORVEX_GZIP)
  # Compressed without a timestamp so that rebuilding gives the same package.
  set(_ctl_page_gz ${CMAKE_CURRENT_BINARY_DIR}/man/tornelctl.1.gz)
  add_custom_command(OUTPUT ${_ctl_page_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${QORVEX_GZIP} -9nc ${_ctl_page} > ${_ctl_page_gz}
    DEPENDS ${_ctl_page} VERBATIM)
  add_custom_target(tornelctl_manpage ALL DEPENDS ${_ctl_page_gz})
  set(_ctl_page ${_ctl_page_gz})
endif()
install(FILES ${_ctl_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tornelctl)
install(FILES ${PROJECT_SOURCE_DIR}/completion/tornelctl
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tornelctl)

# Package settings, read by CPack in the top-level scope.
set(CPACK_DEBIAN_TORNELCTL_PACKAGE_NAME tornelctl PARENT_SCOPE)
set(CPACK_DEBIAN_TORNELCTL_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
set(CPACK_DEBIAN_TORNELCTL_PACKAGE_SECTION electronics PARENT_SCOPE)
set(CPACK_COMPONENT_TORNELCTL_DISPLAY_NAME "tornelctl" PARENT_SCOPE)
set(CPACK_COMPONENT_TORNELCTL_DESCRIPTION
  "command-line tool for Tornel motor drives
tornelctl finds Tornel drives on the CAN-FD bus of a Kestrix adapter, reads and
writes their registers, changes their settings, runs their diagnostics, watches
position, velocity, torque and temperature live (recording to CSV or an SVG
chart) and writes any firmware image into them, on one adapter or on all." PARENT_SCOPE)
set(CPACK_DEBIAN_TORNELCTL_PACKAGE_RECOMMENDS "bash-completion" PARENT_SCOPE)
if(BUILD_SHARED_LIBS)
  # The library's own package; dpkg-shlibdeps adds the C and C++ run-time libraries.
  set(CPACK_DEBIAN_TORNELCTL_PACKAGE_DEPENDS "libqorvex3 (>= ${PROJECT_VERSION})" PARENT_SCOPE)
endif()
