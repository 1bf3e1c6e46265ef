# Cross build for 64-bit ARM (Debian arm64), e.g. a robot's single-board computer:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# Needs crossbuild-essential-arm64; scripts/cross-build installs the rest and builds.
set(QORVEX_TARGET_TRIPLET aarch64-linux-gnu)
set(QORVEX_TARGET_PROCESSOR aarch64)
set(QORVEX_TARGET_DEB_ARCH arm64)
set(QORVEX_TARGET_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
