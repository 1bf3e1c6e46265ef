# Shared part of the cross toolchain files (toolchain-aarch64.cmake, toolchain-armhf.cmake):
# Debian's cross compilers for QORVEX_TARGET_TRIPLET, the target's libraries from Debian's
# multiarch packages (libgtest-dev:<arch> and the like, under /usr/lib/<triplet>), programs
# run through qemu-user, and packages labelled with the target's Debian architecture.
# The including file sets QORVEX_TARGET_TRIPLET, QORVEX_TARGET_PROCESSOR,
# QORVEX_TARGET_DEB_ARCH and QORVEX_TARGET_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QORVEX_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${QORVEX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QORVEX_TARGET_TRIPLET}-g++)
# Multiarch: find_package and find_library look in /usr/lib/<triplet> first, and
# GNUInstallDirs installs libraries there under /usr, as Debian does.
set(CMAKE_LIBRARY_ARCHITECTURE ${QORVEX_TARGET_TRIPLET})
# Host programs (cmake, python3, gzip) come from the build machine; libraries and CMake
# packages of the target only from its multiarch folders, never the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Tests and test discovery run the target's programs under qemu-user. Programs that the
# tests start themselves (tolvane, kestrix-sim, tornelctl through scripts/sim-run) are
# started by the kernel, which needs qemu registered with binfmt_misc for that
# (scripts/cross-build does it as root).
find_program(QORVEX_QEMU ${QORVEX_TARGET_QEMU})
if(QORVEX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QORVEX_QEMU})
endif()

# cpack -G DEB: the packages are for the target's architecture, not the build machine's.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QORVEX_TARGET_DEB_ARCH} CACHE STRING
    "Debian architecture of the packages")

# Libraries go to Debian's multiarch folder, lib/<triplet>, as a native build for /usr
# does; GNUInstallDirs chooses it only when not cross-compiling.
set(CMAKE_INSTALL_LIBDIR lib/${QORVEX_TARGET_TRIPLET} CACHE PATH "Object code libraries")
